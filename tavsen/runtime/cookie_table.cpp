#include "tavsen/runtime/cookie_table.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>

#include "platform/base/sharded_shared_mutex.h"

namespace tavsen {

namespace k = platform::kernel;

namespace {

struct CookieEntry {
  k::SLIST_ENTRY link;
  uint8_t pad[8];  // pad[0]: the shard whose in-use reference the entry holds
  k::EX_RUNDOWN_REF rundown;
  volatile ULONG64 cookie;
  void* value;
};
static_assert(sizeof(CookieEntry) == 40 || sizeof(CookieEntry) == 48);

// Each entry on a cache line of its own: connections served on different
// processors never write to a line another one reads.
struct alignas(64) CookieSlot {
  CookieEntry entry;
};

constexpr ULONG kCreated = 0x1;
constexpr ULONG kClosing = 0x40000000;
constexpr ULONG kClosed = 0x80000000;

enum Stat { kAlloc, kAllocFail, kFree, kLookup, kMiss, kRunDown, kLostRace, kRelease };
constexpr std::size_t kShards = platform::ShardedSharedMutex::kShards;

// What one thread's cookie work writes, on a line of its own: the entry it
// freed last (taken again by its next allocation before the shared list is
// asked), the table's in-use references it took, and its statistics.
struct alignas(64) CookieShard {
  std::atomic<CookieEntry*> cached{nullptr};
  k::EX_RUNDOWN_REF inUse;
  volatile LONG stats[8] = {};
};

struct CookieTable {
  CookieSlot* slots = nullptr;
  void* memory = nullptr;
  ULONG count = 0;
  volatile ULONG state = 0;
  alignas(64) k::SLIST_HEADER freeList;
  CookieShard shards[kShards];
};

CookieTable g_table;
std::atomic<bool> g_destroying{false};

CookieShard& ThreadShard() {
  return g_table.shards[platform::ShardedSharedMutex::ThreadShard()];
}

void Count(Stat s) {
  k::InterlockedIncrement(&ThreadShard().stats[s]);
}

// The entry a cookie names, or null when its index is outside the table.
CookieEntry* EntryOf(ULONG cookie) {
  ULONG index = (cookie >> 2) & 0x3FFF;
  if (index == 0 || index > g_table.count || !g_table.slots) return nullptr;
  return &g_table.slots[index - 1].entry;
}

ULONG CookieOf(const CookieEntry* entry) {
  return static_cast<ULONG>(__atomic_load_n(&entry->cookie, __ATOMIC_SEQ_CST));
}

// A free entry: the one this thread freed last, else the top of the shared
// list (last in, first out, as one thread sees it), else one another
// thread freed last.
CookieEntry* TakeFreeEntry(CookieShard& own) {
  if (CookieEntry* entry = own.cached.exchange(nullptr)) return entry;
  if (k::PSLIST_ENTRY link = k::InterlockedPopEntrySList(&g_table.freeList))
    return reinterpret_cast<CookieEntry*>(link);
  for (auto& shard : g_table.shards) {
    if (CookieEntry* entry = shard.cached.exchange(nullptr)) return entry;
  }
  return nullptr;
}

// The freed entry becomes this thread's next one; the one it replaces goes
// on top of the shared list.
void PutFreeEntry(CookieShard& own, CookieEntry* entry) {
  if (CookieEntry* older = own.cached.exchange(entry))
    k::InterlockedPushEntrySList(&g_table.freeList, &older->link);
}

}  // namespace

NTSTATUS TavsenCreateCookieTable(ULONG count) {
  if (count == 0) count = 64;
  if (count > 1024) count = 1024;
  void* memory = TavsenAllocateTagged(count * sizeof(CookieSlot) + alignof(CookieSlot),
                                      k::PagedPool, kTagCookieTable);
  if (!memory) return STATUS_INSUFFICIENT_RESOURCES;
  const auto aligned = (reinterpret_cast<std::uintptr_t>(memory) + alignof(CookieSlot) - 1) &
                       ~(std::uintptr_t{alignof(CookieSlot)} - 1);
  auto* slots = reinterpret_cast<CookieSlot*>(aligned);
  g_table.memory = memory;
  g_table.slots = slots;
  g_table.count = count;
  for (auto& shard : g_table.shards) {
    shard.cached = nullptr;
    for (auto& s : shard.stats) s = 0;
    k::ExInitializeRundownProtection(&shard.inUse);
  }
  k::ExInitializeSListHead(&g_table.freeList);
  for (ULONG i = 0; i < count; ++i) {
    CookieEntry* e = &(new (&slots[i]) CookieSlot{})->entry;
    e->cookie = (i + 1) * 4;
    k::ExInitializeRundownProtection(&e->rundown);
    // A free entry cannot be referenced.
    k::ExWaitForRundownProtectionRelease(&e->rundown);
    k::InterlockedPushEntrySList(&g_table.freeList, &e->link);
  }
  g_destroying = false;
  g_table.state = kCreated;
  return STATUS_SUCCESS;
}

NTSTATUS TavsenAllocateCookie(void* value, ULONG* cookie) {
  *cookie = 0;
  CookieShard& own = ThreadShard();
  if (!(g_table.state & kCreated) || (g_table.state & kClosing) ||
      !k::ExAcquireRundownProtection(&own.inUse)) {
    return STATUS_FLT_DELETING_OBJECT;
  }
  CookieEntry* entry = TakeFreeEntry(own);
  if (!entry) {
    k::ExReleaseRundownProtection(&own.inUse);
    Count(kAllocFail);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  entry->pad[0] = static_cast<uint8_t>(&own - g_table.shards);
  entry->value = value;
  k::ExReInitializeRundownProtection(&entry->rundown);
  k::ExAcquireRundownProtection(&entry->rundown);  // the owner's reference
  Count(kAlloc);
  *cookie = CookieOf(entry);
  return STATUS_SUCCESS;
}

NTSTATUS TavsenLookupCookie(ULONG cookie, void** value) {
  *value = nullptr;
  Count(kLookup);
  if (g_table.state & kClosing) {
    Count(kRunDown);
    return STATUS_FLT_DELETING_OBJECT;
  }
  CookieEntry* entry = EntryOf(cookie);
  if (!entry || CookieOf(entry) != cookie) {
    Count(kMiss);
    return STATUS_NOT_FOUND;
  }
  if (!k::ExAcquireRundownProtection(&entry->rundown)) {
    Count(kRunDown);
    return STATUS_FLT_DELETING_OBJECT;
  }
  if (CookieOf(entry) != cookie) {
    k::ExReleaseRundownProtection(&entry->rundown);
    Count(kLostRace);
    return STATUS_NOT_FOUND;
  }
  *value = entry->value;
  return STATUS_SUCCESS;
}

void TavsenReleaseCookie(ULONG cookie) {
  CookieEntry* entry = EntryOf(cookie);
  if (!entry) return;
  k::ExReleaseRundownProtection(&entry->rundown);
  Count(kRelease);
}

NTSTATUS TavsenFreeCookie(ULONG cookie) {
  CookieEntry* entry = EntryOf(cookie);
  if (!entry || CookieOf(entry) != cookie) return STATUS_NOT_FOUND;
  k::ExReleaseRundownProtection(&entry->rundown);
  k::ExWaitForRundownProtectionRelease(&entry->rundown);
  ULONG64 seen = entry->cookie;
  for (;;) {
    ULONG64 next = (seen + 0x10000) & 0xFFFFFFFFu;
    if (__atomic_compare_exchange_n(&entry->cookie, &seen, next, false, __ATOMIC_SEQ_CST,
                                    __ATOMIC_SEQ_CST)) {
      break;
    }
  }
  entry->value = nullptr;
  CookieShard& holder = g_table.shards[entry->pad[0] % kShards];
  k::ExRundownCompleted(&entry->rundown);
  PutFreeEntry(ThreadShard(), entry);
  Count(kFree);
  k::ExReleaseRundownProtection(&holder.inUse);
  return STATUS_SUCCESS;
}

void TavsenBeginCookieTableClose() {
  TavsenUpdateFlags32(&g_table.state, kClosing, 0);
}

void TavsenDestroyCookieTable() {
  ULONG old = TavsenUpdateFlags32(&g_table.state, kClosing, 0);
  if (!(old & kCreated) || (old & kClosed)) return;
  // Only the first destroyer waits and frees.
  if (g_destroying.exchange(true)) return;
  for (auto& shard : g_table.shards) k::ExWaitForRundownProtectionRelease(&shard.inUse);
  void* memory = g_table.memory;
  g_table.slots = nullptr;
  g_table.memory = nullptr;
  g_table.count = 0;
  for (auto& shard : g_table.shards) shard.cached = nullptr;
  k::ExInitializeSListHead(&g_table.freeList);
  TavsenFreeTagged(memory, kTagCookieTable);
  for (auto& shard : g_table.shards) k::ExRundownCompleted(&shard.inUse);
  TavsenUpdateFlags32(&g_table.state, kClosed, kCreated | kClosing);
}

TavsenCookieStatistics TavsenCookieTableStatistics() {
  TavsenCookieStatistics s{};
  ULONG* out = &s.allocations;
  for (const auto& shard : g_table.shards) {
    for (int i = 0; i < 8; ++i) out[i] += static_cast<ULONG>(shard.stats[i]);
  }
  return s;
}

ULONG TavsenCookieTableState() {
  return g_table.state;
}

}  // namespace tavsen
