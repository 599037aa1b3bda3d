#include "tavsen/process/process_commands.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/kernel/pool.h"
#include "tavsen/events/diagnostic_events.h"
#include "tavsen/kernel/system_services.h"
#include "tavsen/process/process_info.h"

namespace tavsen {

namespace k = platform::kernel;

namespace {

HANDLE ToHandle(ULONG64 id) {
  return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(id));
}

bool IsSystemId(ULONG64 id) {
  return ToHandle(id) == TavsenSystemProcessId();
}

template <class T>
void Put(void* output, ULONG offset, T value) {
  std::memcpy(static_cast<UCHAR*>(output) + offset, &value, sizeof value);
}

NTSTATUS OpenProcess(ULONG64 id, ACCESS_MASK access, HANDLE* handle) {
  k::OBJECT_ATTRIBUTES attributes{};
  attributes.Attributes = k::OBJ_KERNEL_HANDLE;
  k::CLIENT_ID cid{ToHandle(id), nullptr};
  return k::ZwOpenProcess(handle, access, &attributes, &cid);
}

// ---- Command 23 records ----

void WriteKey(const TavsenProcessEntry* e, void* out) {
  Put<ULONG>(out, 0, static_cast<ULONG>(e->ProcessId));
  Put<LONGLONG>(out, 8, e->ProcessCreateTime);
  Put<ULONG64>(out, 16, e->ProcessUniqueId);
}

// The image and logon fields shared by the two records, from `at`.
void WriteImageFields(const TavsenProcessEntry* e, void* out, ULONG at) {
  Put<ULONG64>(out, at + 0, e->CreationTime);
  Put<ULONG64>(out, at + 8, e->LastWriteTime);
  Put<ULONG64>(out, at + 16, e->ChangeTime);
  Put<ULONG64>(out, at + 24, e->FileSize);
  Put<ULONG>(out, at + 32, e->FileAttributes);
  Put<ULONG>(out, at + 36, e->NumberOfLinks);
  Put<ULONG>(out, at + 40, e->NumberOfStreams);
  Put<ULONG64>(out, at + 48, e->Usn);
  Put<ULONG64>(out, at + 56, e->LogonSessionId);
  Put<ULONG>(out, at + 64, 0);
  Put<ULONG>(out, at + 68, e->SessionId);
  Put<ULONG>(out, at + 72, e->LogonType);
  Put<ULONG>(out, at + 76, 0);
  Put<USHORT>(out, at + 80, 0);
  Put<UCHAR>(out, at + 82, 0);
  Put<USHORT>(out, at + 84, e->Characteristics);
  Put<USHORT>(out, at + 86, e->DllCharacteristics);
  Put<USHORT>(out, at + 88, e->Subsystem);
}

// The ids that open both process records.
void WriteIds(const TavsenProcessEntry* e, void* out) {
  Put<ULONG>(out, 0, static_cast<ULONG>(e->ProcessId));
  Put<ULONG>(out, 4, static_cast<ULONG>(e->ParentProcessId));
  Put<ULONG>(out, 8, static_cast<ULONG>(e->GrandparentProcessId));
  Put<ULONG>(out, 12, static_cast<ULONG>(e->CreatingProcessId));
  Put<ULONG64>(out, 16, e->ProcessUniqueId);
  Put<ULONG64>(out, 24, e->ParentProcessUniqueId);
  Put<ULONG64>(out, 32, e->GrandparentProcessUniqueId);
}

void WriteRecord(const TavsenProcessEntry* e, void* out) {
  WriteIds(e, out);
  Put<LONGLONG>(out, 40, e->ProcessCreateTime);
  Put<ULONG64>(out, 48, e->SectionBaseAddress);
  Put<ULONG>(out, 56, static_cast<ULONG>(e->ProcessFlags));
  WriteImageFields(e, out, 64);
  Put<ULONG64>(out, 160, e->FileVersion);
  Put<ULONG64>(out, 168, e->ProductVersion);
}

void WriteExtendedRecord(const TavsenProcessEntry* e, void* out) {
  WriteIds(e, out);
  Put<ULONG64>(out, 40, e->CreatingProcessUniqueId);
  Put<LONGLONG>(out, 48, e->ProcessCreateTime);
  Put<ULONG64>(out, 56, e->SectionBaseAddress);
  Put<ULONG64>(out, 64, e->ProcessFlags);
  Put<ULONG64>(out, 72, e->FilterFlags);
  WriteImageFields(e, out, 80);
  Put<ULONG>(out, 172, e->ImageType);
  Put<ULONG64>(out, 176, e->AccountFlags);
  Put<ULONG64>(out, 184, e->FileVersion);
  Put<ULONG64>(out, 192, e->ProductVersion);
}

struct Item {
  const void* data;
  ULONG length;
};

Item StringItem(const TavsenRefString* s) {
  return s ? Item{s->string.Buffer, s->string.Length} : Item{nullptr, 0};
}

Item BufferItem(const TavsenCountedBuffer* b) {
  return b ? Item{b->data(), b->size} : Item{nullptr, 0};
}

ULONG SidLength(const UCHAR* sid) {
  return 8 + 4u * sid[1];
}

NTSTATUS WriteStringsRecord(const TavsenProcessEntry* e, bool extended, void* output,
                            ULONG outputLength, ULONG* returnedLength) {
  const ULONG fixed = extended ? 352 : 328;
  const ULONG record = extended ? 200 : 176;
  Item items[19] = {};
  items[0] = {e->TokenPrivileges, e->TokenPrivileges ? e->TokenPrivilegesLength : 0};
  if (e->TokenUser) {
    const UCHAR* sid = *static_cast<UCHAR* const*>(e->TokenUser);
    if (sid) items[1] = {sid, SidLength(sid)};
  }
  items[2] = StringItem(e->ImageName);
  items[3] = StringItem(e->CommandLine);
  items[4] = StringItem(e->CurrentDirectory);
  items[5] = StringItem(e->ParentImageName);
  items[6] = StringItem(e->ParentCommandLine);
  items[7] = StringItem(e->GrandparentImageName);
  items[8] = StringItem(e->GrandparentCommandLine);
  items[9] = BufferItem(e->Sha256);
  items[10] = e->Sha256 || e->Md5Length ? Item{e->Md5, e->Md5Length} : Item{nullptr, 0};
  items[11] = BufferItem(e->ParentSha256);
  items[12] = BufferItem(e->GrandparentSha256);
  for (int i = 0; i < 6; ++i) {
    items[13 + i] = {e->VersionStrings[i].Buffer,
                     e->VersionStrings[i].Buffer ? e->VersionStrings[i].Length : 0u};
  }
  ULONG total = fixed;
  for (const Item& item : items) {
    if (__builtin_add_overflow(total, item.length, &total)) return STATUS_INTEGER_OVERFLOW;
  }
  NTSTATUS status = TavsenCheckCommandOutput(output, outputLength, total, returnedLength);
  if (status < 0) return status;
  if (extended) {
    WriteExtendedRecord(e, output);
  } else {
    WriteRecord(e, output);
  }
  ULONG offset = fixed;
  for (int i = 0; i < 19; ++i) {
    ULONG at = record + 8 * i;
    if (!items[i].data || items[i].length == 0) {
      Put<ULONG>(output, at, 0);
      Put<ULONG>(output, at + 4, 0);
      continue;
    }
    Put<ULONG>(output, at, items[i].length);
    Put<ULONG>(output, at + 4, offset);
    std::memcpy(static_cast<UCHAR*>(output) + offset, items[i].data, items[i].length);
    offset += items[i].length;
  }
  *returnedLength = offset;
  return STATUS_SUCCESS;
}

// ---- Command 26 ----

struct ListContext {
  void* output;
  ULONG outputLength;
  ULONG count;
  ULONG index;
  ULONG needed;
  LONGLONG start;
};

// The last run of each traced command: entries in the high half, elapsed
// microseconds in the low half, so a reader never sees halves of two runs.
volatile ULONG64 g_listTrace = 0;
volatile ULONG64 g_unprotectAllTrace = 0;

volatile ULONG64* TraceSlot(ULONG command) {
  if (command == kTraceProcessList) return &g_listTrace;
  if (command == kTraceUnprotectAll) return &g_unprotectAllTrace;
  return nullptr;
}

int CompareByCreateTime(const void* a, const void* b) {
  LONGLONG ta, tb;
  std::memcpy(&ta, static_cast<const UCHAR*>(a) + 8, 8);
  std::memcpy(&tb, static_cast<const UCHAR*>(b) + 8, 8);
  return ta < tb ? -1 : ta > tb ? 1 : 0;
}

}  // namespace

TavsenCommandTrace TavsenLastCommandTrace(ULONG command) {
  volatile ULONG64* slot = TraceSlot(command);
  const ULONG64 value = slot ? __atomic_load_n(slot, __ATOMIC_SEQ_CST) : 0;
  return {static_cast<ULONG>(value >> 32), static_cast<ULONG>(value)};
}

void TavsenTraceCommandRun(ULONG command, ULONG entries, LONGLONG start) {
  volatile ULONG64* slot = TraceSlot(command);
  if (!slot) return;
  k::LARGE_INTEGER frequency;
  const LONGLONG end = k::KeQueryPerformanceCounter(&frequency).QuadPart;
  const LONGLONG ticks = end > start ? end - start : 0;
  const ULONG64 micros =
      frequency.QuadPart > 0 ? static_cast<ULONG64>(ticks) * 1'000'000 / frequency.QuadPart : 0;
  const ULONG elapsed = micros > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(micros);
  __atomic_store_n(slot, (static_cast<ULONG64>(entries) << 32) | elapsed, __ATOMIC_SEQ_CST);
}

NTSTATUS TavsenCopyCommandInput(const void* payload, ULONG payloadLength, void* destination,
                                ULONG required) {
  if (!payload) return STATUS_INVALID_USER_BUFFER;
  if (payloadLength < required) return STATUS_INFO_LENGTH_MISMATCH;
  std::memcpy(destination, payload, required);
  return STATUS_SUCCESS;
}

NTSTATUS TavsenCheckCommandOutputAligned(void* output, ULONG outputLength, ULONG required,
                                         ULONG alignment, ULONG* returnedLength) {
  if (!output || outputLength < required) {
    if (returnedLength) *returnedLength = required;
    return STATUS_BUFFER_TOO_SMALL;
  }
  if (alignment > 1 && (reinterpret_cast<ULONG_PTR>(output) & (alignment - 1))) {
    return STATUS_DATATYPE_MISALIGNMENT;
  }
  return STATUS_SUCCESS;
}

NTSTATUS TavsenCheckCommandOutput(void* output, ULONG outputLength, ULONG required,
                                  ULONG* returnedLength) {
  return TavsenCheckCommandOutputAligned(output, outputLength, required, 4, returnedLength);
}

NTSTATUS TavsenCmdQueryProcessVirtualMemory(const void* payload, ULONG payloadLength, void* output,
                                            ULONG outputLength, ULONG* returnedLength) {
  struct {
    ULONG64 processId;
    ULONG64 address;
    ULONG infoClass;
    ULONG unused;
  } in;
  NTSTATUS status = TavsenCopyCommandInput(payload, payloadLength, &in, sizeof in);
  if (status < 0) return status;
  if (in.processId == 0 || IsSystemId(in.processId)) return k::STATUS_INVALID_CID;
  if (in.infoClass == 0) {
    status = TavsenCheckCommandOutput(output, outputLength, 48, returnedLength);
    if (status < 0) return status;
  } else if (in.infoClass != 2) {
    return STATUS_INVALID_INFO_CLASS;
  }
  HANDLE handle = nullptr;
  status = OpenProcess(in.processId, k::PROCESS_QUERY_INFORMATION, &handle);
  if (status < 0) return status;
  if (in.infoClass == 0) {
    k::MEMORY_BASIC_INFORMATION basic{};
    status = TavsenQueryVirtualMemory(handle, reinterpret_cast<PVOID>(in.address),
                                      k::MemoryBasicInformation, &basic, sizeof basic, nullptr);
    if (status >= 0) {
      Put<ULONG64>(output, 0, reinterpret_cast<ULONG64>(basic.BaseAddress));
      Put<ULONG64>(output, 8, reinterpret_cast<ULONG64>(basic.AllocationBase));
      Put<ULONG>(output, 16, basic.AllocationProtect);
      Put<ULONG64>(output, 24, basic.RegionSize);
      Put<ULONG>(output, 32, basic.State);
      Put<ULONG>(output, 36, basic.Protect);
      Put<ULONG>(output, 40, basic.Type);
      if (returnedLength) *returnedLength = 48;
    }
  } else {
    // The mapped file name: grow the buffer while the query asks for more.
    ULONG size = 512;
    void* buffer = nullptr;
    for (;;) {
      buffer = TavsenAllocateTagged(size, k::PagedPool, kTagMappedName);
      if (!buffer) {
        status = STATUS_INSUFFICIENT_RESOURCES;
        break;
      }
      status = TavsenQueryVirtualMemory(handle, reinterpret_cast<PVOID>(in.address),
                                        k::MemoryMappedFilenameInformation, buffer, size, nullptr);
      if (status != STATUS_BUFFER_OVERFLOW && status != STATUS_BUFFER_TOO_SMALL &&
          status != STATUS_INFO_LENGTH_MISMATCH) {
        break;
      }
      TavsenFreeTagged(buffer, kTagMappedName);
      buffer = nullptr;
      size *= 2;
    }
    if (status >= 0) {
      auto* name = static_cast<UNICODE_STRING*>(buffer);
      ULONG needed = name->Length + 2u;
      status = TavsenCheckCommandOutputAligned(output, outputLength, needed, 2, returnedLength);
      if (status >= 0) {
        std::memcpy(output, name->Buffer, name->Length);
        Put<char16_t>(output, name->Length, u'\0');
        if (returnedLength) *returnedLength = needed;
      }
    }
    TavsenFreeTagged(buffer, kTagMappedName);
  }
  k::ZwClose(handle);
  return status;
}

NTSTATUS TavsenCmdReadProcessMemory(const void* payload, ULONG payloadLength, void* output,
                                    ULONG outputLength, ULONG* returnedLength) {
  struct {
    ULONG64 processId;
    ULONG64 address;
    ULONG length;
    ULONG unused;
  } in;
  NTSTATUS status = TavsenCopyCommandInput(payload, payloadLength, &in, sizeof in);
  if (status < 0) return status;
  if (in.processId == 0 || IsSystemId(in.processId)) return k::STATUS_INVALID_CID;
  status = TavsenCheckCommandOutput(output, outputLength, in.length, returnedLength);
  if (status < 0) return status;
  PEPROCESS process = nullptr;
  status = k::PsLookupProcessByProcessId(ToHandle(in.processId), &process);
  if (status < 0) return status;
  if (k::PsIsProcessTerminating(process) || k::PsGetProcessExitProcessCalled(process)) {
    k::ObDereferenceObject(process);
    return k::STATUS_PROCESS_IS_TERMINATING;
  }
  // No locked mapping of the caller's buffer here: the copy goes through a
  // pool buffer while attached and reaches the caller after the detach.
  auto* bounce = static_cast<UCHAR*>(
      TavsenAllocateTagged(in.length ? in.length : 1, k::PagedPool, kTagPageBuffer));
  if (!bounce) {
    k::ObDereferenceObject(process);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  ULONG read = 0;
  k::KAPC_STATE apc;
  k::KeStackAttachProcess(process, &apc);
  const void* source = reinterpret_cast<const void*>(in.address);
  // The probe vets the start of the range as the system's probe vets the
  // address range; pages missing further on are found by the copy.
  status = k::KsimProbeForRead(source, in.length ? 1 : 0, 1);
  if (status >= 0) {
    status = k::KsimReadUserMemory(bounce, source, in.length);
    if (status >= 0) {
      read = in.length;
    } else {
      // Keep what can be read up to the first fault.
      NTSTATUS fault = status;
      while (read < in.length &&
             k::KsimReadUserMemory(bounce + read, static_cast<const UCHAR*>(source) + read, 1) >=
                 0) {
        ++read;
      }
      status = read ? STATUS_SUCCESS : fault;
    }
  }
  k::KeUnstackDetachProcess(&apc);
  if (status >= 0) {
    std::memcpy(output, bounce, read);
    if (returnedLength) *returnedLength = read;
  }
  TavsenFreeTagged(bounce, kTagPageBuffer);
  k::ObDereferenceObject(process);
  return status;
}

NTSTATUS TavsenCmdSetTrustedProcess(const void* payload, ULONG payloadLength, void*, ULONG,
                                    ULONG*) {
  struct {
    ULONG processId;
    ULONG value;
  } in;
  NTSTATUS status = TavsenCopyCommandInput(payload, payloadLength, &in, sizeof in);
  if (status < 0) return status;
  if (in.processId == 0) return STATUS_INVALID_PARAMETER_1;
  if (in.value != 1 && in.value != 2 && in.value != 4 && in.value != 5) {
    return STATUS_INVALID_PARAMETER_2;
  }
  TavsenProcessEntry* entry = nullptr;
  status = TavsenLookupProcessEntryById(ToHandle(in.processId), &entry);
  if (status < 0) return status;
  if (in.value == 1) {
    __atomic_or_fetch(&entry->StateFlags, kEntryTrusted, __ATOMIC_SEQ_CST);
  } else if (in.value == 5) {
    __atomic_or_fetch(&entry->StateFlags, kEntryTrusted | kEntryTrustedChildren, __ATOMIC_SEQ_CST);
  } else {
    __atomic_and_fetch(&entry->StateFlags, ~(kEntryTrusted | kEntryTrustedChildren),
                       __ATOMIC_SEQ_CST);
  }
  TavsenReleaseProcessEntry(entry, 1);
  return STATUS_SUCCESS;
}

NTSTATUS TavsenCmdQueryProcessInformation(const void* payload, ULONG payloadLength, void* output,
                                          ULONG outputLength, ULONG* returnedLength) {
  struct {
    ULONG processId;
    ULONG unused;
    ULONG infoClass;
  } in;
  NTSTATUS status = TavsenCopyCommandInput(payload, payloadLength, &in, sizeof in);
  if (status < 0) return status;
  if (in.processId == 0) return k::STATUS_INVALID_CID;
  if (in.infoClass > 8) return STATUS_INVALID_INFO_CLASS;
  static constexpr ULONG kFixed[9] = {176, 0, 24, 56, 80, 200, 0, 0, 4};
  if (kFixed[in.infoClass]) {
    status = TavsenCheckCommandOutput(output, outputLength, kFixed[in.infoClass], returnedLength);
    if (status < 0) return status;
  }
  TavsenProcessEntry* e = nullptr;
  status = TavsenLookupProcessEntryById(ToHandle(in.processId), &e);
  if (status < 0) return status;
  ULONG written = kFixed[in.infoClass];
  switch (in.infoClass) {
    case 0:
      WriteRecord(e, output);
      break;
    case 5:
      WriteExtendedRecord(e, output);
      break;
    case 1:
    case 6:
      status = WriteStringsRecord(e, in.infoClass == 6, output, outputLength, &written);
      break;
    case 2:
      WriteKey(e, output);
      break;
    case 3:
      WriteKey(e, output);
      Put<ULONG>(output, 24, static_cast<ULONG>(e->ParentProcessId));
      Put<ULONG>(output, 28, static_cast<ULONG>(e->GrandparentProcessId));
      Put<ULONG>(output, 32, static_cast<ULONG>(e->CreatingProcessId));
      Put<ULONG64>(output, 40, e->ParentProcessUniqueId);
      Put<ULONG64>(output, 48, e->GrandparentProcessUniqueId);
      break;
    case 4:
      if (e->ProcessFlags & 0x2) {
        WriteKey(e, output);
        std::memset(static_cast<UCHAR*>(output) + 24, 0, 52);
      } else if (e->Md5Length != 16 || !e->Sha256 || e->Sha256->size != 32) {
        status = STATUS_INFO_LENGTH_MISMATCH;
      } else {
        WriteKey(e, output);
        Put<ULONG>(output, 24, 1);
        std::memcpy(static_cast<UCHAR*>(output) + 28, e->Md5, 16);
        std::memcpy(static_cast<UCHAR*>(output) + 44, e->Sha256->data(), 32);
      }
      break;
    case 7:
      if (!e->PathValue || e->PathValue->Length == 0) {
        status = k::STATUS_VARIABLE_NOT_FOUND;
        break;
      }
      written = e->PathValue->Length + 4u;
      status = TavsenCheckCommandOutput(output, outputLength, written, returnedLength);
      if (status < 0) break;
      Put<ULONG>(output, 0, e->PathValue->Length);
      std::memcpy(static_cast<UCHAR*>(output) + 4, e->PathValue->Buffer, e->PathValue->Length);
      break;
    case 8:
      Put<ULONG>(output, 0, __atomic_load_n(&e->ChildCount, __ATOMIC_SEQ_CST));
      break;
  }
  if ((status >= 0 || status == STATUS_BUFFER_TOO_SMALL) && returnedLength) {
    *returnedLength = written;
  }
  TavsenReleaseProcessEntry(e, 1);
  return status;
}

NTSTATUS TavsenCmdSetProcessFlags(const void* payload, ULONG payloadLength, void*, ULONG, ULONG*) {
  struct {
    ULONG64 processId;
    ULONG64 flags;
  } in;
  NTSTATUS status = TavsenCopyCommandInput(payload, payloadLength, &in, sizeof in);
  if (status < 0) return status;
  if (in.processId == 0 || in.processId == ~0ull) return STATUS_INVALID_PARAMETER_1;
  if (in.flags & 0xFFFFFFFF0000FFF8ull) return STATUS_INVALID_PARAMETER_2;
  TavsenProcessEntry* entry = nullptr;
  status = TavsenLookupProcessEntryById(ToHandle(in.processId), &entry);
  if (status < 0) return status;
  __atomic_exchange_n(&entry->FilterFlags, in.flags, __ATOMIC_SEQ_CST);
  TavsenReleaseProcessEntry(entry, 1);
  return STATUS_SUCCESS;
}

NTSTATUS TavsenCmdQueryProcessFlags(const void* payload, ULONG payloadLength, void* output,
                                    ULONG outputLength, ULONG* returnedLength) {
  NTSTATUS status = TavsenCheckCommandOutput(output, outputLength, 8, returnedLength);
  if (status < 0) return status;
  ULONG processId = 0;
  status = TavsenCopyCommandInput(payload, payloadLength, &processId, sizeof processId);
  if (status < 0) return status;
  if (processId == 0) return STATUS_INVALID_PARAMETER_1;
  TavsenProcessEntry* entry = nullptr;
  status = TavsenLookupProcessEntryById(ToHandle(processId), &entry);
  if (status < 0) return status;
  Put<ULONG64>(output, 0, __atomic_load_n(&entry->FilterFlags, __ATOMIC_SEQ_CST));
  if (returnedLength) *returnedLength = 8;
  TavsenReleaseProcessEntry(entry, 1);
  return STATUS_SUCCESS;
}

NTSTATUS TavsenCmdQueryProcessList(const void*, ULONG, void* output, ULONG outputLength,
                                   ULONG* returnedLength) {
  ListContext context{output, output ? outputLength : 0, 0, 0, 0, 0};
  NTSTATUS status = TavsenEnumerateProcessEntries(
      [](ULONG count, PVOID c) -> NTSTATUS {
        auto* list = static_cast<ListContext*>(c);
        list->start = k::KeQueryPerformanceCounter(nullptr).QuadPart;
        list->count = count;
        list->needed = count ? count * 24 + 8 : 32;
        if (list->outputLength < 32) return STATUS_BUFFER_TOO_SMALL;
        if (list->outputLength < list->needed) return STATUS_BUFFER_OVERFLOW;
        return STATUS_SUCCESS;
      },
      [](TavsenProcessEntry* e, PVOID c) -> NTSTATUS {
        auto* list = static_cast<ListContext*>(c);
        ULONG at = 8 + 24 * list->index++;
        Put<ULONG>(list->output, at, static_cast<ULONG>(e->ProcessId));
        Put<LONGLONG>(list->output, at + 8, e->ProcessCreateTime);
        Put<ULONG64>(list->output, at + 16, e->ProcessUniqueId);
        return STATUS_SUCCESS;
      },
      [](NTSTATUS status, PVOID c) -> NTSTATUS {
        auto* list = static_cast<ListContext*>(c);
        if (status != STATUS_SUCCESS && status != STATUS_NO_MORE_ENTRIES &&
            status != STATUS_BUFFER_OVERFLOW) {
          return status;
        }
        Put<ULONG>(list->output, 0, list->count);
        if (list->count == 0) {
          std::memset(static_cast<UCHAR*>(list->output) + 8, 0, 24);
          return STATUS_SUCCESS;
        }
        if (status == STATUS_SUCCESS && list->index >= 2) {
          std::qsort(static_cast<UCHAR*>(list->output) + 8, list->index, 24, CompareByCreateTime);
        }
        TavsenTraceCommandRun(kTraceProcessList, list->index, list->start);
        return status;
      },
      &context, 0, kEnumAfterWhenEmpty);
  if ((status == STATUS_SUCCESS || status == STATUS_BUFFER_OVERFLOW ||
       status == STATUS_BUFFER_TOO_SMALL) &&
      returnedLength) {
    *returnedLength = context.needed;
  }
  return status;
}

NTSTATUS TavsenCmdResetChildCounts(const void*, ULONG, void*, ULONG, ULONG*) {
  return TavsenEnumerateProcessEntries(
      nullptr,
      [](TavsenProcessEntry* e, PVOID) -> NTSTATUS {
        __atomic_store_n(&e->ChildCount, 0, __ATOMIC_SEQ_CST);
        return STATUS_SUCCESS;
      },
      nullptr, nullptr, 0, 0);
}

NTSTATUS TavsenCmdSuspendResumeProcess(const void* payload, ULONG payloadLength, void*, ULONG,
                                       ULONG*, bool suspend) {
  ULONG target = 0;
  NTSTATUS status = TavsenCopyCommandInput(payload, payloadLength, &target, sizeof target);
  if (status < 0) return status;
  PEPROCESS requesterProcess = k::PsGetCurrentProcess();
  if (target == 0 || IsSystemId(target) ||
      ToHandle(target) == k::PsGetProcessId(requesterProcess)) {
    return k::STATUS_INVALID_CID;
  }
  TavsenProcessEntry* requester = nullptr;
  status = TavsenLookupProcessEntry(requesterProcess, &requester);
  if (status < 0) return status;
  PEPROCESS process = nullptr;
  status = k::PsLookupProcessByProcessId(ToHandle(target), &process);
  if (status < 0) {
    TavsenReleaseProcessEntry(requester, 1);
    return status;
  }
  TavsenProcessControlRecord* record = nullptr;
  if (suspend) {
    if (k::PsGetProcessExitProcessCalled(process)) {
      status = k::STATUS_PROCESS_IS_TERMINATING;
    } else {
      status = TavsenGetProcessControlRecord(requester, true, &record);
    }
    TavsenSuspendItem* item = nullptr;
    if (status >= 0) {
      HANDLE handle = nullptr;
      status = OpenProcess(target, 0, &handle);
      if (status >= 0) {
        item = static_cast<TavsenSuspendItem*>(
            TavsenAllocateTagged(sizeof(TavsenSuspendItem), k::PagedPool, kTagSuspendItem));
        if (!item) {
          k::ZwClose(handle);
          status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
          k::ObReferenceObject(process);
          *item = {{}, process, handle};
        }
      }
    }
    if (item) {
      k::FltAcquirePushLockExclusive(&record->SuspendLock);
      bool listed = false;
      for (auto* link = record->SuspendList.Flink; link != &record->SuspendList;
           link = link->Flink) {
        if (CONTAINING_RECORD(link, TavsenSuspendItem, Links)->Process == process) listed = true;
      }
      if (listed) {
        status = STATUS_SUSPEND_COUNT_EXCEEDED;
      } else {
        status = TavsenSuspendProcess(item->Handle);
      }
      if (status >= 0) {
        k::InsertTailList(&record->SuspendList, &item->Links);
        item = nullptr;
      }
      k::FltReleasePushLock(&record->SuspendLock);
      if (item) TavsenDiscardSuspendItem(item);
    }
  } else {
    status = TavsenGetProcessControlRecord(requester, false, &record);
    if (status >= 0) {
      k::FltAcquirePushLockExclusive(&record->SuspendLock);
      TavsenSuspendItem* found = nullptr;
      for (auto* link = record->SuspendList.Flink; link != &record->SuspendList;
           link = link->Flink) {
        auto* item = CONTAINING_RECORD(link, TavsenSuspendItem, Links);
        if (item->Process == process) {
          found = item;
          break;
        }
      }
      if (!found) {
        status = STATUS_NOT_FOUND;
      } else {
        k::RemoveEntryList(&found->Links);
        status = TavsenResumeProcess(found->Handle);
      }
      k::FltReleasePushLock(&record->SuspendLock);
      if (found) TavsenDiscardSuspendItem(found);
    }
  }
  if (record) TavsenPutProcessControlRecord(requester);
  k::ObDereferenceObject(process);
  TavsenReleaseProcessEntry(requester, 1);
  return status;
}

NTSTATUS TavsenCmdQueryProcessBasicInformation(const void* payload, ULONG payloadLength,
                                               void* output, ULONG outputLength,
                                               ULONG* returnedLength) {
  struct {
    ULONG processId;
    ULONG infoClass;
  } in;
  NTSTATUS status = TavsenCopyCommandInput(payload, payloadLength, &in, sizeof in);
  if (status < 0) return status;
  if (in.processId == 0) return k::STATUS_INVALID_CID;
  if (in.infoClass != 0) return STATUS_INVALID_INFO_CLASS;
  status = TavsenCheckCommandOutput(output, outputLength, 48, returnedLength);
  if (status < 0) return status;
  HANDLE handle = nullptr;
  status = OpenProcess(in.processId, k::PROCESS_QUERY_INFORMATION, &handle);
  if (status < 0) return status;
  k::PROCESS_BASIC_INFORMATION basic{};
  status = k::ZwQueryInformationProcess(handle, k::ProcessBasicInformation, &basic, sizeof basic,
                                        nullptr);
  k::ZwClose(handle);
  if (status < 0) return status;
  std::memset(output, 0, 48);
  Put<NTSTATUS>(output, 0, basic.ExitStatus);
  Put<ULONG64>(output, 8, reinterpret_cast<ULONG64>(basic.PebBaseAddress));
  Put<ULONG64>(output, 16, basic.AffinityMask);
  Put<LONG>(output, 24, basic.BasePriority);
  Put<ULONG64>(output, 32, basic.UniqueProcessId);
  Put<ULONG64>(output, 40, basic.InheritedFromUniqueProcessId);
  if (returnedLength) *returnedLength = 48;
  return STATUS_SUCCESS;
}

namespace {

// The display name of a process whose entry the caller holds (the entry's
// image name, the reference staying the caller's), else the readers' choice.
void DisplayNameOf(PEPROCESS process, TavsenProcessEntry* entry, TavsenProcessDisplayName* name) {
  if (!entry) {
    TavsenBuildProcessDisplayName(process, name);
    return;
  }
  *name = {};
  name->Kind = kDisplayEntryName;
  name->Entry = entry;
  if (entry->ImageName) name->Name = entry->ImageName->string;
}

// Event 5651 (5652 on failure): who asked to terminate whom, and how.
void ReportTerminate(NTSTATUS status, ULONG targetId, PEPROCESS target, TavsenProcessEntry* entry,
                     ULONG mode, NTSTATUS exitStatus, bool critical) {
  PEPROCESS current = k::PsGetCurrentProcess();
  TavsenProcessDisplayName callerName, targetName;
  TavsenBuildProcessDisplayName(current, &callerName);
  DisplayNameOf(target, entry, &targetName);
  const TavsenDiagProcess caller{
      static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(k::PsGetProcessId(current))),
      &callerName.Name};
  const TavsenDiagProcess targetProcess{targetId, &targetName.Name};
  TavsenWriteTerminateCommandEvent(status, caller, targetProcess, mode,
                                   static_cast<ULONG>(exitStatus), critical ? 1 : 0);
  TavsenReleaseProcessDisplayName(&targetName);
  TavsenReleaseProcessDisplayName(&callerName);
}

}  // namespace

NTSTATUS TavsenCmdTerminateProcess(const void* payload, ULONG payloadLength, void*, ULONG, ULONG*) {
  struct {
    ULONG processId;
    ULONG mode;
    NTSTATUS exitStatus;
  } in;
  NTSTATUS status = TavsenCopyCommandInput(payload, payloadLength, &in, sizeof in);
  if (status < 0) return status;
  PEPROCESS process = nullptr;
  TavsenProcessEntry* entry = nullptr;
  HANDLE handle = nullptr;
  bool critical = false;
  if (in.processId == 0 || IsSystemId(in.processId)) {
    status = k::STATUS_INVALID_CID;
  } else if (in.mode > 2) {
    status = STATUS_INVALID_PARAMETER_2;
  } else {
    status = k::PsLookupProcessByProcessId(ToHandle(in.processId), &process);
  }
  if (status >= 0) {
    status = TavsenLookupProcessEntry(process, &entry);
    if (status < 0) {
      if (k::PsGetProcessExitProcessCalled(process)) status = k::STATUS_PROCESS_IS_TERMINATING;
    } else if (process == k::PsGetCurrentProcess()) {
      status = STATUS_CANT_TERMINATE_SELF;
    } else {
      status = OpenProcess(in.processId, 0, &handle);
    }
  }
  if (status >= 0 && in.mode != 0) {
    ULONG flag = 0;
    status = k::ZwQueryInformationProcess(handle, k::ProcessBreakOnTermination, &flag, sizeof flag,
                                          nullptr);
    critical = status >= 0 && flag;
    if (critical) {
      if (in.mode == 1) {
        status = STATUS_PROCESS_IS_PROTECTED;
      } else {
        flag = 0;
        status =
            k::ZwSetInformationProcess(handle, k::ProcessBreakOnTermination, &flag, sizeof flag);
      }
    }
  }
  if (status >= 0) status = k::ZwTerminateProcess(handle, in.exitStatus);
  // Every request that named its target is reported, refusals included.
  ReportTerminate(status, in.processId, process, entry, in.mode, in.exitStatus, critical);
  if (handle) k::ZwClose(handle);
  if (entry) TavsenReleaseProcessEntry(entry, 1);
  if (process) k::ObDereferenceObject(process);
  return status;
}

}  // namespace tavsen
