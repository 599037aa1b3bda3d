#include "tavsen/runtime/cookie_table.h"

#include <cstring>

namespace tavsen {

namespace k = platform::kernel;

namespace {

struct CookieEntry {
  k::SLIST_ENTRY link;
  uint8_t pad[8];
  k::EX_RUNDOWN_REF rundown;
  volatile ULONG64 cookie;
  void* value;
};
static_assert(sizeof(CookieEntry) == 40 || sizeof(CookieEntry) == 48);

constexpr ULONG kCreated = 0x1;
constexpr ULONG kClosing = 0x40000000;
constexpr ULONG kClosed = 0x80000000;

struct CookieTable {
  CookieEntry* entries = nullptr;
  ULONG count = 0;
  k::SLIST_HEADER freeList;
  k::EX_RUNDOWN_REF inUse;
  volatile ULONG state = 0;
  volatile LONG stats[8] = {};
};

CookieTable g_table;
std::atomic<bool> g_destroying{false};

enum Stat { kAlloc, kAllocFail, kFree, kLookup, kMiss, kRunDown, kLostRace, kRelease };
void Count(Stat s) {
  k::InterlockedIncrement(&g_table.stats[s]);
}

// The entry a cookie names, or null when its index is outside the table.
CookieEntry* EntryOf(ULONG cookie) {
  ULONG index = (cookie >> 2) & 0x3FFF;
  if (index == 0 || index > g_table.count || !g_table.entries) return nullptr;
  return &g_table.entries[index - 1];
}

ULONG CookieOf(const CookieEntry* entry) {
  return static_cast<ULONG>(__atomic_load_n(&entry->cookie, __ATOMIC_SEQ_CST));
}

}  // namespace

NTSTATUS TavsenCreateCookieTable(ULONG count) {
  if (count == 0) count = 64;
  if (count > 1024) count = 1024;
  auto* entries = static_cast<CookieEntry*>(
      TavsenAllocateTagged(count * sizeof(CookieEntry), k::PagedPool, kTagCookieTable));
  if (!entries) return STATUS_INSUFFICIENT_RESOURCES;
  g_table.entries = entries;
  g_table.count = count;
  for (auto& s : g_table.stats) s = 0;
  k::ExInitializeSListHead(&g_table.freeList);
  k::ExInitializeRundownProtection(&g_table.inUse);
  for (ULONG i = 0; i < count; ++i) {
    CookieEntry* e = new (&entries[i]) CookieEntry{};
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
  if (!(g_table.state & kCreated) || (g_table.state & kClosing) ||
      !k::ExAcquireRundownProtection(&g_table.inUse)) {
    return STATUS_FLT_DELETING_OBJECT;
  }
  k::PSLIST_ENTRY link = k::InterlockedPopEntrySList(&g_table.freeList);
  if (!link) {
    k::ExReleaseRundownProtection(&g_table.inUse);
    Count(kAllocFail);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  auto* entry = reinterpret_cast<CookieEntry*>(link);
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
  k::ExRundownCompleted(&entry->rundown);
  k::InterlockedPushEntrySList(&g_table.freeList, &entry->link);
  Count(kFree);
  k::ExReleaseRundownProtection(&g_table.inUse);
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
  k::ExWaitForRundownProtectionRelease(&g_table.inUse);
  CookieEntry* entries = g_table.entries;
  g_table.entries = nullptr;
  g_table.count = 0;
  TavsenFreeTagged(entries, kTagCookieTable);
  k::ExRundownCompleted(&g_table.inUse);
  TavsenUpdateFlags32(&g_table.state, kClosed, kCreated | kClosing);
}

TavsenCookieStatistics TavsenCookieTableStatistics() {
  TavsenCookieStatistics s{};
  ULONG* out = &s.allocations;
  for (int i = 0; i < 8; ++i) out[i] = static_cast<ULONG>(g_table.stats[i]);
  return s;
}

ULONG TavsenCookieTableState() {
  return g_table.state;
}

}  // namespace tavsen
