// The registry callback: pre- and post-notifications paired per thread, the
// key name cache, value capture and the unchanged-write test.
#include "tavsen/registry/registry_monitor.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "platform/kernel/process.h"
#include "platform/kernel/push_lock.h"
#include "platform/kernel/sync.h"
#include "tavsen/events/diagnostic_events.h"
#include "tavsen/events/sensor_events.h"
#include "tavsen/kernel/registry_values.h"
#include "tavsen/kernel/system_services.h"
#include "tavsen/parameters/parameters.h"
#include "tavsen/process/process_table.h"

namespace tavsen {
namespace {

namespace k = platform::kernel;

// Process marks that end registry reporting for a process.
constexpr ULONG64 kRegistryTrustedInstallerProcess = 0x80000000ull;
constexpr ULONG64 kRegistryProductServiceProcess = 0x100000000ull;

// ParameterFlags: check the caller's APC state on entry to the callback.
constexpr ULONG kParameterCheckAadInRegistryCallback = 0x200;

// Cache entry flags.
constexpr LONG kKcbNameStale = 0x1;
// Set once the table has given up its own reference. The entry may still sit in its bucket until
// the other holders let go.
constexpr LONG kKcbReleasedByTable = 0x2;

// Operation internal flags.
constexpr ULONG kOpPreviousQueried = 0x1;
// Not a failure: InitOperation returns success with this bit set and PreOperation then drops the
// record.
constexpr ULONG kOpNoEvent = 0x2;
constexpr ULONG kOpFiltered = 0x4;
// The buffer of valueName belongs to the record. Without this bit it points at the caller's string
// or a static empty one and must not be freed.
constexpr ULONG kOpValueNameCopied = 0x10;

// Reference-count faults (bug check 0x0BAD0401, first parameter).
constexpr ULONG_PTR kRefFromZero = 0x200;
constexpr ULONG_PTR kRefOverflow = 0x201;
constexpr ULONG_PTR kRefBelowZero = 0x202;

constexpr ULONG kCreatedNewKey = 1;
constexpr ULONG kOpenedExistingKey = 2;
// Exclusive limit: options 0 to 15 are accepted, 16 and above are refused.
constexpr ULONG kCreateOptionsLimit = 16;

// A key's full path, shared by the cache entry and the operations using it.
struct TavsenKeyName {
  volatile LONG references;
  k::OBJECT_NAME_INFORMATION* info;  // "SMHA"
};

// Two locks apply to an entry. The monitor's cacheLock guards links, while the entry's own lock
// guards name and the changes of the stale bit. The keyControlBlock does not change after the
// entry is created.
struct TavsenKcbContext {
  k::LIST_ENTRY links;
  volatile LONG flags;
  PVOID keyControlBlock;
  volatile LONG references;
  k::EX_PUSH_LOCK lock;
  TavsenKeyName* name;
};

// The notify class of the operation tells which member is valid. These are shallow copies, so the
// pointers inside still lead to memory the record does not own.
union TavsenRegistryArguments {
  k::REG_DELETE_KEY_INFORMATION deleteKey;
  k::REG_SET_VALUE_KEY_INFORMATION setValue;
  k::REG_DELETE_VALUE_KEY_INFORMATION deleteValue;
  k::REG_RENAME_KEY_INFORMATION rename;
  struct {
    PUNICODE_STRING CompleteName;
    PVOID RootObject;
  } create;
};

// One observed operation, from its pre-notification to its event. It has one owner at a time: the
// function working on it, or the pending list between the two notifications. FreeOperation
// releases everything it has gathered.
struct TavsenRegistryOperation {
  ULONG failureLocation;
  ULONG captureFailureLocation;
  NTSTATUS lastStatus;
  ULONG notifyClass;
  k::LIST_ENTRY links;
  k::PETHREAD thread;
  PVOID argumentPointer;
  TavsenRegistryArguments arguments;
  ULONG internalFlags;
  k::PEPROCESS process;
  TavsenProcessEntry* entry;
  TavsenKcbContext* context;
  TavsenKeyName* keyName;
  // Points into keyName, so it is valid only as long as the record holds that reference.
  PCUNICODE_STRING keyNameString;
  UNICODE_STRING valueName;
  UNICODE_STRING secondName;  // root key path (create) or new path (rename)
  ULONG secondNameTag;
  USHORT rootKeyNameLength;
  void* previousBuffer;  // "SMAg"
  // Points into previousBuffer and is never freed by itself.
  const UCHAR* previousData;
  ULONG previousCaptured;
  ULONG previousType;
  ULONG previousFullSize;
  ULONG createOptions;
  UCHAR* newData;  // "SMHt"
  ULONG newCaptured;
  ULONG newFullSize;
  ULONG registryFlags;
  ULONG64 previousQueryTime;
  // Holds raw counter ticks while the record is pending and microseconds once the event is
  // written.
  ULONG64 processingTime;
  TavsenRegistryOperationView view;
  TavsenSetValueView setValue;
};

// The single instance behind all functions here. registrationLock serialises registering and
// unregistering, cacheLock guards the bucket lists, and pendingLock guards the pending list.
struct Monitor {
  std::atomic<ULONG> state{0};
  // Zero means that the callback is not registered.
  k::LARGE_INTEGER cookie{};
  k::EX_PUSH_LOCK registrationLock;
  k::PAGED_LOOKASIDE_LIST operations;
  k::PAGED_LOOKASIDE_LIST entries;
  k::PAGED_LOOKASIDE_LIST names;
  k::LIST_ENTRY* buckets = nullptr;
  // Number of buckets minus one, used both as the index mask and as the last valid index.
  ULONG bucketMask = 0;
  ULONG comparisonSize = 1024;
  k::EX_PUSH_LOCK cacheLock;
  volatile LONG entryCount = 0;
  k::LIST_ENTRY pending{};
  k::EX_PUSH_LOCK pendingLock;
  volatile LONG pendingCount = 0;
  // Statistics.
  volatile LONG kernelCallers = 0;
  volatile LONG skipped = 0;
  volatile LONG filtered = 0;
  volatile LONG failedLookups = 0;
  volatile LONG cacheHits = 0;
  volatile LONG cacheMisses = 0;
  volatile LONG unchangedWrites = 0;
  volatile LONG registrations = 0;
  volatile LONG unregistrations = 0;
  volatile LONG apcsDisabledCallers = 0;
};
Monitor g_monitor;

// Build 2600 gives true, 3790 and later give false. PreOperation uses this to decide whether to
// wait for a post-notification.
bool IsOldBuild() {
  return k::Kernel::Current().version().build < 3790;
}

ULONG64 TicksToMicroseconds(LONGLONG ticks, LONGLONG frequency) {
  // Also keeps a zero frequency away from the division below.
  if (frequency <= 0 || ticks <= 0) return 0;
  // Multiplies before dividing so that short times keep their precision: 3000 ticks at 10000000
  // per second give 300 microseconds, where dividing first would give 0.
  return static_cast<ULONG64>(ticks) * 1000000ull / static_cast<ULONG64>(frequency);
}

LONGLONG Now(LONGLONG* frequency = nullptr) {
  k::LARGE_INTEGER f;
  k::LARGE_INTEGER now = k::KeQueryPerformanceCounter(&f);
  if (frequency) *frequency = f.QuadPart;
  return now.QuadPart;
}

// ---- reference counts -------------------------------------------------------------------

// Takes a reference unless the count is zero (the object is being freed).
bool TryReference(volatile LONG* count) {
  for (;;) {
    // Reads the count afresh on each round, because another thread may have changed it since the
    // failed exchange.
    LONG current = *count;
    if (current == 0) return false;
    if (current < 0) k::KeBugCheckEx(kBugCheckTavsen, kRefBelowZero, current, 0, 0);
    if (current == 0x7FFFFFFF) k::KeBugCheckEx(kBugCheckTavsen, kRefOverflow, current, 0, 0);
    // The exchange returns the value it found. Only when that equals current was the count raised
    // by this thread; otherwise the loop tries again.
    if (k::InterlockedCompareExchange(count, current + 1, current) == current) return true;
  }
}

void Reference(volatile LONG* count) {
  // For callers that know the object is alive. A zero count here means the object is already being
  // freed, and the system is stopped rather than letting freed memory be used.
  if (!TryReference(count)) {
    k::KeBugCheckEx(kBugCheckTavsen, kRefFromZero, reinterpret_cast<ULONG_PTR>(count), 0, 0);
  }
}

// The count after the release.
LONG Release(volatile LONG* count) {
  // Uses the value returned by the decrement, not a second read, so exactly one caller sees zero
  // and does the freeing.
  LONG after = k::InterlockedDecrement(count);
  if (after < 0) {
    k::KeBugCheckEx(kBugCheckTavsen, kRefBelowZero, reinterpret_cast<ULONG_PTR>(count), 0, 0);
  }
  return after;
}

// ---- key name records ---------------------------------------------------------------------

void ReleaseKeyName(TavsenKeyName* name) {
  // Operations may still use a name that the cache has replaced; the string goes only with the
  // last of them.
  if (!name || Release(&name->references) != 0) return;
  TavsenFreeTagged(name->info, kTagKeyName);
  k::ExFreeToPagedLookasideList(&g_monitor.names, name);
}

// The object's name as ObQueryNameString gives it, in pool ("SMHA").
NTSTATUS QueryObjectName(PVOID object, k::OBJECT_NAME_INFORMATION** out) {
  *out = nullptr;
  // The first call passes no buffer and only learns the size. The loop then allocates that size
  // and asks again, and repeats if the name has grown in between.
  ULONG needed = 0;
  NTSTATUS status = k::ObQueryNameString(object, nullptr, 0, &needed);
  k::OBJECT_NAME_INFORMATION* info = nullptr;
  while (status == STATUS_INFO_LENGTH_MISMATCH || status == STATUS_BUFFER_TOO_SMALL ||
         status == STATUS_BUFFER_OVERFLOW) {
    // Without a size there is nothing to allocate, so the loop ends and the failing status is
    // returned.
    if (needed == 0) break;
    TavsenFreeTagged(info, kTagKeyName);
    info = static_cast<k::OBJECT_NAME_INFORMATION*>(
        TavsenAllocateTagged(needed, k::PagedPool, kTagKeyName));
    if (!info) return STATUS_INSUFFICIENT_RESOURCES;
    status = k::ObQueryNameString(object, info, needed, &needed);
  }
  // A successful call that reports no length means the object has no name, which is of no use to
  // an event.
  if (NT_SUCCESS(status) && needed == 0) status = STATUS_OBJECT_NAME_INVALID;
  // info is still null when the very first call succeeded, and that too ends as an invalid name.
  if (!NT_SUCCESS(status) || !info) {
    TavsenFreeTagged(info, kTagKeyName);
    return NT_SUCCESS(status) ? STATUS_OBJECT_NAME_INVALID : status;
  }
  *out = info;
  return STATUS_SUCCESS;
}

// ---- cache entries ------------------------------------------------------------------------

k::LIST_ENTRY* BucketOf(PVOID keyControlBlock) {
  // Drops the low four bits, which carry little information in aligned addresses, then masks. With
  // mask 0xFF, address 0x1230 becomes 0x123 and lands in bucket 0x23. The mask reaches every
  // bucket only if the bucket count is a power of two.
  return &g_monitor.buckets[(reinterpret_cast<ULONG_PTR>(keyControlBlock) >> 4) &
                            g_monitor.bucketMask];
}

void ReleaseKcbContext(TavsenKcbContext* context) {
  // Reaching zero means that the table's reference has gone as well. From here on FindLocked
  // passes over the entry, because TryReference refuses a zero count.
  if (Release(&context->references) != 0) return;
  k::InterlockedOr(&context->flags, kKcbReleasedByTable);
  // Taken here, so no caller may hold cacheLock when it releases an entry that could be the last
  // reference.
  k::FltAcquirePushLockExclusive(&g_monitor.cacheLock);
  k::RemoveEntryList(&context->links);
  k::InitializeListHead(&context->links);
  k::InterlockedDecrement(&g_monitor.entryCount);
  k::FltReleasePushLock(&g_monitor.cacheLock);
  // Runs after the entry has left its bucket and the lock is free, so freeing the name does not
  // hold up other lookups.
  ReleaseKeyName(context->name);
  // Pairs with the placement new in ReferenceKcbContext; the lookaside list handles only raw
  // memory.
  context->~TavsenKcbContext();
  k::ExFreeToPagedLookasideList(&g_monitor.entries, context);
}

// Drops the table's reference once.
void ReleaseTableReference(TavsenKcbContext* context) {
  // InterlockedOr returns the flags from before the call. Of several callers only the first finds
  // the bit clear, so the table's reference is dropped once, even when a key close and a flush
  // meet.
  if (k::InterlockedOr(&context->flags, kKcbReleasedByTable) & kKcbReleasedByTable) return;
  ReleaseKcbContext(context);
}

// The caller must hold cacheLock, shared or exclusive. The entry comes back with a reference that
// the caller has to release.
TavsenKcbContext* FindLocked(k::LIST_ENTRY* bucket, PVOID keyControlBlock) {
  for (k::LIST_ENTRY* link = bucket->Flink; link != bucket; link = link->Flink) {
    auto* context = CONTAINING_RECORD(link, TavsenKcbContext, links);
    // An entry whose count has fallen to zero still matches by address until it is unlinked.
    // TryReference fails for it and the search goes on, possibly to a newer entry for the same
    // block.
    if (context->keyControlBlock == keyControlBlock && TryReference(&context->references)) {
      return context;
    }
  }
  return nullptr;
}

// The cache entry of a key object, referenced; created when `create` is set.
NTSTATUS ReferenceKcbContext(PVOID keyObject, bool create, TavsenKcbContext** out) {
  *out = nullptr;
  // Entries are keyed by the control block and not by the key object, so several open handles to
  // one key share one entry and one name.
  PVOID block = keyObject ? k::KsimGetKeyControlBlock(keyObject) : nullptr;
  if (!block) {
    k::InterlockedIncrement(&g_monitor.failedLookups);
    return STATUS_INVALID_PARAMETER;
  }
  k::LIST_ENTRY* bucket = BucketOf(block);
  k::FltAcquirePushLockShared(&g_monitor.cacheLock);
  TavsenKcbContext* found = FindLocked(bucket, block);
  k::FltReleasePushLock(&g_monitor.cacheLock);
  // With create false an uncached key ends here as STATUS_NOT_FOUND, which lets rename and close
  // handling leave the cache alone.
  if (found || !create) {
    *out = found;
    return found ? STATUS_SUCCESS : STATUS_NOT_FOUND;
  }
  // The allocation is done without the lock, as a shared hold cannot be turned into an exclusive
  // one here; the bucket is therefore searched again below.
  void* memory = k::ExAllocateFromPagedLookasideList(&g_monitor.entries);
  if (!memory) return STATUS_INSUFFICIENT_RESOURCES;
  auto* fresh = new (memory) TavsenKcbContext{};
  k::InitializeListHead(&fresh->links);
  fresh->keyControlBlock = block;
  // This first reference belongs to the table.
  fresh->references = 1;
  k::FltInitializePushLock(&fresh->lock);
  k::FltAcquirePushLockExclusive(&g_monitor.cacheLock);
  // Another thread may have inserted the same block since the shared lock was released. Without
  // this second search the key could get two live entries, and marking one stale would leave the
  // other with an old path.
  found = FindLocked(bucket, block);
  if (!found) {
    k::InsertHeadList(bucket, &fresh->links);
    k::InterlockedIncrement(&g_monitor.entryCount);
    // The caller's reference, added to the table's one: a new entry leaves with a count of 2 and
    // falls back to 1 when the operation is done.
    Reference(&fresh->references);
    found = fresh;
    fresh = nullptr;
  }
  k::FltReleasePushLock(&g_monitor.cacheLock);
  // Still set only if another thread won the race. The spare entry was never linked, so it is
  // destroyed directly and not through ReleaseKcbContext.
  if (fresh) {
    fresh->~TavsenKcbContext();
    k::ExFreeToPagedLookasideList(&g_monitor.entries, fresh);
  }
  *out = found;
  return STATUS_SUCCESS;
}

// The entry's current name, referenced; queried when missing or stale.
NTSTATUS ReferenceKeyName(TavsenKcbContext* context, PVOID keyObject, TavsenKeyName** out) {
  *out = nullptr;
  k::FltAcquirePushLockShared(&context->lock);
  // The reference has to be taken under the lock, or a concurrent refresh could release the name
  // between the test and the use.
  if (context->name && !(context->flags & kKcbNameStale)) {
    Reference(&context->name->references);
    *out = context->name;
  }
  k::FltReleasePushLock(&context->lock);
  if (*out) {
    k::InterlockedIncrement(&g_monitor.cacheHits);
    return STATUS_SUCCESS;
  }
  k::InterlockedIncrement(&g_monitor.cacheMisses);
  NTSTATUS status = STATUS_SUCCESS;
  k::FltAcquirePushLockExclusive(&context->lock);
  // Checked again under the exclusive lock: a thread that waited here may find that the one before
  // it has already refreshed the name.
  if (!context->name || (context->flags & kKcbNameStale)) {
    k::OBJECT_NAME_INFORMATION* info = nullptr;
    status = QueryObjectName(keyObject, &info);
    if (NT_SUCCESS(status)) {
      auto* name = static_cast<TavsenKeyName*>(k::ExAllocateFromPagedLookasideList(&g_monitor.names));
      if (!name) {
        TavsenFreeTagged(info, kTagKeyName);
        status = STATUS_INSUFFICIENT_RESOURCES;
      } else {
        name->references = 1;
        name->info = info;
        // The old name is released only after the new one is in place. Operations that took it
        // earlier keep it alive through their own references.
        TavsenKeyName* old = context->name;
        context->name = name;
        k::InterlockedAnd(&context->flags, ~kKcbNameStale);
        ReleaseKeyName(old);
      }
    }
  }
  // On failure the entry keeps its old name and stale bit, the caller gets null, and the next
  // caller queries again.
  if (NT_SUCCESS(status)) {
    Reference(&context->name->references);
    *out = context->name;
  }
  k::FltReleasePushLock(&context->lock);
  return status;
}

// Only sets a mark; the next ReferenceKeyName runs the query. Taking the lock exclusively keeps
// the mark from falling into the middle of a refresh, which would clear it again.
void MarkNameStale(TavsenKcbContext* context) {
  k::FltAcquirePushLockExclusive(&context->lock);
  k::InterlockedOr(&context->flags, kKcbNameStale);
  k::FltReleasePushLock(&context->lock);
}

// Empties every bucket, dropping the table's references.
void FlushCache() {
  if (!g_monitor.buckets) return;
  for (ULONG i = 0; i <= g_monitor.bucketMask; ++i) {
    // Searches the bucket from its head after each release, since the list may have changed while
    // the lock was free.
    for (;;) {
      k::FltAcquirePushLockExclusive(&g_monitor.cacheLock);
      k::LIST_ENTRY* bucket = &g_monitor.buckets[i];
      TavsenKcbContext* context = nullptr;
      for (k::LIST_ENTRY* link = bucket->Flink; link != bucket; link = link->Flink) {
        auto* candidate = CONTAINING_RECORD(link, TavsenKcbContext, links);
        // Skips entries that still wait for other holders. Without this test the loop would pick
        // the same entry again and again and never end.
        if (!(candidate->flags & kKcbReleasedByTable)) {
          context = candidate;
          break;
        }
      }
      // Must be released first, because dropping the last reference takes this lock exclusively.
      k::FltReleasePushLock(&g_monitor.cacheLock);
      if (!context) break;
      ReleaseTableReference(context);
    }
  }
}

// ---- operation records --------------------------------------------------------------------

TavsenRegistryOperation* AllocateOperation() {
  void* memory = k::ExAllocateFromPagedLookasideList(&g_monitor.operations);
  if (!memory) return nullptr;
  // FreeOperation relies on the zeroes: null pointers and clear flags mark what was never
  // acquired, so a record can be freed at any stage.
  std::memset(memory, 0, sizeof(TavsenRegistryOperation));
  auto* op = static_cast<TavsenRegistryOperation*>(memory);
  k::InitializeListHead(&op->links);
  return op;
}

// The record must already be off the pending list, since nothing is unlinked here. It may free a
// cache entry and so take cacheLock.
void FreeOperation(TavsenRegistryOperation* op) {
  ReleaseKeyName(op->keyName);
  if (op->entry) TavsenReleaseProcessEntry(op->entry, 1);
  if (op->context) ReleaseKcbContext(op->context);
  if (op->internalFlags & kOpValueNameCopied) TavsenFreeTagged(op->valueName.Buffer, kTagValueNameCopy);
  // Only BuildRenamedName sets this buffer here, and it records the tag to free it with alongside.
  if (op->secondName.Buffer) TavsenFreeTagged(op->secondName.Buffer, op->secondNameTag);
  TavsenFreeTagged(op->previousBuffer, kTagRegistryValue);
  TavsenFreeTagged(op->newData, kTagNewValueData);
  k::ExFreeToPagedLookasideList(&g_monitor.operations, op);
}

struct ClassTraits {
  USHORT eventId;
  ULONG64 filterBit;
  bool hasValueName;
  bool hasKeyObject;
};

// Pre and post classes of one operation share their traits. For a create both flags are false,
// because the key need not exist yet at the pre-notification; its name is resolved later from the
// finished object.
bool TraitsOf(ULONG notifyClass, ClassTraits* traits) {
  switch (notifyClass) {
    case k::RegNtPreDeleteKey:
    case k::RegNtPostDeleteKey:
      *traits = {kEventRegistryDeleteKey, kFilterRegistryDeleteKey, false, true};
      return true;
    case k::RegNtPreSetValueKey:
    case k::RegNtPostSetValueKey:
      *traits = {kEventRegistrySetValueKey, kFilterRegistrySetValue, true, true};
      return true;
    case k::RegNtPreDeleteValueKey:
    case k::RegNtPostDeleteValueKey:
      *traits = {kEventRegistryDeleteValueKey, kFilterRegistryDeleteValue, true, true};
      return true;
    case k::RegNtPreRenameKey:
    case k::RegNtPostRenameKey:
      *traits = {kEventRegistryRenameKey, kFilterRegistryRenameKey, false, true};
      return true;
    case k::RegNtPostCreateKey:
    case k::RegNtPreCreateKeyEx:
    case k::RegNtPostCreateKeyEx:
      *traits = {kEventRegistryCreateKey, kFilterRegistryCreateKey, false, false};
      return true;
    default:
      return false;
  }
}

// The key object and value name of a notification's information.
void KeyAndValueOf(ULONG notifyClass, PVOID info, PVOID* key, PUNICODE_STRING* valueName) {
  *key = nullptr;
  *valueName = nullptr;
  // Covers the pre-notifications that name an existing key. For other classes both results stay
  // null, which suits creates, whose traits ask for neither.
  switch (notifyClass) {
    case k::RegNtPreSetValueKey: {
      auto* set = static_cast<k::REG_SET_VALUE_KEY_INFORMATION*>(info);
      *key = set->Object;
      *valueName = set->ValueName;
      break;
    }
    case k::RegNtPreDeleteValueKey: {
      auto* del = static_cast<k::REG_DELETE_VALUE_KEY_INFORMATION*>(info);
      *key = del->Object;
      *valueName = del->ValueName;
      break;
    }
    case k::RegNtPreDeleteKey:
      *key = static_cast<k::REG_DELETE_KEY_INFORMATION*>(info)->Object;
      break;
    case k::RegNtPreRenameKey:
      *key = static_cast<k::REG_RENAME_KEY_INFORMATION*>(info)->Object;
      break;
    default:
      break;
  }
}

// A name in the caller's address space is copied into pool; one in system
// space is referenced as it is.
NTSTATUS CaptureValueName(TavsenRegistryOperation* op, PCUNICODE_STRING name) {
  static char16_t empty[1] = {0};
  if (!name || !name->Buffer || name->Length == 0) {
    // Gives the event an empty string with a valid buffer instead of a null one. The static buffer
    // is not marked as copied, so it is never freed.
    op->valueName = {0, 0, empty};
    return STATUS_SUCCESS;
  }
  // A failing probe is no error here: it means the address is not in user space, and the string is
  // used where it lies.
  if (!NT_SUCCESS(k::KsimProbeForRead(name->Buffer, name->Length, 1))) {
    op->valueName = *name;
    return STATUS_SUCCESS;
  }
  auto* copy = static_cast<char16_t*>(
      TavsenAllocateTagged(name->Length + sizeof(char16_t), k::PagedPool, kTagValueNameCopy));
  if (!copy) return STATUS_INSUFFICIENT_RESOURCES;
  // The guarded read turns an unreadable caller buffer into a status, where a plain copy could
  // bring the system down.
  NTSTATUS status = k::KsimReadUserMemory(copy, name->Buffer, name->Length);
  if (!NT_SUCCESS(status)) {
    TavsenFreeTagged(copy, kTagValueNameCopy);
    return status;
  }
  // Length counts bytes and leaves out the terminator. A name of 8 bytes is 4 characters, gets 10
  // bytes of pool and has its zero at index 4.
  copy[name->Length / 2] = 0;
  op->valueName = {name->Length, static_cast<USHORT>(name->Length + 2), copy};
  op->internalFlags |= kOpValueNameCopied;
  return STATUS_SUCCESS;
}

// Resolves the key's cached entry and name into the record.
NTSTATUS ResolveKeyName(TavsenRegistryOperation* op, PVOID keyObject) {
  // Whatever was acquired before a failure stays in the record and is released by FreeOperation,
  // so there is no clean-up here.
  NTSTATUS status = ReferenceKcbContext(keyObject, true, &op->context);
  if (NT_SUCCESS(status)) status = ReferenceKeyName(op->context, keyObject, &op->keyName);
  if (NT_SUCCESS(status)) op->keyNameString = &op->keyName->info->Name;
  return status;
}

// Fills the record's caller and names; marks it "no event" when the caller
// is not to be reported.
NTSTATUS InitOperation(TavsenRegistryOperation* op, ULONG notifyClass, PVOID info,
                       const ClassTraits& traits) {
  op->notifyClass = notifyClass;
  op->process = k::PsGetCurrentProcess();
  // Notifications arrive on the thread that does the operation, so the current process is the
  // caller. The entry's reference is kept in the record until FreeOperation, as WriteEvent reads
  // the ids from it.
  NTSTATUS status = TavsenLookupProcessEntry(op->process, &op->entry);
  if (!NT_SUCCESS(status)) {
    op->entry = nullptr;
    // A lookup may well fail for a dying thread or before the process table is filled. That case
    // is dropped quietly instead of being recorded as a failure.
    if (k::PsIsThreadTerminating(k::PsGetCurrentThread()) ||
        !(TavsenProcessTableState() & kTableEnumerated)) {
      op->internalFlags |= kOpNoEvent;
      return STATUS_SUCCESS;
    }
    op->failureLocation = 1;
    op->lastStatus = status;
    return status;
  }
  const TavsenProcessEntry* entry = op->entry;
  // Tested before any name is captured, so a filtered caller costs no pool allocation and no cache
  // lookup. One mark, the trusted state or the filter bit of this operation's class is enough.
  if ((entry->ProcessFlags & (kRegistryTrustedInstallerProcess | kRegistryProductServiceProcess)) ||
      (entry->StateFlags & kEntryTrusted) || (entry->FilterFlags & traits.filterBit)) {
    op->internalFlags |= kOpNoEvent | kOpFiltered;
    k::InterlockedIncrement(&g_monitor.filtered);
    return STATUS_SUCCESS;
  }
  PVOID key = nullptr;
  PUNICODE_STRING valueName = nullptr;
  KeyAndValueOf(notifyClass, info, &key, &valueName);
  if (traits.hasValueName) {
    status = CaptureValueName(op, valueName);
    if (!NT_SUCCESS(status)) {
      op->failureLocation = 2;
      op->lastStatus = status;
      return status;
    }
  }
  // Skipped for creates, whose name ResolveKeyName supplies once the key exists.
  if (traits.hasKeyObject) {
    status = ResolveKeyName(op, key);
    if (!NT_SUCCESS(status)) {
      op->failureLocation = 3;
      op->lastStatus = status;
      return status;
    }
  }
  return STATUS_SUCCESS;
}

// The value's data before the write.
void QueryPreviousValue(TavsenRegistryOperation* op, PVOID keyObject) {
  LONGLONG frequency = 0;
  const LONGLONG start = Now(&frequency);
  HANDLE key = nullptr;
  // Opens the key from the object the caller already uses, with kernel access mode so that the
  // caller's own rights do not matter. The kernel handle flag keeps the handle out of the caller's
  // handle table.
  NTSTATUS status = k::ObOpenObjectByPointer(
      keyObject, k::OBJ_KERNEL_HANDLE | k::OBJ_CASE_INSENSITIVE, nullptr, k::KEY_QUERY_VALUE,
      k::CmKeyObjectType, k::KernelMode, &key);
  if (NT_SUCCESS(status)) {
    status = TavsenQueryValue(key, &op->valueName, k::KeyValuePartialInformation,
                              &op->previousBuffer, nullptr);
    k::ZwClose(key);
  }
  if (NT_SUCCESS(status)) {
    const auto* partial = static_cast<const k::KEY_VALUE_PARTIAL_INFORMATION*>(op->previousBuffer);
    op->previousType = partial->Type;
    op->previousFullSize = partial->DataLength;
    op->previousData = partial->Data;
    // The full size and the captured size are kept apart. With a limit of 2048, 3000 bytes of data
    // give a full size of 3000, a captured size of 2048 and the truncated flag.
    op->previousCaptured = std::min(partial->DataLength, kMaxCapturedRegistryData);
    if (partial->DataLength > kMaxCapturedRegistryData) {
      op->registryFlags |= kRegistryPreviousTruncated;
    }
  } else if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
    // An absent value is an ordinary result, the first write of that name, and gets its own flag
    // apart from a failed read.
    op->registryFlags |= kRegistryValueWasAbsent;
  } else {
    op->captureFailureLocation = 1;
    op->lastStatus = status;
    op->registryFlags |= kRegistryPreviousNotRead;
  }
  // Measured on its own, but also part of processingTime, because PreOperation starts its clock
  // before calling this.
  op->previousQueryTime = TicksToMicroseconds(Now() - start, frequency);
}

// At most 2048 bytes of the new data, read under a guard when they lie in
// the caller's address space.
void CaptureNewData(TavsenRegistryOperation* op) {
  const k::REG_SET_VALUE_KEY_INFORMATION& set = op->arguments.setValue;
  op->newFullSize = set.DataSize;
  // An empty write leaves newData null and sets no flag, so it is not mistaken for a failed
  // capture.
  if (set.DataSize == 0) return;
  const ULONG size = std::min(set.DataSize, kMaxCapturedRegistryData);
  if (size < set.DataSize) op->registryFlags |= kRegistryNewDataTruncated;
  op->newData = static_cast<UCHAR*>(TavsenAllocateTagged(size, k::PagedPool, kTagNewValueData));
  NTSTATUS status = op->newData && set.Data ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
  if (NT_SUCCESS(status)) {
    // The probe tells the two kinds of address apart: user addresses go through the guarded read,
    // system addresses are copied directly.
    if (NT_SUCCESS(k::KsimProbeForRead(set.Data, size, 1))) {
      status = k::KsimReadUserMemory(op->newData, set.Data, size);
    } else {
      std::memcpy(op->newData, set.Data, size);
    }
  }
  if (!NT_SUCCESS(status)) {
    op->captureFailureLocation = 2;
    op->lastStatus = status;
    op->registryFlags |= kRegistryNewDataNotCaptured;
    // A partly filled buffer must not reach the event, so it is dropped and the flag tells why
    // there is no data.
    TavsenFreeTagged(op->newData, kTagNewValueData);
    op->newData = nullptr;
    return;
  }
  op->newCaptured = size;
}

// Whether the write left the value as it was (only after the previous value
// was queried).
bool IsUnchangedWrite(const TavsenRegistryOperation* op) {
  // Without the earlier query the previous fields are just zeroes and prove nothing.
  if (!(op->internalFlags & kOpPreviousQueried)) return false;
  constexpr ULONG kUncertain = kRegistryNewDataNotCaptured | kRegistryNewDataTruncated |
                               kRegistryPreviousNotRead | kRegistryPreviousTruncated;
  // Truncated or unread data cannot prove that two values are equal, so a doubtful write is
  // reported.
  if (op->registryFlags & kUncertain) return false;
  if (op->arguments.setValue.Type != op->previousType) return false;
  if (op->newFullSize != op->previousFullSize) return false;
  // Returns before the comparison, as an empty write has no newData buffer to compare.
  if (op->newFullSize == 0) return true;
  // Limits the cost of the comparison. With the default of 1024, an identical write of 1025 bytes
  // still counts as a change.
  if (op->newFullSize > g_monitor.comparisonSize) return false;
  return std::memcmp(op->newData, op->previousData, op->newFullSize) == 0;
}

// The key's path up to its last backslash, then the new name ("SMH2").
NTSTATUS BuildRenamedName(TavsenRegistryOperation* op) {
  PCUNICODE_STRING newName = op->arguments.rename.NewName;
  if (!op->keyNameString || !newName) return STATUS_INVALID_PARAMETER;
  const USHORT chars = op->keyNameString->Length / 2;
  USHORT prefix = 0;
  for (USHORT i = chars; i > 0; --i) {
    if (op->keyNameString->Buffer[i - 1] == u'\\') {
      prefix = i;
      break;
    }
  }
  const ULONG bytes = prefix * 2u + newName->Length;
  // Keeps the length and the maximum length, which is 2 larger, within a USHORT: 0xFFFC + 2 is
  // 0xFFFE.
  if (bytes > 0xFFFC) return STATUS_OBJECT_NAME_INVALID;
  auto* buffer =
      static_cast<char16_t*>(TavsenAllocateTagged(bytes + 2, k::PagedPool, kTagRenamedKeyName));
  if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
  std::memcpy(buffer, op->keyNameString->Buffer, prefix * 2u);
  if (newName->Length) std::memcpy(buffer + prefix, newName->Buffer, newName->Length);
  buffer[bytes / 2] = 0;
  op->secondName = {static_cast<USHORT>(bytes), static_cast<USHORT>(bytes + 2), buffer};
  op->secondNameTag = kTagRenamedKeyName;
  return STATUS_SUCCESS;
}

// The create's options and disposition from the kernel's record of the
// create the thread is in. Only a new key is reported.
NTSTATUS ReadCreateParameters(ULONG* options, ULONG* disposition) {
  NTSTATUS status = k::KsimQueryCreateKeyParameters(options, disposition);
  if (!NT_SUCCESS(status)) return STATUS_NOT_SUPPORTED;
  // Values outside the known ranges are refused, so a record that does not look like a create
  // yields no event.
  if (*options >= kCreateOptionsLimit ||
      (*disposition != kCreatedNewKey && *disposition != kOpenedExistingKey)) {
    return STATUS_INVALID_PARAMETER;
  }
  return STATUS_SUCCESS;
}

// The created key's name and, for a create relative to an open key, the
// root key's path length.
NTSTATUS ResolveCreatedKey(TavsenRegistryOperation* op, PVOID keyObject) {
  NTSTATUS status = ResolveKeyName(op, keyObject);
  if (!NT_SUCCESS(status)) return status;
  PCUNICODE_STRING complete = op->arguments.create.CompleteName;
  // A complete name that starts with a backslash is a full path and the root object plays no part
  // in it. Otherwise the name is relative to RootObject, if there is one.
  const bool absolute = complete && complete->Length && complete->Buffer[0] == u'\\';
  if (absolute || !op->arguments.create.RootObject) return STATUS_SUCCESS;
  k::OBJECT_NAME_INFORMATION* root = nullptr;
  status = QueryObjectName(op->arguments.create.RootObject, &root);
  if (!NT_SUCCESS(status)) return status;
  // Counted in characters, so a root path of 40 bytes gives 20. Only the length is kept and the
  // string is freed at once.
  op->rootKeyNameLength = root->Name.Length / 2;
  TavsenFreeTagged(root, kTagKeyName);
  return STATUS_SUCCESS;
}

// Expects a pre class even when a post-notification finishes the operation; PreClassOf does the
// translation. The view borrows pointers from the record, so the record must outlive the call.
void WriteEvent(TavsenRegistryOperation* op, ULONG eventClass) {
  TavsenRegistryOperationView& view = op->view;
  view.keyName = op->keyNameString;
  view.valueName = &op->valueName;
  view.newKeyName = &op->secondName;
  view.registryFlags = op->registryFlags;
  view.callerProcessId = op->entry ? static_cast<ULONG>(op->entry->ProcessId) : 0;
  view.callerProcessUniqueId = op->entry ? op->entry->ProcessUniqueId : 0;
  view.processingTime = static_cast<ULONG>(op->processingTime);
  view.previousValueQueryTime = static_cast<ULONG>(op->previousQueryTime);
  switch (eventClass) {
    case k::RegNtPreSetValueKey: {
      TavsenSetValueView& set = op->setValue;
      set.dataType = op->arguments.setValue.Type;
      set.data = op->newData;
      set.dataSize = op->newFullSize;
      set.previousDataType = op->previousType;
      set.previousData = op->previousData;
      set.previousDataSize = op->previousFullSize;
      TavsenWriteRegistrySetValueKeyEvent(&view, &set);
      break;
    }
    case k::RegNtPreDeleteValueKey:
      // The flags describe captured set-value data, so they are cleared for the other events.
      view.registryFlags = 0;
      TavsenWriteRegistryDeleteValueKeyEvent(&view);
      break;
    case k::RegNtPreDeleteKey:
      view.registryFlags = 0;
      TavsenWriteRegistryDeleteKeyEvent(&view);
      break;
    case k::RegNtPreRenameKey:
      view.registryFlags = 0;
      TavsenWriteRegistryRenameKeyEvent(&view);
      break;
    default:
      view.registryFlags = 0;
      TavsenWriteRegistryCreateKeyEvent(&view, TavsenCreateKeyView{op->rootKeyNameLength,
                                                                   op->createOptions});
      break;
  }
}

// Both create classes fall to the default, matching the default branch of WriteEvent.
ULONG PreClassOf(ULONG notifyClass) {
  switch (notifyClass) {
    case k::RegNtPostDeleteKey:
      return k::RegNtPreDeleteKey;
    case k::RegNtPostSetValueKey:
      return k::RegNtPreSetValueKey;
    case k::RegNtPostDeleteValueKey:
      return k::RegNtPreDeleteValueKey;
    case k::RegNtPostRenameKey:
      return k::RegNtPreRenameKey;
    default:
      return k::RegNtPreCreateKeyEx;
  }
}

// Set-value data and the unchanged test; false when no event is to be written.
bool FinishSetValue(TavsenRegistryOperation* op) {
  // Must come first: the unchanged test compares the data captured here and reads the flags set by
  // the capture.
  CaptureNewData(op);
  if (IsUnchangedWrite(op)) {
    k::InterlockedIncrement(&g_monitor.unchangedWrites);
    return false;
  }
  return true;
}

// Builds the record while the old state can still be seen: the key name before a rename or delete,
// and the old value before a write. It then queues the record for PostOperation, or finishes it at
// once on an old build.
void PreOperation(ULONG notifyClass, PVOID info) {
  LONGLONG frequency = 0;
  const LONGLONG start = Now(&frequency);
  ClassTraits traits;
  // Disabled events stop here, before any allocation.
  if (!TraitsOf(notifyClass, &traits) || !TavsenSensorEventEnabled(traits.eventId)) return;
  TavsenRegistryOperation* op = AllocateOperation();
  if (!op) {
    k::InterlockedIncrement(&g_monitor.skipped);
    return;
  }
  NTSTATUS status = InitOperation(op, notifyClass, info, traits);
  // Nothing is queued for a filtered or failed operation, and the registry operation itself goes
  // on unaffected.
  if (!NT_SUCCESS(status) || (op->internalFlags & kOpNoEvent)) {
    FreeOperation(op);
    return;
  }
  // The old data can only be read now, since by the post-notification the write has replaced it.
  // The extra query is made only when the configuration asks for it.
  if (notifyClass == k::RegNtPreSetValueKey &&
      (*TavsenConfigFlags() & kConfigCapturePreviousValueData)) {
    QueryPreviousValue(op, static_cast<k::REG_SET_VALUE_KEY_INFORMATION*>(info)->Object);
    op->internalFlags |= kOpPreviousQueried;
  }
  switch (notifyClass) {
    case k::RegNtPreSetValueKey:
      op->arguments.setValue = *static_cast<k::REG_SET_VALUE_KEY_INFORMATION*>(info);
      break;
    case k::RegNtPreDeleteValueKey:
      op->arguments.deleteValue = *static_cast<k::REG_DELETE_VALUE_KEY_INFORMATION*>(info);
      break;
    case k::RegNtPreDeleteKey:
      op->arguments.deleteKey = *static_cast<k::REG_DELETE_KEY_INFORMATION*>(info);
      break;
    case k::RegNtPreRenameKey:
      op->arguments.rename = *static_cast<k::REG_RENAME_KEY_INFORMATION*>(info);
      break;
    default: {
      const auto* create = static_cast<k::REG_CREATE_KEY_INFORMATION*>(info);
      op->arguments.create.CompleteName = create->CompleteName;
      op->arguments.create.RootObject = create->RootObject;
      break;
    }
  }
  op->argumentPointer = &op->arguments;
  if (IsOldBuild()) {
    // No post-notification follows on this build: finish now.
    bool write = true;
    if (notifyClass == k::RegNtPreRenameKey) {
      // The record has its own reference to the name taken before, so BuildRenamedName still works
      // from the old path after this.
      MarkNameStale(op->context);
      write = NT_SUCCESS(BuildRenamedName(op));
    } else if (notifyClass == k::RegNtPreSetValueKey) {
      write = FinishSetValue(op);
    }
    // Creates are left out, because OldBuildCreate reports them from their own post-notification.
    if (write && notifyClass != k::RegNtPreCreateKeyEx) {
      op->processingTime = TicksToMicroseconds(Now() - start, frequency);
      WriteEvent(op, notifyClass);
    }
    FreeOperation(op);
    return;
  }
  // Serves as the key that pairs the two notifications. The pointer is only compared, never
  // followed, so no reference is taken.
  op->thread = k::PsGetCurrentThread();
  // Raw ticks, left unconverted so that PostOperation can add its own share and round once.
  op->processingTime = static_cast<ULONG64>(Now() - start);
  k::FltAcquirePushLockExclusive(&g_monitor.pendingLock);
  // From here the record belongs to the list and must not be touched by this function again.
  k::InsertHeadList(&g_monitor.pending, &op->links);
  k::InterlockedIncrement(&g_monitor.pendingCount);
  k::FltReleasePushLock(&g_monitor.pendingLock);
}

// Hands ownership back: the record is unlinked under the lock, so the caller alone holds it and
// has to free it.
TavsenRegistryOperation* TakePending() {
  const k::PETHREAD thread = k::PsGetCurrentThread();
  TavsenRegistryOperation* found = nullptr;
  k::FltAcquirePushLockExclusive(&g_monitor.pendingLock);
  // New records go in at the head, so the search meets the newest one first. If a thread has
  // nested operations pending, the inner one is paired before the outer one.
  for (k::LIST_ENTRY* link = g_monitor.pending.Flink; link != &g_monitor.pending;
       link = link->Flink) {
    auto* op = CONTAINING_RECORD(link, TavsenRegistryOperation, links);
    if (op->thread == thread) {
      k::RemoveEntryList(link);
      k::InterlockedDecrement(&g_monitor.pendingCount);
      found = op;
      break;
    }
  }
  k::FltReleasePushLock(&g_monitor.pendingLock);
  return found;
}

void PostOperation(ULONG notifyClass, PVOID info) {
  LONGLONG frequency = 0;
  const LONGLONG start = Now(&frequency);
  const auto* post = static_cast<const k::REG_POST_OPERATION_INFORMATION*>(info);
  TavsenRegistryOperation* op = TakePending();
  if (!op) {
    // A rename without a record, for example by a filtered caller, still changes the path. Unless
    // the cached name is marked stale, later events for this key would show the old path.
    if (notifyClass == k::RegNtPostRenameKey && NT_SUCCESS(post->Status)) {
      TavsenKcbContext* context = nullptr;
      // Passes create as false: a key that is not cached has no old name to correct.
      if (NT_SUCCESS(ReferenceKcbContext(post->Object, false, &context))) {
        MarkNameStale(context);
        ReleaseKcbContext(context);
      }
    }
    return;
  }
  op->notifyClass = notifyClass;
  const bool create = notifyClass == k::RegNtPostCreateKeyEx;
  // An operation that failed changed nothing and is not reported. A create must return exactly
  // STATUS_SUCCESS, as other success codes do not mean a finished key.
  if ((create && post->Status != STATUS_SUCCESS) || !NT_SUCCESS(post->Status)) {
    FreeOperation(op);
    return;
  }
  bool write = true;
  switch (notifyClass) {
    case k::RegNtPostSetValueKey:
      write = FinishSetValue(op);
      break;
    case k::RegNtPostRenameKey:
      // Done only after the rename has succeeded, so the next query returns the new path. The
      // record keeps the old name, from which BuildRenamedName takes the parent path.
      MarkNameStale(op->context);
      write = NT_SUCCESS(BuildRenamedName(op));
      break;
    case k::RegNtPostCreateKeyEx: {
      ULONG disposition = 0;
      // Evaluated left to right: disposition is tested only after it was read, and the name is
      // resolved only for a new key. Opening an existing key ends here without an event.
      write = NT_SUCCESS(ReadCreateParameters(&op->createOptions, &disposition)) &&
              disposition == kCreatedNewKey && NT_SUCCESS(ResolveCreatedKey(op, post->Object));
      break;
    }
    default:
      break;
  }
  if (write) {
    // Adds the ticks of both notifications and leaves out the time the registry itself took. 2000
    // ticks before and 1000 after, at 10000000 per second, give 300 microseconds.
    op->processingTime = TicksToMicroseconds(
        static_cast<LONGLONG>(op->processingTime) + (Now() - start), frequency);
    WriteEvent(op, PreClassOf(notifyClass));
  }
  FreeOperation(op);
}

// Build 2600: the create is reported from its post-notification alone.
void OldBuildCreate(PVOID info) {
  LONGLONG frequency = 0;
  const LONGLONG start = Now(&frequency);
  if (!TavsenSensorEventEnabled(kEventRegistryCreateKey)) return;
  const auto* post = static_cast<const k::REG_POST_CREATE_KEY_INFORMATION*>(info);
  ULONG options = 0, disposition = 0;
  const NTSTATUS read = ReadCreateParameters(&options, &disposition);
  // Most of the filtering needs no record, so opened or failed creates return before anything is
  // allocated.
  if (post->Status != STATUS_SUCCESS || !NT_SUCCESS(read) || disposition != kCreatedNewKey) {
    return;
  }
  ClassTraits traits;
  TraitsOf(k::RegNtPostCreateKey, &traits);
  TavsenRegistryOperation* op = AllocateOperation();
  if (!op) {
    k::InterlockedIncrement(&g_monitor.skipped);
    return;
  }
  // The create traits ask for neither a value name nor a key object, so this call only looks up
  // the caller and applies the filters.
  NTSTATUS status = InitOperation(op, k::RegNtPostCreateKey, info, traits);
  op->createOptions = options;
  op->arguments.create.CompleteName = post->CompleteName;
  if (NT_SUCCESS(status) && !(op->internalFlags & kOpNoEvent)) {
    // The key exists by now, so its name can be taken from the object in the notification.
    status = ResolveKeyName(op, post->Object);
    if (NT_SUCCESS(status)) {
      op->processingTime = TicksToMicroseconds(Now() - start, frequency);
      WriteEvent(op, k::RegNtPreCreateKeyEx);
    }
  }
  FreeOperation(op);
}

void EvictKey(PVOID info) {
  const auto* close = static_cast<const k::REG_KEY_HANDLE_CLOSE_INFORMATION*>(info);
  TavsenKcbContext* context = nullptr;
  if (!NT_SUCCESS(ReferenceKcbContext(close->Object, false, &context))) return;
  // Only the table's reference and ours: the key is closed, the entry goes.
  if (context->references <= 2) ReleaseTableReference(context);
  // Gives back the reference from the lookup. If the table's one was dropped just above and nobody
  // else holds the entry, this call frees it.
  ReleaseKcbContext(context);
}

// For records whose post-notification will not come because the callback has been removed in
// between.
void FreePendingOperations() {
  for (;;) {
    k::FltAcquirePushLockExclusive(&g_monitor.pendingLock);
    TavsenRegistryOperation* op = nullptr;
    if (!k::IsListEmpty(&g_monitor.pending)) {
      op = CONTAINING_RECORD(k::RemoveHeadList(&g_monitor.pending), TavsenRegistryOperation, links);
      k::InterlockedDecrement(&g_monitor.pendingCount);
    }
    // Records are taken out one at a time and freed outside the lock, as freeing may take
    // cacheLock and run several releases.
    k::FltReleasePushLock(&g_monitor.pendingLock);
    if (!op) return;
    FreeOperation(op);
  }
}

bool AnyRegistryEventEnabled() {
  // Relies on the registry event ids forming one unbroken range between these two constants. An id
  // outside it would not keep the callback registered.
  for (USHORT id = kEventRegistrySetValueKey; id <= kEventRegistryRenameKey; ++id) {
    if (TavsenSensorEventEnabled(id)) return true;
  }
  return false;
}

TavsenDiagProcess CurrentDiagProcess() {
  return TavsenDiagProcess{
      static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(k::PsGetCurrentProcessId())), nullptr};
}

// An enabled provider does not by itself register the callback: TavsenRegisterRegistryCallback
// still asks whether some registry event is on, and unregisters if none is.
void ProviderChanged(bool enabled) {
  TavsenUpdateRegistryCallback(!enabled);
}

}  // namespace

// The caller must hold registrationLock, because the cookie is tested and changed in several
// steps. TavsenUpdateRegistryCallback and the shutdown both do so.
NTSTATUS TavsenRegisterRegistryCallback(bool disable) {
  if (!(g_monitor.state.load() & kRegistryMonitorReady)) return STATUS_FLT_NOT_INITIALIZED;
  if (!disable && AnyRegistryEventEnabled()) {
    // A repeated enable is harmless: the status says so and the present registration stays.
    if (g_monitor.cookie.QuadPart != 0) return k::STATUS_ALREADY_REGISTERED;
    NTSTATUS status = k::CmRegisterCallback(TavsenRegistryCallback, nullptr, &g_monitor.cookie);
    if (!NT_SUCCESS(status)) {
      // Makes sure that a failed attempt leaves no cookie behind, since a nonzero one reads as
      // registered.
      g_monitor.cookie.QuadPart = 0;
      TavsenWriteRegistryCallbackFailedEvent(true, status, CurrentDiagProcess());
      return status;
    }
    k::InterlockedIncrement(&g_monitor.registrations);
    return status;
  }
  if (g_monitor.cookie.QuadPart == 0) return STATUS_SUCCESS;
  NTSTATUS status = k::CmUnRegisterCallback(g_monitor.cookie);
  // The cookie is kept on failure, so the callback still counts as registered and a later call can
  // try again.
  if (!NT_SUCCESS(status)) {
    TavsenWriteRegistryCallbackFailedEvent(false, status, CurrentDiagProcess());
    return status;
  }
  g_monitor.cookie.QuadPart = 0;
  // Runs once the callback is gone, so nothing refills the cache. Entries used by pending records
  // survive this and are freed by the next call, which drops the last references.
  FlushCache();
  FreePendingOperations();
  k::InterlockedIncrement(&g_monitor.unregistrations);
  return status;
}

NTSTATUS TavsenUpdateRegistryCallback(bool disable) {
  k::FltAcquirePushLockExclusive(&g_monitor.registrationLock);
  NTSTATUS status = TavsenRegisterRegistryCallback(disable);
  k::FltReleasePushLock(&g_monitor.registrationLock);
  return status;
}

bool TavsenRegistryCallbackRegistered() {
  return g_monitor.cookie.QuadPart != 0;
}

// Returns STATUS_SUCCESS on every path, so it observes operations and never blocks or changes one.
NTSTATUS TavsenRegistryCallback(PVOID, PVOID argument1, PVOID argument2) {
  const auto notifyClass = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(argument1));
  // Requests from kernel mode are only counted. This also ends the notifications caused by the
  // driver's own Zw calls, such as the ZwClose in QueryPreviousValue, before they could recurse.
  if (k::ExGetPreviousMode() == k::KernelMode) {
    k::InterlockedIncrement(&g_monitor.kernelCallers);
    return STATUS_SUCCESS;
  }
  if (!argument2 || !(g_monitor.state.load() & kRegistryMonitorReady)) return STATUS_SUCCESS;
  // CheckAadInRegistryCallback: a caller that has all APCs disabled is
  // counted for diagnostics; the operation is still observed.
  if ((TavsenParameterFlags() & kParameterCheckAadInRegistryCallback) &&
      TavsenAreAllApcsDisabled()) {
    k::InterlockedIncrement(&g_monitor.apcsDisabledCallers);
  }
  switch (notifyClass) {
    case k::RegNtPreDeleteKey:
    case k::RegNtPreSetValueKey:
    case k::RegNtPreDeleteValueKey:
    case k::RegNtPreRenameKey:
    case k::RegNtPreCreateKeyEx:
      PreOperation(notifyClass, argument2);
      break;
    case k::RegNtPostCreateKey:
      OldBuildCreate(argument2);
      break;
    case k::RegNtPreKeyHandleClose:
      EvictKey(argument2);
      break;
    case k::RegNtPostDeleteKey:
    case k::RegNtPostSetValueKey:
    case k::RegNtPostDeleteValueKey:
    case k::RegNtPostRenameKey:
    case k::RegNtPostCreateKeyEx:
      PostOperation(notifyClass, argument2);
      break;
    default:
      break;
  }
  return STATUS_SUCCESS;
}

// Sets a state bit after each stage, so the shutdown undoes only what was completed. A second call
// on an initialised monitor returns at once.
NTSTATUS TavsenInitializeRegistryMonitor() {
  if (g_monitor.state.load() & kRegistryMonitorInitialised) return STATUS_SUCCESS;
  const TavsenRegistryTableSizes sizes = TavsenClampRegistryTableSizes();
  g_monitor.comparisonSize = sizes.valueDataComparisonSize;
  g_monitor.bucketMask = sizes.bucketMask;
  k::FltInitializePushLock(&g_monitor.registrationLock);
  k::FltInitializePushLock(&g_monitor.cacheLock);
  k::FltInitializePushLock(&g_monitor.pendingLock);
  k::InitializeListHead(&g_monitor.pending);
  g_monitor.cookie.QuadPart = 0;
  g_monitor.entryCount = 0;
  g_monitor.pendingCount = 0;
  for (volatile LONG* counter :
       {&g_monitor.kernelCallers, &g_monitor.skipped, &g_monitor.filtered,
        &g_monitor.failedLookups, &g_monitor.cacheHits, &g_monitor.cacheMisses,
        &g_monitor.unchangedWrites, &g_monitor.registrations, &g_monitor.unregistrations,
        &g_monitor.apcsDisabledCallers}) {
    *counter = 0;
  }
  g_monitor.state = kRegistryMonitorInitialised;
  k::ExInitializePagedLookasideList(&g_monitor.operations, nullptr, nullptr, 0,
                                    sizeof(TavsenRegistryOperation), kTagRegistryOperation, 0);
  k::ExInitializePagedLookasideList(&g_monitor.entries, nullptr, nullptr, 0,
                                    sizeof(TavsenKcbContext), kTagKcbContext, 0);
  k::ExInitializePagedLookasideList(&g_monitor.names, nullptr, nullptr, 0, sizeof(TavsenKeyName),
                                    kTagKeyNameRecord, 0);
  g_monitor.state |= kRegistryMonitorOperationList | kRegistryMonitorEntryList |
                     kRegistryMonitorNameList;
  g_monitor.buckets = static_cast<k::LIST_ENTRY*>(TavsenAllocateTagged(
      sizeof(k::LIST_ENTRY) * (sizes.bucketMask + 1), k::PagedPool, kTagKcbBuckets));
  if (!g_monitor.buckets) {
    // Ready is not set yet, so the shutdown skips unregistering and just deletes the lookaside
    // lists.
    TavsenShutdownRegistryMonitor();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  for (ULONG i = 0; i <= sizes.bucketMask; ++i) k::InitializeListHead(&g_monitor.buckets[i]);
  // Set only when each bucket is a valid empty list, since the callback and the registration
  // function both rely on this bit.
  g_monitor.state |= kRegistryMonitorReady;
  // Installed before the first registration, so a provider change in between is not lost;
  // registrationLock keeps the two from overlapping.
  TavsenSetRegistryMonitorHook(ProviderChanged);
  NTSTATUS status = TavsenUpdateRegistryCallback(false);
  // A failed registration is reported by its diagnostic event; the monitor
  // stays ready for the next enable change.
  (void)status;
  return STATUS_SUCCESS;
}

void TavsenShutdownRegistryMonitor() {
  const ULONG state = g_monitor.state.load();
  if (!(state & kRegistryMonitorInitialised) || (state & kRegistryMonitorShutDown)) return;
  g_monitor.state |= kRegistryMonitorShuttingDown;
  // Removed first, so that provider changes stop asking for a registration while the monitor is
  // being taken down.
  TavsenSetRegistryMonitorHook(nullptr);
  k::FltAcquirePushLockExclusive(&g_monitor.registrationLock);
  if (g_monitor.state & kRegistryMonitorReady) TavsenRegisterRegistryCallback(true);
  // Cleared while the lock is held: an update that was waiting for it then gets
  // STATUS_FLT_NOT_INITIALIZED instead of registering again.
  g_monitor.state &= ~kRegistryMonitorReady;
  k::FltReleasePushLock(&g_monitor.registrationLock);
  // Follows the unregistration, whose flush still walks the buckets and returns entries, names and
  // records to the lookaside lists deleted below.
  TavsenFreeTagged(g_monitor.buckets, kTagKcbBuckets);
  g_monitor.buckets = nullptr;
  if (g_monitor.state & kRegistryMonitorOperationList) {
    k::ExDeletePagedLookasideList(&g_monitor.operations);
  }
  if (g_monitor.state & kRegistryMonitorEntryList) k::ExDeletePagedLookasideList(&g_monitor.entries);
  if (g_monitor.state & kRegistryMonitorNameList) k::ExDeletePagedLookasideList(&g_monitor.names);
  // Replaces all earlier bits, so a second shutdown returns at its first test.
  g_monitor.state = kRegistryMonitorShutDown;
}

ULONG TavsenRegistryMonitorState() {
  return g_monitor.state.load();
}

// Reads the counters one by one without a lock, so the values may come from slightly different
// moments. The last two are current amounts, the others running totals.
TavsenRegistryStatistics TavsenRegistryMonitorStatistics() {
  TavsenRegistryStatistics s{};
  s.kernelCallers = static_cast<ULONG>(g_monitor.kernelCallers);
  s.skipped = static_cast<ULONG>(g_monitor.skipped);
  s.filtered = static_cast<ULONG>(g_monitor.filtered);
  s.failedLookups = static_cast<ULONG>(g_monitor.failedLookups);
  s.cacheHits = static_cast<ULONG>(g_monitor.cacheHits);
  s.cacheMisses = static_cast<ULONG>(g_monitor.cacheMisses);
  s.unchangedWrites = static_cast<ULONG>(g_monitor.unchangedWrites);
  s.registrations = static_cast<ULONG>(g_monitor.registrations);
  s.unregistrations = static_cast<ULONG>(g_monitor.unregistrations);
  s.apcsDisabledCallers = static_cast<ULONG>(g_monitor.apcsDisabledCallers);
  s.cacheEntries = static_cast<ULONG>(g_monitor.entryCount);
  s.pendingOperations = static_cast<ULONG>(g_monitor.pendingCount);
  return s;
}

}  // namespace tavsen
