#include "tavsen/filter/contexts.h"

#include <atomic>
#include <cstring>
#include <new>

#include "platform/kernel/process.h"
#include "platform/kernel/runtime.h"
#include "platform/kernel/token.h"
#include "tavsen/events/diagnostic_events.h"
#include "tavsen/filter/file_helpers.h"
#include "tavsen/parameters/parameters.h"
#include "tavsen/security/sids.h"

namespace tavsen {
namespace k = platform::kernel;

namespace {

constexpr ULONG kParamAllowManualDetach = 0x800;
constexpr ULONG FILE_SUPPORTS_EXTENDED_ATTRIBUTES = 0x00800000;
constexpr ULONG FILE_SUPPORTS_USN_JOURNAL = 0x02000000;

// Set-up failure codes the set-up-failed event reports.
enum : ULONG {
  kFailDiskFlags = 1,
  kFailAttributes = 2,
  kFailProperties = 3,
  kFailNameLength = 4,
  kFailName = 5,
  kFailJournal = 6,
  kFailAllocate = 55,
  kFailGetContext = 56,
  kFailSetContext = 57,
  // The boot-volume check has no code of its own in the set-up's list; 58 is
  // the stream context's allocation failure point, so it takes the next free
  // set-up code.
  kFailBootVolume = 7,
};
// Query tear-down codes.
enum : ULONG {
  kDetachBootOrSystem = 90,
  kDetachNotAllowed = 91,
  kDetachTokenQuery = 92,
};
// Failure points of the open's contexts.
enum : ULONG {
  kPointStreamAllocate = 58,
  kPointStreamGet = 59,
  kPointStreamSet = 60,
  kPointHandleAllocate = 61,
  kPointHandleSet = 63,
};

LIST_ENTRY g_instances;
EX_PUSH_LOCK g_instancesLock;
std::atomic<ULONG> g_instanceCount{0};
EX_PUSH_LOCK g_bootNameLock;
UNICODE_STRING g_bootVolumeName{};
std::atomic<ULONG> g_rawVolumes{0};
std::atomic<ULONG> g_readOnlyVolumes{0};
TavsenProcessEntryRefs g_entryRefs{};

const k::FLT_CONTEXT_REGISTRATION kContexts[] = {
    {k::FLT_INSTANCE_CONTEXT, 0, TavsenInstanceContextCleanup, k::FLT_VARIABLE_SIZED_CONTEXTS,
     kTagInstanceContext, nullptr, nullptr, nullptr},
    {k::FLT_STREAM_CONTEXT, 0, TavsenStreamContextCleanup, sizeof(TavsenStreamContext),
     kTagStreamContext, nullptr, nullptr, nullptr},
    {k::FLT_STREAMHANDLE_CONTEXT, 0, TavsenStreamHandleContextCleanup,
     sizeof(TavsenStreamHandleContext), kTagStreamHandleContext, nullptr, nullptr, nullptr},
    {k::FLT_CONTEXT_END, 0, nullptr, 0, 0, nullptr, nullptr, nullptr},
};

// The standard list-entry integrity check: neighbours that do not point back
// mean the list is corrupted, and going on would spread the damage.
void CheckedRemove(LIST_ENTRY* entry) {
  if (entry->Flink->Blink != entry || entry->Blink->Flink != entry) {
    TavsenBugCheck(0x3, reinterpret_cast<ULONG_PTR>(entry));
  }
  k::RemoveEntryList(entry);
  entry->Flink = entry->Blink = nullptr;
}

void CheckedInsertTail(LIST_ENTRY* head, LIST_ENTRY* entry) {
  if (!head->Flink) k::InitializeListHead(head);  // the global list before driver start
  if (head->Blink->Flink != head) TavsenBugCheck(0x3, reinterpret_cast<ULONG_PTR>(head));
  k::InsertTailList(head, entry);
}

ULONG Elapsed(LONGLONG start) {
  k::LARGE_INTEGER frequency{};
  const k::LARGE_INTEGER now = k::KeQueryPerformanceCounter(&frequency);
  if (frequency.QuadPart <= 0) return 0;
  return static_cast<ULONG>((now.QuadPart - start) * 1000000 / frequency.QuadPart);
}

TavsenDiagVolumeValues VolumeValues(ULONG fileSystemType, ULONG deviceType,
                                    const TavsenInstanceContext* context, ULONG flags) {
  return TavsenDiagVolumeValues{fileSystemType, deviceType,
                                context ? context->deviceCharacteristics : 0, flags};
}

void RecordBootVolumeName(PCUNICODE_STRING name) {
  k::FltAcquirePushLockExclusive(&g_bootNameLock);
  if (!g_bootVolumeName.Buffer) {
    UNICODE_STRING copy{};
    if (NT_SUCCESS(TavsenCopyString(name, kTagVolumeName, &copy))) g_bootVolumeName = copy;
    // No memory: only the name is missing from later reports.
  }
  k::FltReleasePushLock(&g_bootNameLock);
}

}  // namespace

void TavsenSetProcessEntryRefs(const TavsenProcessEntryRefs& refs) {
  g_entryRefs = refs;
}

const k::FLT_CONTEXT_REGISTRATION* TavsenContextRegistration() {
  return kContexts;
}

void TavsenInitInstanceList() {
  k::InitializeListHead(&g_instances);
  g_instanceCount = 0;
  g_rawVolumes = 0;
  g_readOnlyVolumes = 0;
}

ULONG TavsenInstanceCount() {
  return g_instanceCount.load();
}

TavsenInstanceContext* TavsenFindInstanceContext(PCUNICODE_STRING volumeName) {
  TavsenInstanceContext* found = nullptr;
  k::FltAcquirePushLockShared(&g_instancesLock);
  if (g_instances.Flink) {
    for (LIST_ENTRY* e = g_instances.Flink; e != &g_instances; e = e->Flink) {
      auto* context = reinterpret_cast<TavsenInstanceContext*>(
          reinterpret_cast<char*>(e) - offsetof(TavsenInstanceContext, link));
      if (k::RtlEqualUnicodeString(&context->volumeName, volumeName, k::TRUE)) {
        k::FltReferenceContext(context);
        found = context;
        break;
      }
    }
  }
  k::FltReleasePushLock(&g_instancesLock);
  return found;
}

PCUNICODE_STRING TavsenBootVolumeName() {
  return &g_bootVolumeName;
}

void TavsenFreeBootVolumeName() {
  k::FltAcquirePushLockExclusive(&g_bootNameLock);
  TavsenFreeStringBuffer(&g_bootVolumeName, kTagVolumeName);
  g_bootVolumeName = UNICODE_STRING{};
  k::FltReleasePushLock(&g_bootNameLock);
}

TavsenInstanceSetupCounters TavsenInstanceSetupCountersRead() {
  return TavsenInstanceSetupCounters{g_rawVolumes.load(), g_readOnlyVolumes.load()};
}

// ---- Initialisation and clean-up -------------------------------------------

void TavsenInitInstanceContext(TavsenInstanceContext* context) {
  std::memset(static_cast<void*>(context), 0, sizeof *context);
  context->nodeHeader = kInstanceContextNode;
  k::InitializeListHead(&context->streams);
  new (&context->streamsLock) EX_PUSH_LOCK();
  k::FltInitializePushLock(&context->streamsLock);
}

void TavsenInitStreamContext(TavsenStreamContext* context, TavsenInstanceContext* instance,
                             ULONG initialFlags, ULONG64 fileId) {
  std::memset(static_cast<void*>(context), 0, sizeof *context);
  context->nodeHeader = kStreamContextNode;
  new (&context->hashLock) EX_PUSH_LOCK();
  new (&context->handlesLock) EX_PUSH_LOCK();
  k::FltInitializePushLock(&context->hashLock);
  k::FltInitializePushLock(&context->handlesLock);
  if (instance) {
    k::FltReferenceContext(instance);
    context->instance = instance;
  }
  k::InitializeListHead(&context->handles);
  context->flags = static_cast<LONG>(initialFlags | kStreamUnmodified);
  context->fileId = fileId;
  TavsenInitVerdictCache(context);
}

// The slots start zeroed with the context; only their locks need making.
void TavsenInitVerdictCache(TavsenStreamContext* context) {
  for (TavsenVerdictSlot& slot : context->verdicts) {
    new (&slot.lock) EX_PUSH_LOCK();
    k::FltInitializePushLock(&slot.lock);
  }
}

void TavsenDeleteVerdictCache(TavsenStreamContext* context) {
  for (TavsenVerdictSlot& slot : context->verdicts) {
    k::FltDeletePushLock(&slot.lock);
    slot.lock.~EX_PUSH_LOCK();
  }
}

void TavsenInitStreamHandleContext(TavsenStreamHandleContext* context,
                                   TavsenStreamContext* stream) {
  std::memset(static_cast<void*>(context), 0, sizeof *context);
  context->nodeHeader = kStreamHandleContextNode;
  if (stream) {
    k::FltReferenceContext(stream);
    context->stream = stream;
  }
}

void TavsenInstanceContextCleanup(k::PFLT_CONTEXT raw, k::FLT_CONTEXT_TYPE) {
  auto* context = static_cast<TavsenInstanceContext*>(raw);
  k::FltDeletePushLock(&context->streamsLock);
  context->streamsLock.~EX_PUSH_LOCK();
  k::FltAcquirePushLockExclusive(&g_instancesLock);
  if (context->link.Flink) {
    CheckedRemove(&context->link);
    --g_instanceCount;
  }
  k::FltReleasePushLock(&g_instancesLock);
}

void TavsenStreamContextCleanup(k::PFLT_CONTEXT raw, k::FLT_CONTEXT_TYPE) {
  auto* context = static_cast<TavsenStreamContext*>(raw);
  if (TavsenInstanceContext* instance = context->instance) {
    k::FltAcquirePushLockExclusive(&instance->streamsLock);
    if (context->link.Flink) {
      CheckedRemove(&context->link);
      --instance->streamCount;
    }
    k::FltReleasePushLock(&instance->streamsLock);
    context->instance = nullptr;
    k::FltReleaseContext(instance);
  }
  TavsenDeleteVerdictCache(context);
  k::FltDeletePushLock(&context->hashLock);
  k::FltDeletePushLock(&context->handlesLock);
  context->hashLock.~EX_PUSH_LOCK();
  context->handlesLock.~EX_PUSH_LOCK();
}

void TavsenStreamHandleContextCleanup(k::PFLT_CONTEXT raw, k::FLT_CONTEXT_TYPE) {
  auto* context = static_cast<TavsenStreamHandleContext*>(raw);
  if (TavsenStreamContext* stream = context->stream) {
    k::FltAcquirePushLockExclusive(&stream->handlesLock);
    if (context->link.Flink) {
      CheckedRemove(&context->link);
      --stream->handleCount;
    }
    k::FltReleasePushLock(&stream->handlesLock);
    context->stream = nullptr;
    k::FltReleaseContext(stream);
  }
  if (context->processEntry) {
    if (g_entryRefs.release) g_entryRefs.release(context->processEntry);
    context->processEntry = nullptr;
  }
}

// ---- Contexts of an open ---------------------------------------------------

NTSTATUS TavsenGetOrCreateStreamContext(k::PFLT_FILTER filter, k::PFLT_INSTANCE instance,
                                        k::PFILE_OBJECT fileObject,
                                        TavsenInstanceContext* instanceContext, ULONG initialFlags,
                                        ULONG64 fileId, TavsenStreamContext** context,
                                        bool* created, ULONG* failurePoint) {
  *context = nullptr;
  *created = false;
  k::PFLT_CONTEXT found = nullptr;
  NTSTATUS status = k::FltGetStreamContext(instance, fileObject, &found);
  if (NT_SUCCESS(status)) {
    *context = static_cast<TavsenStreamContext*>(found);
    return STATUS_SUCCESS;
  }
  if (status != STATUS_NOT_FOUND) {
    *failurePoint = kPointStreamGet;
    return status;
  }
  k::PFLT_CONTEXT fresh = nullptr;
  status = k::FltAllocateContext(filter, k::FLT_STREAM_CONTEXT, sizeof(TavsenStreamContext),
                                 k::PagedPool, &fresh);
  if (!NT_SUCCESS(status)) {
    *failurePoint = kPointStreamAllocate;
    return status;
  }
  auto* stream = static_cast<TavsenStreamContext*>(fresh);
  TavsenInitStreamContext(stream, instanceContext, initialFlags, fileId);
  k::PFLT_CONTEXT existing = nullptr;
  status = k::FltSetStreamContext(instance, fileObject, k::FLT_SET_CONTEXT_KEEP_IF_EXISTS, fresh,
                                  &existing);
  if (status == k::STATUS_FLT_CONTEXT_ALREADY_DEFINED) {
    // Another open of the same stream won the race: use its context.
    k::FltReleaseContext(fresh);
    *context = static_cast<TavsenStreamContext*>(existing);
    return STATUS_SUCCESS;
  }
  if (!NT_SUCCESS(status)) {
    *failurePoint = kPointStreamSet;
    k::FltReleaseContext(fresh);
    return status;
  }
  if (instanceContext) {
    k::FltAcquirePushLockExclusive(&instanceContext->streamsLock);
    CheckedInsertTail(&instanceContext->streams, &stream->link);
    ++instanceContext->streamCount;
    k::FltReleasePushLock(&instanceContext->streamsLock);
  }
  *context = stream;
  *created = true;
  return STATUS_SUCCESS;
}

NTSTATUS TavsenCreateStreamHandleContext(k::PFLT_FILTER filter, k::PFLT_INSTANCE instance,
                                         k::PFILE_OBJECT fileObject, TavsenStreamContext* stream,
                                         TavsenStreamHandleContext** context, ULONG* failurePoint) {
  *context = nullptr;
  k::PFLT_CONTEXT fresh = nullptr;
  NTSTATUS status = k::FltAllocateContext(filter, k::FLT_STREAMHANDLE_CONTEXT,
                                          sizeof(TavsenStreamHandleContext), k::PagedPool, &fresh);
  if (!NT_SUCCESS(status)) {
    *failurePoint = kPointHandleAllocate;
    return status;
  }
  auto* handle = static_cast<TavsenStreamHandleContext*>(fresh);
  TavsenInitStreamHandleContext(handle, stream);
  status = k::FltSetStreamHandleContext(instance, fileObject, k::FLT_SET_CONTEXT_REPLACE_IF_EXISTS,
                                        fresh, nullptr);
  if (!NT_SUCCESS(status)) {
    *failurePoint = kPointHandleSet;
    k::FltReleaseContext(fresh);
    return status;
  }
  if (stream) {
    k::FltAcquirePushLockExclusive(&stream->handlesLock);
    CheckedInsertTail(&stream->handles, &handle->link);
    ++stream->handleCount;
    k::FltReleasePushLock(&stream->handlesLock);
  }
  *context = handle;
  return STATUS_SUCCESS;
}

void TavsenSetStreamHandleFlagsFromOpen(TavsenFileOpenRecord* record) {
  static constexpr struct {
    ULONG operation;
    ULONG handle;
  } kMarks[] = {
      {kOpCreated, kHandleCreated},
      {kOpExistingEmpty, kHandleWasEmpty},
      {kOpSuperseded, kHandleSuperseded},
      {kOpOverwritten, kHandleOverwritten},
      {kOpImpersonatedSystem, kHandleImpersonatedSystem},
      {kOpLoopback, kHandleLoopback},
      {kOpDeleteOnClose, kHandleDeleteOnClose},
  };
  TavsenStreamHandleContext* handle = record->streamHandleContext;
  if (!handle) return;
  LONG marks = 0;
  for (const auto& mark : kMarks) {
    if (record->operationFlags & mark.operation) marks |= static_cast<LONG>(mark.handle);
  }
  std::atomic_ref<volatile LONG>(handle->flags).fetch_or(marks);
}

NTSTATUS TavsenGetOrCreateFileContexts(TavsenFileOpenRecord* record) {
  const ULONG initial = (record->operationFlags & kOpExistingEmpty) ? kStreamWasEmpty : 0;
  TavsenStreamContext* stream = nullptr;
  bool created = false;
  NTSTATUS status = TavsenGetOrCreateStreamContext(
      record->filter, record->instance, record->fileObject, record->instanceContext, initial,
      record->fileId, &stream, &created, &record->failurePoint);
  if (!NT_SUCCESS(status)) return status;
  TavsenStreamHandleContext* handle = nullptr;
  status = TavsenCreateStreamHandleContext(record->filter, record->instance, record->fileObject,
                                           stream, &handle, &record->failurePoint);
  if (NT_SUCCESS(status)) {
    record->streamHandleContext = handle;
    TavsenSetStreamHandleFlagsFromOpen(record);
    if (created) record->operationFlags |= kOpStreamContextCreated;
    if (record->processEntry) {
      if (g_entryRefs.reference) g_entryRefs.reference(record->processEntry);
      handle->processEntry = record->processEntry;
    }
  }
  k::FltReleaseContext(stream);
  return status;
}

// ---- Volume probes ---------------------------------------------------------

NTSTATUS TavsenQueryDiskDeviceFlags(k::PFLT_VOLUME volume, ULONG* flags) {
  k::PDEVICE_OBJECT device = nullptr;
  const NTSTATUS status = k::FltGetDiskDeviceObject(volume, &device);
  if (!NT_SUCCESS(status)) return status;
  *flags = device->Flags;
  k::ObDereferenceObject(device);
  return STATUS_SUCCESS;
}

NTSTATUS TavsenSendDeviceControl(k::PDEVICE_OBJECT device, ULONG controlCode, bool, void* input,
                                 ULONG inputLength, void* output, ULONG outputLength,
                                 ULONG* returned) {
  // The verify override only matters to removable media, which the disk
  // devices here never are.
  ULONG done = 0;
  const NTSTATUS status = k::IoCallDiskDeviceControl(device, controlCode, input, inputLength,
                                                     output, outputLength, &done);
  if (returned) *returned = NT_SUCCESS(status) ? done : 0;
  return status;
}

NTSTATUS TavsenQueryGptAttributes(k::PFLT_VOLUME volume, ULONG64* attributes) {
  k::PDEVICE_OBJECT device = nullptr;
  NTSTATUS status = k::FltGetDiskDeviceObject(volume, &device);
  if (!NT_SUCCESS(status)) return status;
  ULONG64 value = 0;
  ULONG returned = 0;
  status = TavsenSendDeviceControl(device, k::IOCTL_VOLUME_GET_GPT_ATTRIBUTES, false, nullptr, 0,
                                   &value, sizeof value, &returned);
  k::ObDereferenceObject(device);
  if (NT_SUCCESS(status)) *attributes = value;
  return status;
}

NTSTATUS TavsenCheckBootVolume(k::PCFLT_RELATED_OBJECTS objects, TavsenInstanceContext* context) {
  bool boot = false;
  const NTSTATUS status = TavsenIsBootPartition(objects->Volume, &boot);
  if (!NT_SUCCESS(status)) return status;
  if (boot) {
    std::atomic_ref<volatile LONG>(context->flags).fetch_or(kInstanceBootVolume);
    RecordBootVolumeName(&context->volumeName);
  }
  return STATUS_SUCCESS;
}

NTSTATUS TavsenIsManualDetachCaller(bool* allowed) {
  *allowed = false;
  k::TOKEN_USER* user = nullptr;
  const NTSTATUS status =
      TavsenQueryProcessTokenUser(k::PsGetCurrentThread(), k::PsGetCurrentProcess(), &user);
  if (!NT_SUCCESS(status)) return status;
  k::PSID service = TavsenProductServiceSid();
  *allowed = service && k::RtlEqualSid(user->User.Sid, service);
  k::ExFreePool(user);
  return STATUS_SUCCESS;
}

// ---- Instance callbacks ----------------------------------------------------

NTSTATUS TavsenInstanceSetup(k::PCFLT_RELATED_OBJECTS objects, ULONG, ULONG volumeDeviceType,
                             k::FLT_FILESYSTEM_TYPE fileSystemType) {
  k::LARGE_INTEGER frequency{};
  const LONGLONG start = k::KeQueryPerformanceCounter(&frequency).QuadPart;
  NTSTATUS status = STATUS_FLT_DO_NOT_ATTACH;
  ULONG code = 0;
  LONG flags = 0;
  ULONG diskFlags = 0;
  ULONG attributes = 0;
  ULONG componentLength = 0;
  ULONG64 gpt = 0;
  TavsenInstanceContext* context = nullptr;
  const bool network = volumeDeviceType == k::FILE_DEVICE_NETWORK_FILE_SYSTEM;
  k::FLT_VOLUME_PROPERTIES properties{};

  auto attach = [&]() -> NTSTATUS {
    if (fileSystemType == k::FLT_FSTYPE_RAW) {
      ++g_rawVolumes;
      return STATUS_FLT_DO_NOT_ATTACH;
    }
    if (!network) {
      if (!NT_SUCCESS(TavsenQueryDiskDeviceFlags(objects->Volume, &diskFlags))) {
        code = kFailDiskFlags;
        return STATUS_FLT_DO_NOT_ATTACH;
      }
      BOOLEAN writable = k::FALSE;
      if (NT_SUCCESS(k::FltIsVolumeWritable(objects->Volume, &writable))) {
        if (writable) {
          flags |= kInstanceWritable;
        } else {
          ++g_readOnlyVolumes;
        }
      }
      if (!NT_SUCCESS(TavsenQueryGptAttributes(objects->Volume, &gpt))) gpt = 0;
      alignas(8) UCHAR buffer[16] = {};
      k::IO_STATUS_BLOCK io{};
      const NTSTATUS query = k::FltQueryVolumeInformation(
          objects->Instance, &io, buffer, sizeof buffer, k::FileFsAttributeInformation);
      if (!NT_SUCCESS(query) && query != STATUS_BUFFER_OVERFLOW) {
        code = kFailAttributes;
        return STATUS_FLT_DO_NOT_ATTACH;
      }
      const auto* info = reinterpret_cast<const k::FILE_FS_ATTRIBUTE_INFORMATION*>(buffer);
      attributes = info->FileSystemAttributes;
      componentLength = static_cast<ULONG>(info->MaximumComponentNameLength) * 2;
      if (attributes & FILE_SUPPORTS_EXTENDED_ATTRIBUTES) flags |= kInstanceExtendedAttributes;
      if (attributes & FILE_SUPPORTS_USN_JOURNAL) flags |= kInstanceUsnJournal;
    } else {
      flags |= kInstanceNetwork | kInstanceWritable;
    }
    ULONG returned = 0;
    NTSTATUS result =
        k::FltGetVolumeProperties(objects->Volume, &properties, sizeof properties, &returned);
    if (!NT_SUCCESS(result) && result != STATUS_BUFFER_OVERFLOW) {
      code = kFailProperties;
      return result;
    }
    ULONG nameBytes = 0;
    result = k::FltGetVolumeName(objects->Volume, nullptr, &nameBytes);
    if (result != STATUS_BUFFER_TOO_SMALL) {
      code = kFailNameLength;
      return NT_SUCCESS(result) ? static_cast<NTSTATUS>(0xC0000033u) : result;
    }
    k::PFLT_CONTEXT raw = nullptr;
    result = k::FltAllocateContext(objects->Filter, k::FLT_INSTANCE_CONTEXT,
                                   sizeof(TavsenInstanceContext) + nameBytes, k::PagedPool, &raw);
    if (!NT_SUCCESS(result)) {
      code = kFailAllocate;
      return result;
    }
    context = static_cast<TavsenInstanceContext*>(raw);
    TavsenInitInstanceContext(context);
    context->volumeDeviceType = volumeDeviceType;
    context->fileSystemType = fileSystemType;
    context->deviceCharacteristics = properties.DeviceCharacteristics;
    context->sectorSize = properties.SectorSize ? properties.SectorSize : 512;
    context->flags = flags;
    if (!network) {
      context->fileSystemAttributes = attributes;
      context->maxComponentLength = componentLength;
      context->diskDeviceFlags = diskFlags;
      context->gptAttributes = gpt;
    }
    context->volumeName.Buffer = reinterpret_cast<char16_t*>(context + 1);
    context->volumeName.MaximumLength = static_cast<USHORT>(nameBytes);
    result = k::FltGetVolumeName(objects->Volume, &context->volumeName, nullptr);
    if (!NT_SUCCESS(result)) {
      code = kFailName;
      return result;
    }
    if (!network) {
      result = TavsenCheckBootVolume(objects, context);
      if (!NT_SUCCESS(result)) {
        code = kFailBootVolume;
        return result;
      }
    }
    if (context->flags & kInstanceUsnJournal) {
      result = TavsenQueryUsnJournal(objects->Filter, objects->Instance, &context->usnJournalId,
                                     &context->nextUsn, nullptr);
      if (result == STATUS_JOURNAL_NOT_ACTIVE) {
        std::atomic_ref<volatile LONG>(context->flags).fetch_and(~LONG{kInstanceUsnJournal});
        TavsenWriteJournalInactiveEvent(static_cast<ULONG64>(context->flags),
                                        context->volumeDeviceType, context->fileSystemType,
                                        &context->volumeName);
      } else if (!NT_SUCCESS(result)) {
        code = kFailJournal;
        return result;
      }
    }
    result = k::FltSetInstanceContext(objects->Instance, k::FLT_SET_CONTEXT_KEEP_IF_EXISTS, raw,
                                      nullptr);
    if (!NT_SUCCESS(result)) {
      code = kFailSetContext;
      return result;
    }
    k::FltAcquirePushLockExclusive(&g_instancesLock);
    CheckedInsertTail(&g_instances, &context->link);
    ++g_instanceCount;
    k::FltReleasePushLock(&g_instancesLock);
    return STATUS_SUCCESS;
  };
  status = attach();

  const ULONG elapsed = Elapsed(start);
  const ULONG reportedFlags =
      context ? static_cast<ULONG>(context->flags) : static_cast<ULONG>(flags);
  PCUNICODE_STRING name = context && context->volumeName.Length ? &context->volumeName : nullptr;
  if (NT_SUCCESS(status)) {
    TavsenWriteInstanceSetupEvent(
        VolumeValues(fileSystemType, volumeDeviceType, context, reportedFlags), name, elapsed);
  } else if (code != 0) {
    TavsenWriteInstanceSetupFailedEvent(
        VolumeValues(fileSystemType, volumeDeviceType, context, reportedFlags), status, code, name,
        elapsed);
  }
  if (context) k::FltReleaseContext(context);
  return NT_SUCCESS(status) ? STATUS_SUCCESS : STATUS_FLT_DO_NOT_ATTACH;
}

NTSTATUS TavsenInstanceSetupReduced(k::PCFLT_RELATED_OBJECTS, ULONG, ULONG volumeDeviceType,
                                    k::FLT_FILESYSTEM_TYPE fileSystemType) {
  if (volumeDeviceType == k::FILE_DEVICE_NETWORK_FILE_SYSTEM ||
      fileSystemType == k::FLT_FSTYPE_RAW) {
    return STATUS_FLT_DO_NOT_ATTACH;
  }
  return STATUS_SUCCESS;
}

NTSTATUS TavsenInstanceQueryTeardown(k::PCFLT_RELATED_OBJECTS objects, ULONG) {
  k::PFLT_CONTEXT raw = nullptr;
  NTSTATUS status = k::FltGetInstanceContext(objects->Instance, &raw);
  if (!NT_SUCCESS(status)) {
    TavsenWriteDetachRequestEvent(status, kFailGetContext, 0, 0, nullptr, nullptr);
    return status;
  }
  auto* context = static_cast<TavsenInstanceContext*>(raw);
  ULONG code = 0;
  status = STATUS_FLT_DO_NOT_DETACH;
  if (!(TavsenParameterFlags() & kParamAllowManualDetach)) {
    code = kDetachNotAllowed;
  } else if (context->flags & (kInstanceBootVolume | kInstanceSystemVolume)) {
    code = kDetachBootOrSystem;
  } else {
    bool allowed = false;
    if (!NT_SUCCESS(TavsenIsManualDetachCaller(&allowed))) {
      code = kDetachTokenQuery;
    } else if (allowed) {
      status = STATUS_SUCCESS;
    }
  }
  TavsenWriteDetachRequestEvent(status, code, static_cast<ULONG>(context->flags),
                                context->volumeDeviceType, &context->volumeName, nullptr);
  k::FltReleaseContext(context);
  return status;
}

void TavsenInstanceTeardown(k::PCFLT_RELATED_OBJECTS, ULONG) {}

}  // namespace tavsen
