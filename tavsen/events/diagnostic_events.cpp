#include "tavsen/events/diagnostic_events.h"

#include <cstring>

#include "platform/kernel/wmi.h"
#include "tavsen/events/providers.h"
#include "tavsen/kernel/system_services.h"

namespace tavsen {
namespace {

namespace k = platform::kernel;

constexpr ULONG kDiagnosticHeaderFlags =
    WNODE_FLAG_TRACED_GUID | WNODE_FLAG_USE_GUID_PTR | WNODE_FLAG_USE_MOF_PTR;
static_assert(kDiagnosticHeaderFlags == 0x001A0000);

// The image name of the calling thread's process, or empty; released with
// ReleaseName.
struct ProcessName {
  PUNICODE_STRING name = nullptr;
  USHORT chars = 0;
  const char16_t* buffer() const { return name ? name->Buffer : nullptr; }
};
ProcessName CurrentProcessName() {
  ProcessName result;
  if (NT_SUCCESS(TavsenGetProcessImageName(k::PsGetCurrentProcess(), &result.name)) &&
      result.name) {
    result.chars = result.name->Length / 2;
  } else {
    result.name = nullptr;
  }
  return result;
}
void ReleaseName(ProcessName* name) {
  if (name->name) TavsenFreeTagged(name->name, kTagProcessImageName);
  name->name = nullptr;
}

ULONG ProcessIdOfCaller() {
  return static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(k::PsGetCurrentProcessId()));
}

}  // namespace

NTSTATUS TavsenWriteDiagnosticEvent(const GUID* eventClass, UCHAR level, ULONG enableBit,
                                    const TavsenEventField* fields, ULONG count) {
  const TavsenProviderRecord* provider = TavsenDiagnosticProvider();
  if ((provider->enableMask[0].load(std::memory_order_relaxed) & enableBit) == 0) {
    return STATUS_SUCCESS;
  }
  if (count > kMaxDiagnosticFields) return STATUS_INVALID_PARAMETER;
  struct {
    EVENT_TRACE_HEADER header;
    MOF_FIELD items[kMaxDiagnosticFields];
  } event{};
  event.header.Size = static_cast<USHORT>(sizeof(EVENT_TRACE_HEADER) + count * sizeof(MOF_FIELD));
  event.header.ClassLevel = level;
  // The session sits where the header's thread and process ids are.
  const ULONG64 logger = provider->loggerHandle;
  std::memcpy(&event.header.ThreadId, &logger, sizeof(logger));
  const auto classPointer = reinterpret_cast<ULONG64>(eventClass);
  std::memcpy(static_cast<void*>(&event.header.Guid), &classPointer, sizeof(classPointer));
  event.header.Flags = kDiagnosticHeaderFlags;
  for (ULONG i = 0; i < count; ++i) {
    event.items[i].DataPtr = reinterpret_cast<ULONG64>(fields[i].data);
    event.items[i].Length = fields[i].length;
  }
  // A diagnostic event never reports the failure of another one.
  return IoWMIWriteEvent(&event);
}

NTSTATUS TavsenWriteDriverEntryEvent(const TavsenDriverEntryInfo& info) {
  const char* lab = info.buildLab ? info.buildLab : "NULL";
  const TavsenEventField fields[] = {
      {&info.localTimeAtEntry, 8}, {&info.verifierEnabled, 4},
      {&info.driverVerified, 4},   {&info.verifierFlags, 4},
      {&info.buildNumber, 2},      {lab, static_cast<ULONG>(std::strlen(lab) + 1)},
  };
  return TavsenWriteDiagnosticEvent(&diagnostic_class::kDriverStart, kDiagInformation, 0x1, fields,
                                    6);
}

NTSTATUS TavsenWriteSafeModeEvent(ULONG safeBootMode, PCUNICODE_STRING fileVersion) {
  const USHORT chars = fileVersion ? fileVersion->Length / 2 : 0;
  const TavsenEventField fields[] = {
      {&safeBootMode, 4},
      {&chars, 2},
      {chars ? fileVersion->Buffer : nullptr, chars * 2u},
  };
  return TavsenWriteDiagnosticEvent(&diagnostic_class::kDriverStart, kDiagWarning, 0x2, fields, 3);
}

NTSTATUS TavsenWriteDriverEntryEndEvent(const TavsenDriverEntryEnd& end) {
  const bool failed = !NT_SUCCESS(end.status);
  const USHORT versionChars = end.fileVersion ? end.fileVersion->Length / 2 : 0;
  const USHORT volumeChars = end.systemVolumeName ? end.systemVolumeName->Length / 2 : 0;
  const ULONG reserved = 0;
  const TavsenEventField fields[] = {
      {&end.status, 4},
      {&end.initStage, 4},
      {&end.driverStateFlags, 4},
      {&end.parameterFlags, 4},
      {&versionChars, 2},
      {versionChars ? end.fileVersion->Buffer : nullptr, versionChars * 2u},
      {&end.imageTimeStamp, 8},
      {&end.imageChecksum, 4},
      {&end.localTimeAtEnd, 8},
      {&reserved, 4},
      {&end.codeIntegrityOptions, 4},
      {&volumeChars, 2},
      {volumeChars ? end.systemVolumeName->Buffer : nullptr, volumeChars * 2u},
      {&end.elapsedMicroseconds, 4},
  };
  // 5003 leads with the entry's status and stage; 5002 starts at the flags.
  return failed ? TavsenWriteDiagnosticEvent(&diagnostic_class::kDriverStart, kDiagError, 0x4,
                                             fields, 14)
                : TavsenWriteDiagnosticEvent(&diagnostic_class::kDriverStart, kDiagInformation, 0x1,
                                             fields + 2, 12);
}

NTSTATUS TavsenWriteCaptureStateEvent(NTSTATUS status, ULONG location, ULONG processCount,
                                      ULONG failureCount, ULONG elapsedMicroseconds) {
  if (NT_SUCCESS(status)) {
    const TavsenEventField fields[] = {
        {&processCount, 4}, {&failureCount, 4}, {&elapsedMicroseconds, 4}};
    return TavsenWriteDiagnosticEvent(&diagnostic_class::kCaptureState, kDiagInformation, 0x1,
                                      fields, 3);
  }
  const TavsenEventField fields[] = {
      {&status, 4}, {&location, 4}, {&processCount, 4}, {&elapsedMicroseconds, 4}};
  return TavsenWriteDiagnosticEvent(&diagnostic_class::kCaptureState, kDiagError, 0x4, fields, 4);
}

NTSTATUS TavsenWriteSensorWriteFailedEvent(NTSTATUS status, USHORT eventId) {
  if ((TavsenDiagnosticProvider()->enableMask[0].load(std::memory_order_relaxed) & 0x8) == 0) {
    return STATUS_SUCCESS;
  }
  const ULONG pid = ProcessIdOfCaller();
  ProcessName name = CurrentProcessName();
  const ULONG one = 1;
  const TavsenEventField fields[] = {
      {&status, 4},  {&pid, 4}, {&name.chars, 2}, {name.buffer(), name.chars * 2u},
      {&eventId, 2}, {&one, 4}, {&one, 4},
  };
  const NTSTATUS written =
      TavsenWriteDiagnosticEvent(&diagnostic_class::kSensorProvider, kDiagCritical, 0x8, fields, 7);
  ReleaseName(&name);
  return written;
}

NTSTATUS TavsenWriteProviderStateEvent(const GUID* provider, bool enabled, UCHAR level,
                                       ULONG64 flags) {
  if ((TavsenDiagnosticProvider()->enableMask[0].load(std::memory_order_relaxed) & 0x1) == 0) {
    return STATUS_SUCCESS;
  }
  const ULONG pid = ProcessIdOfCaller();
  ProcessName name = CurrentProcessName();
  const GUID guid = provider ? *provider : GUID{};
  const ULONG state = enabled ? 1 : 0;
  const ULONG64 zero = 0;
  const TavsenEventField fields[] = {
      {&pid, 4},   {&name.chars, 2}, {name.buffer(), name.chars * 2u},
      {&guid, 16}, {&state, 4},      {&level, 1},
      {&flags, 8}, {&zero, 8},
  };
  const NTSTATUS written = TavsenWriteDiagnosticEvent(&diagnostic_class::kSensorProvider,
                                                      kDiagInformation, 0x1, fields, 8);
  ReleaseName(&name);
  return written;
}

}  // namespace tavsen
