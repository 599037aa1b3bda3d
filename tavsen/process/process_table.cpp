#include "tavsen/process/process_table.h"

#include <cstring>
#include <new>

#include "platform/kernel/avl_table.h"
#include "platform/kernel/pool.h"
#include "tavsen/kernel/system_services.h"

namespace tavsen {

namespace k = platform::kernel;

namespace {

struct ProcessTable {
  k::RTL_AVL_TABLE avl{};
  // Cache-aware: lookups on different processors write no common line.
  k::EX_PUSH_LOCK_CACHE_AWARE lock;
  EX_PUSH_LOCK protectionLock;
  k::EX_RUNDOWN_REF_CACHE_AWARE tableRundown;
  EX_RUNDOWN_REF entryRundown;
  volatile ULONG state = 0;
  TavsenProcessEntry* systemEntry = nullptr;
  HANDLE systemProcessId = nullptr;
  volatile LONG protectedCount = 0;
};

ProcessTable g_table;

// The key an insertion hands the table: the first four fields of an entry.
struct EntryKey {
  ULONG Signature;
  ULONG Size;
  ULONG64 ProcessId;
  LONGLONG ProcessCreateTime;
};

k::RTL_GENERIC_COMPARE_RESULTS CompareEntries(k::RTL_AVL_TABLE*, PVOID first, PVOID second) {
  auto* a = static_cast<const EntryKey*>(first);
  auto* b = static_cast<const EntryKey*>(second);
  if (a->ProcessId != b->ProcessId) {
    return a->ProcessId < b->ProcessId ? k::GenericLessThan : k::GenericGreaterThan;
  }
  if (a->ProcessCreateTime != b->ProcessCreateTime) {
    return a->ProcessCreateTime < b->ProcessCreateTime ? k::GenericLessThan : k::GenericGreaterThan;
  }
  return k::GenericEqual;
}

// Every node holds a whole entry whatever the table asks for: insertion passes
// only the key and the entry is filled in place afterwards.
PVOID AllocateNode(k::RTL_AVL_TABLE*, k::CLONG) {
  return TavsenAllocateTagged(sizeof(k::RTL_BALANCED_LINKS) + sizeof(TavsenProcessEntry),
                              k::PagedPool, kTagProcessNode);
}

// Deleting an element leaves the node to its holders; the last release frees it.
void KeepNode(k::RTL_AVL_TABLE*, PVOID) {}

void* NodeOf(TavsenProcessEntry* entry) {
  return reinterpret_cast<char*>(entry) - sizeof(k::RTL_BALANCED_LINKS);
}

NTSTATUS AcquireTable() {
  ULONG state = __atomic_load_n(&g_table.state, __ATOMIC_SEQ_CST);
  if (!(state & kTableInitialised)) return STATUS_INVALID_DEVICE_STATE;
  if (state & kTableTeardownStarted) return STATUS_FLT_DELETING_OBJECT;
  if (!k::ExAcquireRundownProtectionCacheAware(&g_table.tableRundown)) {
    return STATUS_FLT_DELETING_OBJECT;
  }
  return STATUS_SUCCESS;
}

void ReleaseTable() {
  k::ExReleaseRundownProtectionCacheAware(&g_table.tableRundown);
}

void SetEntryState(TavsenProcessEntry* entry, ULONG bits) {
  __atomic_or_fetch(&entry->StateFlags, bits, __ATOMIC_SEQ_CST);
}

void ReleaseString(TavsenRefString*& string) {
  if (string) TavsenReleaseRefString(string);
  string = nullptr;
}

void ReleaseBuffer(TavsenCountedBuffer*& buffer) {
  if (buffer) TavsenReleaseAndFreeCountedBuffer(buffer, kTagProcessSha256);
  buffer = nullptr;
}

void FreeVersionStrings(TavsenVersionString* strings) {
  for (int i = 0; i < 6; ++i) {
    TavsenFreeTagged(strings[i].Buffer, kTagVersionStrings);
    strings[i] = {};
  }
}

void ReleaseControlRecord(TavsenProcessControlRecord* record);

void DestroyEntry(TavsenProcessEntry* entry) {
  SetEntryState(entry, kEntryDestroyed);
  if (entry->PathValue) TavsenFreeStringBlock(entry->PathValue, kTagPathValue);
  TavsenFreeTagged(entry->TokenPrivileges, kTagTokenData);
  TavsenFreeTagged(entry->TokenUser, kTagTokenData);
  FreeVersionStrings(entry->VersionStrings);
  ReleaseString(entry->ImageName);
  ReleaseString(entry->CommandLine);
  ReleaseString(entry->CurrentDirectory);
  ReleaseString(entry->ParentImageName);
  ReleaseString(entry->ParentCommandLine);
  ReleaseString(entry->GrandparentImageName);
  ReleaseString(entry->GrandparentCommandLine);
  ReleaseBuffer(entry->Sha256);
  ReleaseBuffer(entry->ParentSha256);
  ReleaseBuffer(entry->GrandparentSha256);
  // A record still attached (an entry that never went through removal, as
  // a failed insertion) is released with it.
  if (auto* record = __atomic_exchange_n(&entry->ControlRecord, nullptr, __ATOMIC_SEQ_CST)) {
    ReleaseControlRecord(record);
  }
  entry->~TavsenProcessEntry();
  TavsenFreeTagged(NodeOf(entry), kTagProcessNode);
  k::ExReleaseRundownProtection(&g_table.entryRundown);
}

NTSTATUS CopyRefString(const UNICODE_STRING& source, ULONG tag, TavsenRefString** out) {
  *out = nullptr;
  if (!source.Buffer) return STATUS_SUCCESS;
  return TavsenDuplicateRefString(&source, k::PagedPool, tag, out);
}

void ShareString(TavsenRefString* source, TavsenRefString** target) {
  if (source) TavsenReferenceRefString(source);
  *target = source;
}

void ShareBuffer(TavsenCountedBuffer* source, TavsenCountedBuffer** target) {
  if (source) TavsenReferenceCountedBuffer(source);
  *target = source;
}

// Looked up while the caller holds the table lock.
TavsenProcessEntry* FindLocked(ULONG64 processId, LONGLONG createTime) {
  EntryKey key{kProcessEntrySignature, kProcessEntrySize, processId, createTime};
  return static_cast<TavsenProcessEntry*>(k::RtlLookupElementGenericTableAvl(&g_table.avl, &key));
}

// The entry of a running process by id, under the held table lock.
TavsenProcessEntry* FindRunningLocked(ULONG64 processId) {
  if (processId == 0) return nullptr;
  if (processId == reinterpret_cast<ULONG64>(g_table.systemProcessId) && g_table.systemEntry) {
    return g_table.systemEntry;
  }
  PEPROCESS process = nullptr;
  if (k::PsLookupProcessByProcessId(reinterpret_cast<HANDLE>(processId), &process) < 0) {
    return nullptr;
  }
  LONGLONG createTime = k::PsGetProcessCreateTimeQuadPart(process);
  k::ObDereferenceObject(process);
  return FindLocked(processId, createTime);
}

NTSTATUS FillEntry(TavsenProcessEntry* entry, TavsenProcessStartRecord* record) {
  entry->ParentProcessId = record->ParentProcessId;
  entry->CreatingProcessId = record->CreatingProcessId;
  entry->ProcessUniqueId = record->ProcessUniqueId;
  entry->SectionBaseAddress = record->SectionBaseAddress;
  entry->ProcessFlags = record->ProcessFlags;
  if (record->TokenFlags & 0x20) entry->ProcessFlags |= 0x80000000ull;
  if (record->TokenFlags & (0x40 | 0x80)) entry->ProcessFlags |= 0x100000000ull;
  entry->CreationTime = record->CreationTime;
  entry->LastWriteTime = record->LastWriteTime;
  entry->ChangeTime = record->ChangeTime;
  entry->FileSize = record->FileSize;
  entry->FileAttributes = record->FileAttributes;
  entry->NumberOfLinks = record->NumberOfLinks;
  entry->NumberOfStreams = record->NumberOfStreams;
  entry->Usn = record->Usn;
  entry->LogonSessionId = record->LogonSessionId;
  entry->SessionId = record->SessionId;
  entry->LogonType = record->LogonType;
  entry->Characteristics = record->Characteristics;
  entry->DllCharacteristics = record->DllCharacteristics;
  entry->Subsystem = record->Subsystem;
  entry->ImageType = record->ImageType;
  entry->AccountFlags = record->AccountFlags;
  std::memcpy(entry->Md5, record->Md5, sizeof entry->Md5);
  entry->Md5Length = record->Md5Length;
  entry->FileVersion = record->FileVersion;
  entry->ProductVersion = record->ProductVersion;

  NTSTATUS status =
      CopyRefString(record->CommandLine, kTagProcessCommandLineCopy, &entry->CommandLine);
  if (status >= 0) {
    status =
        CopyRefString(record->CurrentDirectory, kTagProcessDirectoryCopy, &entry->CurrentDirectory);
  }
  if (status < 0) {
    record->FailurePoint = 74;
    return status;
  }
  status = CopyRefString(record->ImageName, kTagProcessImageNameCopy, &entry->ImageName);
  if (status < 0) {
    record->FailurePoint = 75;
    return status;
  }
  if (record->HasSha256) {
    status = TavsenCreateCountedBuffer(record->Sha256, 32, kTagProcessSha256, &entry->Sha256);
    if (status < 0) {
      record->FailurePoint = 76;
      return status;
    }
  }

  // Moved buffers: the entry owns them from here.
  entry->TokenPrivileges = record->TokenPrivileges;
  entry->TokenPrivilegesLength = record->TokenPrivilegesLength;
  entry->TokenUser = record->TokenUser;
  entry->PathValue = record->PathValue;
  record->TokenPrivileges = nullptr;
  record->TokenUser = nullptr;
  record->PathValue = nullptr;
  for (int i = 0; i < 6; ++i) {
    entry->VersionStrings[i] = record->VersionStrings[i];
    record->VersionStrings[i] = {};
  }

  if (TavsenProcessEntry* parent = FindRunningLocked(record->ParentProcessId)) {
    entry->ParentProcessUniqueId = parent->ProcessUniqueId;
    ShareString(parent->ImageName, &entry->ParentImageName);
    ShareString(parent->CommandLine, &entry->ParentCommandLine);
    ShareBuffer(parent->Sha256, &entry->ParentSha256);
    if (parent->ParentImageName) {
      entry->GrandparentProcessId = parent->ParentProcessId;
      entry->GrandparentProcessUniqueId = parent->ParentProcessUniqueId;
      ShareString(parent->ParentImageName, &entry->GrandparentImageName);
      ShareString(parent->ParentCommandLine, &entry->GrandparentCommandLine);
      ShareBuffer(parent->ParentSha256, &entry->GrandparentSha256);
    }
    __atomic_add_fetch(&parent->ChildCount, 1, __ATOMIC_SEQ_CST);
  }
  if (TavsenProcessEntry* creator = FindRunningLocked(record->CreatingProcessId)) {
    entry->CreatingProcessUniqueId = creator->ProcessUniqueId;
  }
  return STATUS_SUCCESS;
}

void ReleaseControlRecord(TavsenProcessControlRecord* record) {
  // A stopped requester never leaves processes suspended.
  while (!k::IsListEmpty(&record->SuspendList)) {
    auto* item =
        CONTAINING_RECORD(k::RemoveHeadList(&record->SuspendList), TavsenSuspendItem, Links);
    TavsenResumeProcess(item->Handle);  // a failure leaves nothing to undo
    TavsenDiscardSuspendItem(item);
  }
  if (__atomic_load_n(&record->Entry->StateFlags, __ATOMIC_SEQ_CST) & kEntryProtected) {
    TavsenEndProcessProtection(record->Entry, record);
  }
  k::FltDeletePushLock(&record->SuspendLock);
  k::FltDeletePushLock(&record->ProtectionLock);
  TavsenProcessEntry* entry = record->Entry;
  record->~TavsenProcessControlRecord();
  TavsenFreeTagged(record, kTagProcessControl);
  TavsenReleaseProcessEntry(entry, 1);
}

}  // namespace

// ---- Counted buffers ----

TavsenCountedBuffer* TavsenAllocateCountedBuffer(ULONG size, ULONG tag) {
  auto* buffer = static_cast<TavsenCountedBuffer*>(
      TavsenAllocateTagged(sizeof(TavsenCountedBuffer) + size, k::PagedPool, tag));
  if (!buffer) return nullptr;
  buffer->references = 1;
  buffer->size = size;
  return buffer;
}

NTSTATUS TavsenCreateCountedBuffer(const void* data, ULONG size, ULONG tag,
                                   TavsenCountedBuffer** out) {
  *out = TavsenAllocateCountedBuffer(size, tag);
  if (!*out) return STATUS_INSUFFICIENT_RESOURCES;
  if (size) std::memcpy((*out)->data(), data, size);
  return STATUS_SUCCESS;
}

void TavsenReferenceCountedBuffer(TavsenCountedBuffer* buffer) {
  ULONG value = __atomic_load_n(&buffer->references, __ATOMIC_SEQ_CST);
  do {
    if (value == 0)
      k::KeBugCheckEx(kBugCheckTavsen, 128, reinterpret_cast<ULONG_PTR>(buffer), 0, 0);
    if (value == 0xFFFFFFFFu) {
      k::KeBugCheckEx(kBugCheckTavsen, 129, reinterpret_cast<ULONG_PTR>(buffer), value, 0);
    }
  } while (!__atomic_compare_exchange_n(&buffer->references, &value, value + 1, false,
                                        __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST));
}

ULONG TavsenReleaseCountedBuffer(TavsenCountedBuffer* buffer) {
  ULONG value = __atomic_load_n(&buffer->references, __ATOMIC_SEQ_CST);
  do {
    if (value == 0)
      k::KeBugCheckEx(kBugCheckTavsen, 130, reinterpret_cast<ULONG_PTR>(buffer), 0, 0);
  } while (!__atomic_compare_exchange_n(&buffer->references, &value, value - 1, false,
                                        __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST));
  return value - 1;
}

void TavsenReleaseAndFreeCountedBuffer(TavsenCountedBuffer* buffer, ULONG tag) {
  if (TavsenReleaseCountedBuffer(buffer) == 0) TavsenFreeTagged(buffer, tag);
}

void TavsenFreeStartRecordBuffers(TavsenProcessStartRecord* record) {
  TavsenFreeTagged(record->TokenPrivileges, kTagTokenData);
  TavsenFreeTagged(record->TokenUser, kTagTokenData);
  if (record->PathValue) TavsenFreeStringBlock(record->PathValue, kTagPathValue);
  record->TokenPrivileges = nullptr;
  record->TokenUser = nullptr;
  record->PathValue = nullptr;
  FreeVersionStrings(record->VersionStrings);
}

void TavsenDiscardSuspendItem(TavsenSuspendItem* item) {
  if (item->Handle) k::ZwClose(item->Handle);
  if (item->Process) k::ObDereferenceObject(item->Process);
  TavsenFreeTagged(item, kTagSuspendItem);
}

// ---- Table ----

NTSTATUS TavsenInitializeProcessTable() {
  if (__atomic_load_n(&g_table.state, __ATOMIC_SEQ_CST) & kTableInitialised) {
    return STATUS_SUCCESS;
  }
  k::ExInitializeRundownProtectionCacheAware(&g_table.tableRundown,
                                             k::ExSizeOfRundownProtectionCacheAware());
  k::ExInitializeRundownProtection(&g_table.entryRundown);
  k::RtlInitializeGenericTableAvl(&g_table.avl, CompareEntries, AllocateNode, KeepNode, nullptr);
  k::ExInitializeCacheAwarePushLock(&g_table.lock);
  k::FltInitializePushLock(&g_table.protectionLock);
  g_table.systemEntry = nullptr;
  g_table.protectedCount = 0;
  g_table.systemProcessId =
      k::PsInitialSystemProcess ? k::PsGetProcessId(k::PsInitialSystemProcess) : nullptr;
  __atomic_store_n(&g_table.state, kTableInitialised, __ATOMIC_SEQ_CST);
  return STATUS_SUCCESS;
}

NTSTATUS TavsenProcessTableAvailable() {
  ULONG state = __atomic_load_n(&g_table.state, __ATOMIC_SEQ_CST);
  if (!(state & kTableInitialised)) return STATUS_INVALID_DEVICE_STATE;
  if (state & kTableTeardownStarted) return STATUS_FLT_DELETING_OBJECT;
  return STATUS_SUCCESS;
}

ULONG TavsenProcessTableState() {
  return __atomic_load_n(&g_table.state, __ATOMIC_SEQ_CST);
}

ULONG TavsenUpdateProcessTableState(ULONG set, ULONG clear) {
  return TavsenUpdateFlags32(&g_table.state, set, clear);
}

HANDLE TavsenSystemProcessId() {
  return g_table.systemProcessId;
}

EX_PUSH_LOCK* TavsenProtectionLock() {
  return &g_table.protectionLock;
}

volatile LONG* TavsenProtectedCount() {
  return &g_table.protectedCount;
}

void TavsenReferenceProcessEntry(TavsenProcessEntry* entry, ULONG count) {
  ULONG value = __atomic_load_n(&entry->References, __ATOMIC_SEQ_CST);
  do {
    if (value == 0) {
      k::KeBugCheckEx(kBugCheckTavsen, 64, reinterpret_cast<ULONG_PTR>(entry), count, 0);
    }
    if (value + count < value) {
      k::KeBugCheckEx(kBugCheckTavsen, 65, reinterpret_cast<ULONG_PTR>(entry), count, 0);
    }
  } while (!__atomic_compare_exchange_n(&entry->References, &value, value + count, false,
                                        __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST));
}

void TavsenReleaseProcessEntry(TavsenProcessEntry* entry, ULONG count) {
  ULONG value = __atomic_load_n(&entry->References, __ATOMIC_SEQ_CST);
  do {
    if (value < count) {
      k::KeBugCheckEx(kBugCheckTavsen, 66, reinterpret_cast<ULONG_PTR>(entry), count, 0);
    }
  } while (!__atomic_compare_exchange_n(&entry->References, &value, value - count, false,
                                        __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST));
  if (value == count) DestroyEntry(entry);
}

NTSTATUS TavsenLookupProcessEntry(PEPROCESS process, TavsenProcessEntry** entry) {
  *entry = nullptr;
  NTSTATUS status = AcquireTable();
  if (status < 0) return status;
  HANDLE id = k::PsGetProcessId(process);
  EX_PUSH_LOCK* slot = k::ExAcquireCacheAwarePushLockSharedEx(&g_table.lock, 0);
  TavsenProcessEntry* found = nullptr;
  if (id == g_table.systemProcessId && g_table.systemEntry) {
    found = g_table.systemEntry;
  } else {
    found = FindLocked(reinterpret_cast<ULONG64>(id), k::PsGetProcessCreateTimeQuadPart(process));
  }
  if (found) TavsenReferenceProcessEntry(found, 1);
  k::ExReleaseCacheAwarePushLockSharedEx(slot, 0);
  ReleaseTable();
  if (!found) return STATUS_NOT_FOUND;
  *entry = found;
  return STATUS_SUCCESS;
}

NTSTATUS TavsenLookupProcessEntryById(HANDLE processId, TavsenProcessEntry** entry) {
  *entry = nullptr;
  PEPROCESS process = nullptr;
  NTSTATUS status = k::PsLookupProcessByProcessId(processId, &process);
  if (status < 0) return status;
  status = TavsenLookupProcessEntry(process, entry);
  k::ObDereferenceObject(process);
  return status;
}

NTSTATUS TavsenInsertProcessEntry(TavsenProcessStartRecord* record, TavsenProcessEntry** out) {
  *out = nullptr;
  NTSTATUS status = AcquireTable();
  if (status < 0) {
    record->FailurePoint = 70;
    return status;
  }
  if (!k::ExAcquireRundownProtection(&g_table.entryRundown)) {
    record->FailurePoint = 71;
    ReleaseTable();
    return STATUS_FLT_DELETING_OBJECT;
  }
  EntryKey key{kProcessEntrySignature, kProcessEntrySize, record->ProcessId,
               record->ProcessCreateTime};
  k::ExAcquireCacheAwarePushLockExclusive(&g_table.lock);
  TavsenProcessEntry* entry = nullptr;
  bool entryRundownHeld = true;
  if (record->PreExisting && record->Process && k::PsGetProcessExitProcessCalled(record->Process)) {
    status = k::STATUS_PROCESS_IS_TERMINATING;
    record->FailurePoint = 77;
  } else {
    BOOLEAN isNew = k::FALSE;
    void* element = k::RtlInsertElementGenericTableAvl(&g_table.avl, &key, sizeof key, &isNew);
    if (!element) {
      status = STATUS_INSUFFICIENT_RESOURCES;
      record->FailurePoint = 72;
    } else if (!isNew) {
      entry = static_cast<TavsenProcessEntry*>(element);
    } else {
      // The table copied only the key; build the rest of the entry around it.
      entry = new (element) TavsenProcessEntry{};
      entry->Signature = key.Signature;
      entry->Size = key.Size;
      entry->ProcessId = key.ProcessId;
      entry->ProcessCreateTime = key.ProcessCreateTime;
      entry->References = 1;
      entry->StateFlags = kEntryInTable | kEntryVerdictPending |
                          (record->PreExisting ? kEntryPreExisting : 0) |
                          (record->ParentUntracked ? kEntryParentUntracked : 0);
      k::ExInitializeRundownProtection(&entry->ProtectionRundown);
      entryRundownHeld = false;  // the entry holds it now
      status = FillEntry(entry, record);
      if (status < 0) {
        k::RtlDeleteElementGenericTableAvl(&g_table.avl, &key);
        __atomic_and_fetch(&entry->StateFlags, ~kEntryInTable, __ATOMIC_SEQ_CST);
        TavsenReleaseProcessEntry(entry, 1);
        entry = nullptr;
      } else if (record->Process && record->Process == k::PsInitialSystemProcess) {
        TavsenReferenceProcessEntry(entry, 1);
        g_table.systemEntry = entry;
      }
    }
  }
  if (entryRundownHeld) k::ExReleaseRundownProtection(&g_table.entryRundown);
  if (entry) TavsenReferenceProcessEntry(entry, 1);
  k::ExReleaseCacheAwarePushLockExclusive(&g_table.lock);
  ReleaseTable();
  if (!entry) return status;
  *out = entry;
  return STATUS_SUCCESS;
}

namespace {

// Removal proper; the caller holds the table rundown, or is the tear-down.
NTSTATUS RemoveEntry(TavsenProcessEntry* entry) {
  ULONG before = __atomic_fetch_or(&entry->StateFlags, kEntryRemoving, __ATOMIC_SEQ_CST);
  if (before & kEntryRemoving) {
    TavsenReleaseProcessEntry(entry, 1);
    return STATUS_FLT_DELETING_OBJECT;
  }
  bool dropSystem = false;
  k::ExAcquireCacheAwarePushLockExclusive(&g_table.lock);
  k::RtlDeleteElementGenericTableAvl(&g_table.avl, entry);
  __atomic_and_fetch(&entry->StateFlags, ~kEntryInTable, __ATOMIC_SEQ_CST);
  if (g_table.systemEntry == entry) {
    g_table.systemEntry = nullptr;
    dropSystem = true;
  }
  k::ExReleaseCacheAwarePushLockExclusive(&g_table.lock);
  if (dropSystem) TavsenReleaseProcessEntry(entry, 1);

  SetEntryState(entry, kEntryWaitingControl);
  k::ExWaitForRundownProtectionRelease(&entry->ProtectionRundown);
  if (auto* record = __atomic_exchange_n(&entry->ControlRecord, nullptr, __ATOMIC_SEQ_CST)) {
    ReleaseControlRecord(record);
  }
  SetEntryState(entry, kEntryControlDetached);
  TavsenReleaseProcessEntry(entry, 2);
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS TavsenRemoveProcessEntry(TavsenProcessEntry* entry) {
  NTSTATUS status = AcquireTable();
  if (status < 0) {
    TavsenReleaseProcessEntry(entry, 1);
    return status;
  }
  status = RemoveEntry(entry);
  ReleaseTable();
  return status;
}

NTSTATUS TavsenEnumerateProcessEntries(TavsenEnumBefore before, TavsenEnumEach each,
                                       TavsenEnumAfter after, PVOID context, ULONG stateMask,
                                       ULONG options) {
  NTSTATUS status = AcquireTable();
  if (status < 0) return status;
  EX_PUSH_LOCK* slot = nullptr;
  if (options & kEnumExclusive) {
    k::ExAcquireCacheAwarePushLockExclusive(&g_table.lock);
  } else {
    slot = k::ExAcquireCacheAwarePushLockSharedEx(&g_table.lock, 0);
  }
  ULONG count = k::RtlNumberGenericTableElementsAvl(&g_table.avl);
  status = STATUS_SUCCESS;
  if (before) status = before(count, context);
  if (status == STATUS_SUCCESS && count == 0) status = STATUS_NO_MORE_ENTRIES;
  if (status == STATUS_SUCCESS) {
    PVOID restart = nullptr;
    for (auto* entry = static_cast<TavsenProcessEntry*>(
             k::RtlEnumerateGenericTableWithoutSplayingAvl(&g_table.avl, &restart));
         entry; entry = static_cast<TavsenProcessEntry*>(
                    k::RtlEnumerateGenericTableWithoutSplayingAvl(&g_table.avl, &restart))) {
      ULONG state = __atomic_load_n(&entry->StateFlags, __ATOMIC_SEQ_CST);
      bool passes = stateMask == 0 || ((options & kEnumAllBits) ? (state & stateMask) == stateMask
                                                                : (state & stateMask) != 0);
      if (!passes || !each) continue;
      status = each(entry, context);
      if (status < 0) break;
    }
  }
  if (after && (count != 0 || (options & kEnumAfterWhenEmpty))) status = after(status, context);
  if (slot) {
    k::ExReleaseCacheAwarePushLockSharedEx(slot, 0);
  } else {
    k::ExReleaseCacheAwarePushLockExclusive(&g_table.lock);
  }
  ReleaseTable();
  return status;
}

NTSTATUS TavsenGetProcessControlRecord(TavsenProcessEntry* entry, bool create,
                                       TavsenProcessControlRecord** out) {
  *out = nullptr;
  if (!k::ExAcquireRundownProtection(&entry->ProtectionRundown)) return STATUS_FLT_DELETING_OBJECT;
  TavsenProcessControlRecord* record = __atomic_load_n(&entry->ControlRecord, __ATOMIC_SEQ_CST);
  if (!record && create) {
    void* memory =
        TavsenAllocateTagged(sizeof(TavsenProcessControlRecord), k::PagedPool, kTagProcessControl);
    if (!memory) {
      k::ExReleaseRundownProtection(&entry->ProtectionRundown);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memset(memory, 0, sizeof(TavsenProcessControlRecord));
    auto* fresh = new (memory) TavsenProcessControlRecord{};
    fresh->Entry = entry;
    TavsenReferenceProcessEntry(entry, 1);
    k::FltInitializePushLock(&fresh->SuspendLock);
    k::InitializeListHead(&fresh->SuspendList);
    k::FltInitializePushLock(&fresh->ProtectionLock);
    // No protection is active until a protect command arms it.
    k::ExInitializeRundownProtection(&fresh->ProtectionRundown);
    k::ExWaitForRundownProtectionRelease(&fresh->ProtectionRundown);
    k::ExRundownCompleted(&fresh->ProtectionRundown);
    TavsenProcessControlRecord* expected = nullptr;
    if (__atomic_compare_exchange_n(&entry->ControlRecord, &expected, fresh, false,
                                    __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
      record = fresh;
    } else {
      ReleaseControlRecord(fresh);
      record = expected;
    }
  }
  if (!record) {
    k::ExReleaseRundownProtection(&entry->ProtectionRundown);
    return STATUS_NOT_FOUND;
  }
  *out = record;
  return STATUS_SUCCESS;
}

void TavsenPutProcessControlRecord(TavsenProcessEntry* entry) {
  k::ExReleaseRundownProtection(&entry->ProtectionRundown);
}

void TavsenEndProcessProtection(TavsenProcessEntry* entry, TavsenProcessControlRecord* record) {
  k::ExWaitForRundownProtectionRelease(&record->ProtectionRundown);
  __atomic_store_n(&record->ProtectionFlags, 0, __ATOMIC_SEQ_CST);
  __atomic_store_n(&record->DeniedProcessAccess, 0, __ATOMIC_SEQ_CST);
  __atomic_store_n(&record->DeniedThreadAccess, 0, __ATOMIC_SEQ_CST);
  k::ExRundownCompleted(&record->ProtectionRundown);
  __atomic_and_fetch(&entry->StateFlags, ~kEntryProtected, __ATOMIC_SEQ_CST);
  __atomic_sub_fetch(&g_table.protectedCount, 1, __ATOMIC_SEQ_CST);
}

NTSTATUS TavsenFixSystemProcessEntries(LONGLONG systemCreateTime) {
  struct Fix {
    LONGLONG time;
    ULONG64 systemId;
    bool computed;
    ULONG64 uniqueId;
  } fix{systemCreateTime, reinterpret_cast<ULONG64>(g_table.systemProcessId), false, 0};
  ULONG cookie = 0;
  if (k::PsInitialSystemProcess &&
      TavsenQueryProcessCookie(k::PsInitialSystemProcess, false, &cookie) >= 0) {
    fix.computed = true;
    fix.uniqueId =
        (1ull << 63) | (static_cast<ULONG64>(systemCreateTime & 0x7FFFFFFF) << 32) | cookie;
  }
  NTSTATUS status = TavsenEnumerateProcessEntries(
      nullptr,
      [](TavsenProcessEntry* entry, PVOID context) -> NTSTATUS {
        auto* f = static_cast<Fix*>(context);
        if (entry->ProcessId == f->systemId) {
          __atomic_store_n(&entry->ProcessCreateTime, f->time, __ATOMIC_SEQ_CST);
          if (f->computed) __atomic_store_n(&entry->ProcessUniqueId, f->uniqueId, __ATOMIC_SEQ_CST);
        } else if (entry->ParentProcessId == f->systemId && f->computed) {
          __atomic_store_n(&entry->ParentProcessUniqueId, f->uniqueId, __ATOMIC_SEQ_CST);
        }
        return STATUS_SUCCESS;
      },
      nullptr, &fix, 0, kEnumExclusive);
  TavsenUpdateProcessTableState(kTableSystemFixed, kTableSystemNeedsFix);
  return status == STATUS_NO_MORE_ENTRIES ? STATUS_SUCCESS : status;
}

void TavsenTeardownProcessTable() {
  ULONG state = __atomic_load_n(&g_table.state, __ATOMIC_SEQ_CST);
  if (!(state & kTableInitialised)) return;
  if (__atomic_fetch_or(&g_table.state, kTableTeardownStarted, __ATOMIC_SEQ_CST) &
      kTableTeardownStarted) {
    return;
  }
  k::ExWaitForRundownProtectionReleaseCacheAware(&g_table.tableRundown);
  k::KeEnterCriticalRegion();
  for (;;) {
    TavsenProcessEntry* next = nullptr;
    EX_PUSH_LOCK* slot = k::ExAcquireCacheAwarePushLockSharedEx(&g_table.lock, 0);
    PVOID restart = nullptr;
    for (auto* entry = static_cast<TavsenProcessEntry*>(
             k::RtlEnumerateGenericTableWithoutSplayingAvl(&g_table.avl, &restart));
         entry; entry = static_cast<TavsenProcessEntry*>(
                    k::RtlEnumerateGenericTableWithoutSplayingAvl(&g_table.avl, &restart))) {
      if (!(__atomic_load_n(&entry->StateFlags, __ATOMIC_SEQ_CST) & kEntryRemoving)) {
        next = entry;
        TavsenReferenceProcessEntry(next, 1);
        break;
      }
    }
    k::ExReleaseCacheAwarePushLockSharedEx(slot, 0);
    if (!next) break;
    RemoveEntry(next);
  }
  k::KeLeaveCriticalRegion();
  k::ExWaitForRundownProtectionRelease(&g_table.entryRundown);
  k::ExRundownCompletedCacheAware(&g_table.tableRundown);
  k::ExRundownCompleted(&g_table.entryRundown);
  k::FltDeletePushLock(&g_table.protectionLock);
  TavsenUpdateProcessTableState(kTableTornDown, kTableInitialised);
}

// ---- Unique ids ----

NTSTATUS TavsenQueryProcessCookie(PEPROCESS process, bool open, ULONG* cookie) {
  if (process == k::PsGetCurrentProcess()) {
    return k::ZwQueryInformationProcess(k::NtCurrentProcess(), k::ProcessCookie, cookie,
                                        sizeof *cookie, nullptr);
  }
  if (open) {
    HANDLE handle = nullptr;
    k::OBJECT_ATTRIBUTES attributes{};
    attributes.Length = sizeof attributes;
    attributes.Attributes = k::OBJ_KERNEL_HANDLE;
    k::CLIENT_ID cid{k::PsGetProcessId(process), nullptr};
    NTSTATUS status = k::ZwOpenProcess(&handle, 0, &attributes, &cid);
    if (status < 0) return status;
    status =
        k::ZwQueryInformationProcess(handle, k::ProcessCookie, cookie, sizeof *cookie, nullptr);
    k::ZwClose(handle);
    return status;
  }
  k::KAPC_STATE apc;
  k::KeStackAttachProcess(process, &apc);
  NTSTATUS status = k::ZwQueryInformationProcess(k::NtCurrentProcess(), k::ProcessCookie, cookie,
                                                 sizeof *cookie, nullptr);
  k::KeUnstackDetachProcess(&apc);
  return status;
}

NTSTATUS TavsenGetProcessUniqueIdNoOpen(PEPROCESS process, ULONG64* uniqueId) {
  ULONG cookie = 0;
  NTSTATUS status = TavsenQueryProcessCookie(process, false, &cookie);
  if (status < 0) return status;
  LONGLONG createTime = k::PsGetProcessCreateTimeQuadPart(process);
  *uniqueId = (1ull << 63) | (static_cast<ULONG64>(createTime & 0x7FFFFFFF) << 32) | cookie;
  return STATUS_SUCCESS;
}

NTSTATUS TavsenQueryProcessUniqueId(PEPROCESS process, ULONG64* uniqueId) {
  // Every caller in the driver asks without opening the process: an exiting
  // process can no longer be opened by id, and the id must still be found.
  return TavsenGetProcessUniqueIdNoOpen(process, uniqueId);
}

}  // namespace tavsen
