#include <cstring>

#include "tavsen/process/process_commands.h"

namespace tavsen {

namespace k = platform::kernel;

namespace {

// Command bits and the table state bits they stand for.
constexpr struct {
  ULONG command;
  ULONG state;
} kSwitches[] = {{0x1, kTableProcessSelfDefence}, {0x2, kTableThreadSelfDefence}};

NTSTATUS ValidateSetClear(ULONG set, ULONG clear, ULONG mask) {
  if (set == 0 && clear == 0) return STATUS_INVALID_PARAMETER;
  if (set & ~mask) return STATUS_INVALID_PARAMETER_1;
  if (clear & ~mask) return STATUS_INVALID_PARAMETER_2;
  if (set & clear) return STATUS_INVALID_PARAMETER_MIX;
  return STATUS_SUCCESS;
}

HANDLE IdHandle(ULONG id) {
  return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(id));
}

bool IsProtected(TavsenProcessEntry* entry) {
  return __atomic_load_n(&entry->StateFlags, __ATOMIC_SEQ_CST) & kEntryProtected;
}

// The entry of a protected process and its record with the record's
// protection rundown held; the caller ends with `Done`.
NTSTATUS OpenProtection(ULONG processId, TavsenProcessEntry** entry,
                        TavsenProcessControlRecord** record) {
  NTSTATUS status = TavsenLookupProcessEntryById(IdHandle(processId), entry);
  if (status < 0) return status;
  if (!IsProtected(*entry)) {
    status = STATUS_NOT_FOUND;
  } else {
    status = TavsenGetProcessControlRecord(*entry, false, record);
    if (status >= 0 && !k::ExAcquireRundownProtection(&(*record)->ProtectionRundown)) {
      TavsenPutProcessControlRecord(*entry);
      status = STATUS_FLT_DELETING_OBJECT;
    }
  }
  if (status < 0) {
    TavsenReleaseProcessEntry(*entry, 1);
    *entry = nullptr;
  }
  return status;
}

void Done(TavsenProcessEntry* entry, TavsenProcessControlRecord* record) {
  k::ExReleaseRundownProtection(&record->ProtectionRundown);
  TavsenPutProcessControlRecord(entry);
  TavsenReleaseProcessEntry(entry, 1);
}

void WriteProtection(const TavsenProcessEntry* entry, TavsenProcessControlRecord* record,
                     UCHAR* out) {
  k::FltAcquirePushLockShared(&record->ProtectionLock);
  ULONG values[4] = {static_cast<ULONG>(entry->ProcessId), record->DeniedProcessAccess,
                     record->DeniedThreadAccess, record->ProtectionFlags};
  k::FltReleasePushLock(&record->ProtectionLock);
  std::memcpy(out, values, sizeof values);
}

struct ProtectionList {
  UCHAR* output;
  ULONG outputLength;
  ULONG count;
  ULONG index;
  ULONG needed;
};

}  // namespace

NTSTATUS TavsenCmdSetSelfDefenceFlags(const void* payload, ULONG payloadLength, void*, ULONG,
                                      ULONG*) {
  ULONG in[2];
  NTSTATUS status = TavsenCopyCommandInput(payload, payloadLength, in, sizeof in);
  if (status < 0) return status;
  status = ValidateSetClear(in[0], in[1], 0x3);
  if (status < 0) return status;
  status = TavsenProcessTableAvailable();
  if (status < 0) return status;
  ULONG set = 0, clear = 0;
  for (const auto& row : kSwitches) {
    if (in[0] & row.command) set |= row.state;
    if (in[1] & row.command) clear |= row.state;
  }
  TavsenUpdateProcessTableState(set, clear);
  return STATUS_SUCCESS;
}

NTSTATUS TavsenCmdQuerySelfDefenceStatus(const void*, ULONG, void* output, ULONG outputLength,
                                         ULONG* returnedLength) {
  NTSTATUS status = TavsenCheckCommandOutput(output, outputLength, 4, returnedLength);
  if (status < 0) return status;
  status = TavsenProcessTableAvailable();
  if (status < 0) return status;
  ULONG state = TavsenProcessTableState();
  ULONG answer = 0;
  for (const auto& row : kSwitches) {
    if (state & row.state) answer |= row.command;
  }
  std::memcpy(output, &answer, 4);
  if (returnedLength) *returnedLength = 4;
  return STATUS_SUCCESS;
}

NTSTATUS TavsenCmdProtectProcess(const void* payload, ULONG payloadLength, void*, ULONG, ULONG*) {
  ULONG in[3];
  NTSTATUS status = TavsenCopyCommandInput(payload, payloadLength, in, sizeof in);
  if (status < 0) return status;
  if (in[0] == 0) return STATUS_INVALID_PARAMETER_1;
  if (in[1] >= 0x4000) return STATUS_INVALID_PARAMETER_2;
  if (in[2] >= 0x2000) return STATUS_INVALID_PARAMETER_3;
  TavsenProcessEntry* entry = nullptr;
  status = TavsenLookupProcessEntryById(IdHandle(in[0]), &entry);
  if (status < 0) return status;
  if (IsProtected(entry)) {
    TavsenReleaseProcessEntry(entry, 1);
    return STATUS_OBJECT_NAME_COLLISION;
  }
  TavsenProcessControlRecord* record = nullptr;
  status = TavsenGetProcessControlRecord(entry, true, &record);
  if (status >= 0) {
    k::FltAcquirePushLockExclusive(TavsenProtectionLock());
    if (IsProtected(entry)) {
      status = STATUS_OBJECT_NAME_COLLISION;
    } else {
      record->DeniedProcessAccess = in[1];
      record->DeniedThreadAccess = in[2];
      __atomic_add_fetch(TavsenProtectedCount(), 1, __ATOMIC_SEQ_CST);
      k::ExReInitializeRundownProtection(&record->ProtectionRundown);
      __atomic_or_fetch(&entry->StateFlags, kEntryProtected, __ATOMIC_SEQ_CST);
    }
    k::FltReleasePushLock(TavsenProtectionLock());
    TavsenPutProcessControlRecord(entry);
  }
  TavsenReleaseProcessEntry(entry, 1);
  return status;
}

NTSTATUS TavsenCmdUnprotectProcess(const void* payload, ULONG payloadLength, void*, ULONG, ULONG*) {
  ULONG processId = 0;
  NTSTATUS status = TavsenCopyCommandInput(payload, payloadLength, &processId, 4);
  if (status < 0) return status;
  if (processId == 0) return STATUS_INVALID_PARAMETER_1;
  TavsenProcessEntry* entry = nullptr;
  status = TavsenLookupProcessEntryById(IdHandle(processId), &entry);
  if (status < 0) return status;
  TavsenProcessControlRecord* record = nullptr;
  if (!IsProtected(entry)) {
    status = STATUS_NOT_FOUND;
  } else {
    status = TavsenGetProcessControlRecord(entry, false, &record);
  }
  if (status >= 0) {
    k::FltAcquirePushLockExclusive(TavsenProtectionLock());
    if (IsProtected(entry)) {
      TavsenEndProcessProtection(entry, record);
    } else {
      status = STATUS_NOT_FOUND;
    }
    k::FltReleasePushLock(TavsenProtectionLock());
    TavsenPutProcessControlRecord(entry);
  }
  TavsenReleaseProcessEntry(entry, 1);
  return status;
}

NTSTATUS TavsenCmdQueryProcessProtection(const void* payload, ULONG payloadLength, void* output,
                                         ULONG outputLength, ULONG* returnedLength) {
  ULONG processId = 0;
  NTSTATUS status = TavsenCopyCommandInput(payload, payloadLength, &processId, 4);
  if (status < 0) return status;
  status = TavsenCheckCommandOutput(output, outputLength, 16, returnedLength);
  if (status < 0) return status;
  if (processId == 0) return STATUS_INVALID_PARAMETER_1;
  TavsenProcessEntry* entry = nullptr;
  TavsenProcessControlRecord* record = nullptr;
  status = OpenProtection(processId, &entry, &record);
  if (status < 0) return status;
  WriteProtection(entry, record, static_cast<UCHAR*>(output));
  if (returnedLength) *returnedLength = 16;
  Done(entry, record);
  return STATUS_SUCCESS;
}

NTSTATUS TavsenCmdUnprotectAllProcesses(const void*, ULONG, void*, ULONG, ULONG*) {
  struct Run {
    ULONG ended;
    LONGLONG start;
  } run{0, 0};
  return TavsenEnumerateProcessEntries(
      [](ULONG, PVOID context) -> NTSTATUS {
        k::FltAcquirePushLockExclusive(TavsenProtectionLock());
        static_cast<Run*>(context)->start = k::KeQueryPerformanceCounter(nullptr).QuadPart;
        return STATUS_SUCCESS;
      },
      [](TavsenProcessEntry* entry, PVOID context) -> NTSTATUS {
        TavsenProcessControlRecord* record = nullptr;
        if (TavsenGetProcessControlRecord(entry, false, &record) >= 0) {
          if (IsProtected(entry)) {
            TavsenEndProcessProtection(entry, record);
            ++static_cast<Run*>(context)->ended;
          }
          TavsenPutProcessControlRecord(entry);
        }
        return STATUS_SUCCESS;
      },
      [](NTSTATUS status, PVOID context) -> NTSTATUS {
        auto* run = static_cast<Run*>(context);
        k::FltReleasePushLock(TavsenProtectionLock());
        TavsenTraceCommandRun(kTraceUnprotectAll, run->ended, run->start);
        if (status >= 0 && run->ended == 0) return STATUS_NO_MORE_ENTRIES;
        return status;
      },
      &run, kEntryProtected, kEnumAfterWhenEmpty);
}

NTSTATUS TavsenCmdEnumerateProtectedProcesses(const void*, ULONG, void* output, ULONG outputLength,
                                              ULONG* returnedLength) {
  ProtectionList list{static_cast<UCHAR*>(output), output ? outputLength : 0, 0, 0, 0};
  NTSTATUS status = TavsenEnumerateProcessEntries(
      [](ULONG, PVOID c) -> NTSTATUS {
        auto* l = static_cast<ProtectionList*>(c);
        k::FltAcquirePushLockShared(TavsenProtectionLock());
        l->count = static_cast<ULONG>(__atomic_load_n(TavsenProtectedCount(), __ATOMIC_SEQ_CST));
        l->needed = l->count ? 4 + 16 * l->count : 20;
        if (l->outputLength < 20) return STATUS_BUFFER_TOO_SMALL;
        if (l->outputLength < l->needed) return STATUS_BUFFER_OVERFLOW;
        if (l->count == 0) return STATUS_NO_MORE_ENTRIES;
        return STATUS_SUCCESS;
      },
      [](TavsenProcessEntry* entry, PVOID c) -> NTSTATUS {
        auto* l = static_cast<ProtectionList*>(c);
        TavsenProcessControlRecord* record = nullptr;
        if (l->index >= l->count) return STATUS_SUCCESS;
        if (TavsenGetProcessControlRecord(entry, false, &record) < 0) return STATUS_SUCCESS;
        WriteProtection(entry, record, l->output + 4 + 16 * l->index++);
        TavsenPutProcessControlRecord(entry);
        return STATUS_SUCCESS;
      },
      [](NTSTATUS status, PVOID c) -> NTSTATUS {
        auto* l = static_cast<ProtectionList*>(c);
        k::FltReleasePushLock(TavsenProtectionLock());
        if (status != STATUS_SUCCESS && status != STATUS_NO_MORE_ENTRIES &&
            status != STATUS_BUFFER_OVERFLOW) {
          return status;
        }
        std::memcpy(l->output, &l->count, 4);
        if (l->count == 0) {
          std::memset(l->output + 4, 0, 16);
          return STATUS_SUCCESS;
        }
        return status;
      },
      &list, kEntryProtected, kEnumAfterWhenEmpty);
  // An empty table never reaches `before`'s lock; answer as for no protection.
  if (status == STATUS_NO_MORE_ENTRIES && list.needed == 0) {
    list.needed = 20;
    if (list.outputLength < 20) {
      status = STATUS_BUFFER_TOO_SMALL;
    } else {
      std::memset(output, 0, 20);
      status = STATUS_SUCCESS;
    }
  }
  if ((status == STATUS_SUCCESS || status == STATUS_BUFFER_OVERFLOW ||
       status == STATUS_BUFFER_TOO_SMALL) &&
      returnedLength) {
    *returnedLength = list.needed;
  }
  return status;
}

NTSTATUS TavsenCmdUpdateProcessProtection(const void* payload, ULONG payloadLength, void*, ULONG,
                                          ULONG*) {
  ULONG in[3];
  NTSTATUS status = TavsenCopyCommandInput(payload, payloadLength, in, sizeof in);
  if (status < 0) return status;
  status = ValidateSetClear(in[1], in[2], 0x1);
  if (status < 0) return status;
  if (in[0] == 0) return STATUS_INVALID_PARAMETER_1;
  TavsenProcessEntry* entry = nullptr;
  TavsenProcessControlRecord* record = nullptr;
  status = OpenProtection(in[0], &entry, &record);
  if (status < 0) return status;
  k::FltAcquirePushLockExclusive(&record->ProtectionLock);
  record->ProtectionFlags = (record->ProtectionFlags | in[1]) & ~in[2];
  k::FltReleasePushLock(&record->ProtectionLock);
  Done(entry, record);
  return STATUS_SUCCESS;
}

NTSTATUS TavsenCmdExchangeProcessProtection(const void* payload, ULONG payloadLength, void* output,
                                            ULONG outputLength, ULONG* returnedLength) {
  ULONG in[3];
  NTSTATUS status = TavsenCopyCommandInput(payload, payloadLength, in, sizeof in);
  if (status < 0) return status;
  if (output) {
    status = TavsenCheckCommandOutput(output, outputLength, 8, returnedLength);
    if (status < 0) return status;
  }
  if (in[0] == 0) return STATUS_INVALID_PARAMETER_1;
  if (in[1] >= 0x4000) return STATUS_INVALID_PARAMETER_2;
  if (in[2] >= 0x2000) return STATUS_INVALID_PARAMETER_3;
  TavsenProcessEntry* entry = nullptr;
  TavsenProcessControlRecord* record = nullptr;
  status = OpenProtection(in[0], &entry, &record);
  if (status < 0) return status;
  k::FltAcquirePushLockExclusive(&record->ProtectionLock);
  ULONG previous[2] = {__atomic_exchange_n(&record->DeniedProcessAccess, in[1], __ATOMIC_SEQ_CST),
                       __atomic_exchange_n(&record->DeniedThreadAccess, in[2], __ATOMIC_SEQ_CST)};
  k::FltReleasePushLock(&record->ProtectionLock);
  Done(entry, record);
  if (output) {
    std::memcpy(output, previous, 8);
    if (returnedLength) *returnedLength = 8;
  }
  return STATUS_SUCCESS;
}

}  // namespace tavsen
