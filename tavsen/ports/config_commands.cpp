#include "tavsen/ports/config_commands.h"

#include <atomic>
#include <cstring>

#include "platform/kernel/process.h"
#include "platform/kernel/registry.h"
#include "platform/kernel/sync.h"
#include "tavsen/filter/file_helpers.h"
#include "tavsen/kernel/registry_values.h"
#include "tavsen/parameters/parameters.h"
#include "tavsen/ports/ports.h"
#include "tavsen/process/process_commands.h"

namespace tavsen {

namespace k = platform::kernel;

namespace {

constexpr LONGLONG kUnixEpochSystemTime = 116444736000000000LL;

TavsenDriverInformation g_driverInformation{};
volatile ULONG g_driverStateFlags = 0;

// File-control-flags state: module flags bit 0 initialised, bit 1 the
// registry held no revision at start, bit 30 teardown begun, bit 31 done.
constexpr ULONG kFcfInitialised = 0x1;
constexpr ULONG kFcfCreatedRevision = 0x2;
constexpr ULONG kFcfTearingDown = 0x40000000;
constexpr ULONG kFcfTornDown = 0x80000000;

struct FcfState {
  std::atomic<ULONG64> revision{0};
  UNICODE_STRING parametersPath{};
  std::atomic<ULONG> flags{0};
  k::EX_RUNDOWN_REF rundown;
  k::EX_PUSH_LOCK lock;
};
FcfState g_fcf;

ULONG64 ReadU64(const uint8_t* p) {
  ULONG64 v;
  std::memcpy(&v, p, 8);
  return v;
}

ULONG64 NowSystemTime() {
  k::LARGE_INTEGER now;
  k::KeQuerySystemTime(&now);
  return static_cast<ULONG64>(now.QuadPart);
}

NTSTATUS OpenParametersKey(HANDLE* key) {
  k::OBJECT_ATTRIBUTES attributes;
  k::InitializeObjectAttributes(&attributes, &g_fcf.parametersPath,
                                k::OBJ_KERNEL_HANDLE | k::OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  ULONG disposition = 0;
  return k::ZwCreateKey(key, 0, &attributes, 0, nullptr, 0, &disposition);
}

NTSTATUS WriteRevision(HANDLE key, ULONG64 revision) {
  UNICODE_STRING name;
  k::RtlInitUnicodeString(&name, u"FcfRevision");
  return k::ZwSetValueKey(key, &name, 0, k::REG_QWORD, &revision, sizeof revision);
}

// Commands 29-31: the input checked, the handle resolved, and nothing stored.
NTSTATUS FileControlFlagsNotSupported(const void* payload, ULONG payloadLength, bool withFlags) {
  uint8_t input[24];
  HANDLE handle = nullptr;
  bool is32bit = false;
  const NTSTATUS copied =
      withFlags ? TavsenCopyHandlePayload(payload, payloadLength, input, 24, 16, 8, 4, &handle,
                                          &is32bit)
                : TavsenCopyHandlePayload(payload, payloadLength, input, 16, 8, 8, 4, &handle,
                                          &is32bit);
  if (!NT_SUCCESS(copied)) return copied;
  if (withFlags && (ReadU64(input + (is32bit ? 8 : 16)) & ~ULONG64{1})) {
    return STATUS_INVALID_PARAMETER_2;
  }
  TavsenFileReference reference{};
  const NTSTATUS status = TavsenResolveFileHandle(handle, &reference);
  TavsenReleaseFileReference(&reference);
  return NT_SUCCESS(status) ? STATUS_NOT_SUPPORTED : status;
}

}  // namespace

// ---- Driver information and configuration flags ----

void TavsenSetDriverInformation(ULONG64 fileVersion, ULONG linkTimeStamp, ULONG checksum) {
  g_driverInformation.fileVersion = fileVersion;
  g_driverInformation.imageTimeStamp =
      static_cast<LONGLONG>(linkTimeStamp) * 10'000'000 + kUnixEpochSystemTime;
  g_driverInformation.imageChecksum = checksum;
}

volatile ULONG* TavsenDriverStateFlags() {
  return &g_driverStateFlags;
}

NTSTATUS TavsenCmdQuerySensorInformation(void* output, ULONG outputLength, ULONG* returned) {
  const NTSTATUS status =
      TavsenCheckCommandOutput(output, outputLength, sizeof(TavsenDriverInformation), returned);
  if (!NT_SUCCESS(status)) return status;
  TavsenDriverInformation information = g_driverInformation;
  information.driverStateFlags = g_driverStateFlags;
  std::memcpy(output, &information, sizeof information);
  if (returned) *returned = sizeof information;
  return STATUS_SUCCESS;
}

NTSTATUS TavsenCmdSetConfigFlags(const void* payload, ULONG payloadLength, void* output,
                                 ULONG outputLength, ULONG* returned) {
  uint8_t input[16];
  NTSTATUS status = TavsenCopyCommandInput(payload, payloadLength, input, sizeof input);
  if (!NT_SUCCESS(status)) return status;
  if (output) {
    status = TavsenCheckCommandOutput(output, outputLength, 16, returned);
    if (!NT_SUCCESS(status)) return status;
  }
  const ULONG64 set = ReadU64(input);
  const ULONG64 clear = ReadU64(input + 8);
  status = TavsenValidateFlagMasks64(set, clear, kCommandConfigFlagsMask);
  if (!NT_SUCCESS(status)) return status;
  const ULONG64 previous = TavsenUpdateFlags64(TavsenConfigFlags(), set, clear);
  if (output) {
    // The driver answers the previous flags and a zero word.
    const ULONG64 reply[2] = {previous, 0};
    std::memcpy(output, reply, sizeof reply);
    if (returned) *returned = sizeof reply;
  }
  return STATUS_SUCCESS;
}

NTSTATUS TavsenCmdQueryConfigFlags(void* output, ULONG outputLength, ULONG* returned) {
  const NTSTATUS status = TavsenCheckCommandOutput(output, outputLength, 8, returned);
  if (!NT_SUCCESS(status)) return status;
  const ULONG64 flags = *TavsenConfigFlags();
  std::memcpy(output, &flags, 8);
  if (returned) *returned = 8;
  return STATUS_SUCCESS;
}

// ---- File handles ----

NTSTATUS TavsenCopyHandlePayload(const void* payload, ULONG payloadLength, uint8_t* input,
                                 ULONG size64, ULONG size32, ULONG offset64, ULONG offset32,
                                 HANDLE* handle, bool* is32bit) {
  *is32bit = k::IoIs32bitProcess(nullptr) != 0;
  const NTSTATUS status =
      TavsenCopyCommandInput(payload, payloadLength, input, *is32bit ? size32 : size64);
  if (!NT_SUCCESS(status)) return status;
  ULONG64 value;
  if (*is32bit) {
    int32_t narrow;
    std::memcpy(&narrow, input + offset32, 4);
    value = static_cast<ULONG64>(static_cast<int64_t>(narrow));
  } else {
    value = ReadU64(input + offset64);
  }
  *handle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value));
  return STATUS_SUCCESS;
}

NTSTATUS TavsenResolveFileHandle(HANDLE handle, TavsenFileReference* reference) {
  *reference = TavsenFileReference{};
  PVOID object = nullptr;
  NTSTATUS status =
      k::ObReferenceObjectByHandle(handle, 0, k::IoFileObjectType, k::UserMode, &object, nullptr);
  if (!NT_SUCCESS(status)) return status;
  reference->fileObject = static_cast<k::PFILE_OBJECT>(object);
  status = TavsenGetVolumeInstance(TavsenPortsFilter(), reference->fileObject, &reference->instance);
  if (!NT_SUCCESS(status)) return status;
  k::PFLT_CONTEXT context = nullptr;
  status = k::FltGetInstanceContext(reference->instance, &context);
  if (!NT_SUCCESS(status)) return status;
  reference->instanceContext = static_cast<TavsenInstanceContext*>(context);
  return STATUS_SUCCESS;
}

void TavsenReleaseFileReference(TavsenFileReference* reference) {
  if (reference->instanceContext) k::FltReleaseContext(reference->instanceContext);
  if (reference->instance) k::FltObjectDereference(reference->instance);
  if (reference->fileObject) k::ObDereferenceObject(reference->fileObject);
  *reference = TavsenFileReference{};
}

// ---- File-control flags ----

NTSTATUS TavsenCmdSetFileControlFlags(const void* payload, ULONG payloadLength, void*, ULONG,
                                      ULONG*) {
  return FileControlFlagsNotSupported(payload, payloadLength, true);
}

NTSTATUS TavsenCmdQueryFileControlFlags(const void* payload, ULONG payloadLength, void* output,
                                        ULONG outputLength, ULONG* returned) {
  const NTSTATUS status = TavsenCheckCommandOutput(output, outputLength, 24, returned);
  if (!NT_SUCCESS(status)) return status;
  return FileControlFlagsNotSupported(payload, payloadLength, false);
}

NTSTATUS TavsenCmdRemoveFileControlFlags(const void* payload, ULONG payloadLength, void*, ULONG,
                                         ULONG*) {
  return FileControlFlagsNotSupported(payload, payloadLength, false);
}

NTSTATUS TavsenCmdClearFileStreamFlag(const void* payload, ULONG payloadLength, void*, ULONG,
                                      ULONG*) {
  uint8_t input[16];
  HANDLE handle = nullptr;
  bool is32bit = false;
  NTSTATUS status =
      TavsenCopyHandlePayload(payload, payloadLength, input, 16, 8, 8, 4, &handle, &is32bit);
  if (!NT_SUCCESS(status)) return status;
  TavsenFileReference reference{};
  status = TavsenResolveFileHandle(handle, &reference);
  k::PFLT_CONTEXT context = nullptr;
  if (NT_SUCCESS(status)) {
    status = k::FltGetStreamContext(reference.instance, reference.fileObject, &context);
  }
  if (NT_SUCCESS(status)) {
    auto* stream = static_cast<TavsenStreamContext*>(context);
    k::FltAcquirePushLockExclusive(&stream->hashLock);
    TavsenUpdateFlags32(reinterpret_cast<volatile ULONG*>(&stream->flags), 0, kStreamHashValid);
    std::memset(&stream->hash, 0, sizeof stream->hash);
    k::FltReleasePushLock(&stream->hashLock);
    k::FltReleaseContext(context);
  }
  TavsenReleaseFileReference(&reference);
  return status;
}

// ---- Revision ----

NTSTATUS TavsenInitFileControlFlags(PCUNICODE_STRING parametersPath) {
  k::ExInitializeRundownProtection(&g_fcf.rundown);
  k::FltInitializePushLock(&g_fcf.lock);
  g_fcf.flags = kFcfInitialised;
  NTSTATUS status = TavsenCopyString(parametersPath, kTagParametersPath, &g_fcf.parametersPath);
  if (!NT_SUCCESS(status)) return status;
  HANDLE key = nullptr;
  status = OpenParametersKey(&key);
  if (!NT_SUCCESS(status)) return status;
  UNICODE_STRING name;
  k::RtlInitUnicodeString(&name, u"FcfRevision");
  ULONG64 revision = 0;
  status = TavsenQueryQwordValue(key, &name, &revision);
  if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
    revision = 0;
    status = STATUS_SUCCESS;
  }
  if (NT_SUCCESS(status)) {
    if (revision == 0) {
      g_fcf.flags |= kFcfCreatedRevision;
      revision = NowSystemTime();
    }
    g_fcf.revision.exchange(revision);
    if (g_fcf.flags & kFcfCreatedRevision) status = WriteRevision(key, revision);
  }
  k::ZwClose(key);
  return status;
}

void TavsenTeardownFileControlFlags() {
  const ULONG flags = g_fcf.flags;
  if (!(flags & kFcfInitialised) || (flags & kFcfTearingDown)) return;
  g_fcf.flags |= kFcfTearingDown;
  k::ExWaitForRundownProtectionRelease(&g_fcf.rundown);
  if (g_fcf.parametersPath.Buffer) {
    TavsenFreeStringBuffer(&g_fcf.parametersPath, kTagParametersPath);
  }
  g_fcf.parametersPath = UNICODE_STRING{};
  k::ExRundownCompleted(&g_fcf.rundown);
  k::FltDeletePushLock(&g_fcf.lock);
  g_fcf.revision = 0;
  g_fcf.flags |= kFcfTornDown;
}

ULONG64 TavsenFileControlFlagsRevision() {
  return g_fcf.revision.load();
}

NTSTATUS TavsenCmdUpdateFileControlFlagsRevision() {
  if (!(g_fcf.flags & kFcfInitialised) || !k::ExAcquireRundownProtection(&g_fcf.rundown)) {
    return STATUS_FLT_DELETING_OBJECT;
  }
  NTSTATUS status = STATUS_SUCCESS;
  k::FltAcquirePushLockExclusive(&g_fcf.lock);
  const ULONG64 now = NowSystemTime();
  HANDLE key = nullptr;
  if (g_fcf.revision.exchange(now) != now) {
    // The new revision stays in effect even when it cannot be stored.
    status = OpenParametersKey(&key);
    if (NT_SUCCESS(status)) status = WriteRevision(key, now);
  }
  k::FltReleasePushLock(&g_fcf.lock);
  if (key) k::ZwClose(key);
  k::ExReleaseRundownProtection(&g_fcf.rundown);
  return status;
}

NTSTATUS TavsenCmdQueryFileControlFlagsRevision(void* output, ULONG outputLength,
                                                ULONG* returned) {
  const NTSTATUS status = TavsenCheckCommandOutput(output, outputLength, 16, returned);
  if (!NT_SUCCESS(status)) return status;
  const ULONG64 reply[2] = {0, g_fcf.revision.load()};
  std::memcpy(output, reply, sizeof reply);
  if (returned) *returned = sizeof reply;
  return STATUS_SUCCESS;
}

}  // namespace tavsen
