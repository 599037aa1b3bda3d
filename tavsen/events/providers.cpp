#include "tavsen/events/providers.h"

#include <cstring>

#include "tavsen/events/diagnostic_events.h"

namespace tavsen {
namespace {

constexpr ULONG64 kChannelBit = 0x8000000000000000ull;

// Sensor provider: bit i is event 1000 + i, keyword bit i plus the channel
// bit, level 4 (informational).
struct SensorTables {
  ULONG64 keywords[kSensorEnableBits];
  UCHAR levels[kSensorEnableBits];
};
constexpr SensorTables MakeSensorTables() {
  SensorTables t{};
  for (USHORT i = 0; i < kSensorEnableBits; ++i) {
    t.keywords[i] = kChannelBit | (1ull << i);
    t.levels[i] = 4;
  }
  return t;
}
constexpr SensorTables kSensorTables = MakeSensorTables();

// Diagnostic provider: (keyword, level) per bit; the driver's own events use
// bits 0-3 (keyword 0x1 at levels 4, 3, 2, 1).
constexpr ULONG64 kDiagnosticKeywords[kDiagnosticEnableBits] = {
    kChannelBit | 0x1,   kChannelBit | 0x1,   kChannelBit | 0x1,   kChannelBit | 0x1,
    kChannelBit | 0x2,   kChannelBit | 0x2,   kChannelBit | 0x2,   kChannelBit | 0x4,
    kChannelBit | 0x4,   kChannelBit | 0x4,   kChannelBit | 0x8,   kChannelBit | 0x8,
    kChannelBit | 0x10,  kChannelBit | 0x10,  kChannelBit | 0x20,  kChannelBit | 0x20,
    kChannelBit | 0x40,  kChannelBit | 0x40,  kChannelBit | 0x80,  kChannelBit | 0x80,
    kChannelBit | 0x80,  kChannelBit | 0x100, kChannelBit | 0x200, kChannelBit | 0x200,
    kChannelBit | 0x800, kChannelBit | 0x800, kChannelBit | 0x10,  kChannelBit | 0x400,
    kChannelBit | 0x400, kChannelBit | 0x400,
};
constexpr UCHAR kDiagnosticLevels[kDiagnosticEnableBits] = {
    4, 3, 2, 1, 4, 2, 3, 2, 3, 4, 2, 3, 3, 2, 4, 2, 1, 4, 4, 2, 3, 3, 3, 4, 4, 2, 4, 3, 2, 1,
};

std::atomic<ULONG> g_sensorMask[1];
std::atomic<ULONG> g_diagnosticMask[1];

TavsenProviderRecord g_sensor{nullptr,
                              0,
                              nullptr,
                              nullptr,
                              0,
                              0,
                              0,
                              0,
                              kSensorEnableBits,
                              g_sensorMask,
                              kSensorTables.keywords,
                              kSensorTables.levels};
TavsenProviderRecord g_diagnostic{nullptr,
                                  0,
                                  nullptr,
                                  nullptr,
                                  0,
                                  0,
                                  0,
                                  0,
                                  kDiagnosticEnableBits,
                                  g_diagnosticMask,
                                  kDiagnosticKeywords,
                                  kDiagnosticLevels};

std::atomic<TavsenRegistryMonitorHook> g_registryHook{nullptr};

ULONG MaskWords(const TavsenProviderRecord* record) {
  return (record->enableBitCount - 1u) / 32u + 1u;
}

void ClearMask(TavsenProviderRecord* record) {
  for (ULONG w = 0; w < MaskWords(record); ++w) {
    record->enableMask[w].store(0, std::memory_order_relaxed);
  }
}

// A bit is set when its level is 0 or not above the session's level, and its
// keyword is 0 or its low 32 bits meet the session's 32-bit flags.
void RecomputeMask(TavsenProviderRecord* record) {
  for (ULONG i = 0; i < record->enableBitCount; ++i) {
    const UCHAR level = record->levels[i];
    const ULONG64 keyword = record->keywords[i];
    const ULONG bit = 1u << (i % 32);
    std::atomic<ULONG>& word = record->enableMask[i / 32];
    if ((level != 0 && level > record->enableLevel) ||
        (keyword != 0 && (static_cast<ULONG>(keyword) & record->enableFlags) == 0)) {
      word.fetch_and(~bit, std::memory_order_relaxed);
    } else {
      word.fetch_or(bit, std::memory_order_relaxed);
    }
  }
}

// The 56-byte registration information: one traced, trace-control GUID.
constexpr ULONG kRegInfoSize = 56;
static_assert(sizeof(WMIREGINFOW) == kRegInfoSize);

NTSTATUS RegistrationInformation(const TavsenProviderRecord* record, ULONG bufferSize, PVOID buffer,
                                 ULONG* returnedSize) {
  if (bufferSize >= kRegInfoSize) {
    std::memset(buffer, 0, bufferSize);
    WMIREGINFOW info{};
    info.BufferSize = kRegInfoSize;
    info.GuidCount = 1;
    info.WmiRegGuid[0].Guid = *record->guid;
    info.WmiRegGuid[0].Flags = WMIREG_FLAG_TRACED_GUID | WMIREG_FLAG_TRACE_CONTROL_GUID;
    std::memcpy(buffer, &info, kRegInfoSize);
    *returnedSize = kRegInfoSize;
    return STATUS_SUCCESS;
  }
  if (bufferSize >= sizeof(ULONG)) {
    std::memcpy(buffer, &kRegInfoSize, sizeof(ULONG));
    *returnedSize = sizeof(ULONG);
  }
  return STATUS_BUFFER_TOO_SMALL;
}

NTSTATUS EnableOrDisable(UCHAR minorFunction, TavsenProviderRecord* record, ULONG bufferSize,
                         PVOID buffer) {
  if (!record) return STATUS_WMI_GUID_NOT_FOUND;
  if (bufferSize < sizeof(WNODE_HEADER) || !buffer) return STATUS_INVALID_PARAMETER;
  NTSTATUS status = STATUS_SUCCESS;
  if (minorFunction == IRP_MN_ENABLE_EVENTS) {
    WNODE_HEADER wnode;
    std::memcpy(&wnode, buffer, sizeof(wnode));
    record->loggerHandle = wnode.HistoricalContext;
    ULONG level = 0;
    if (NT_SUCCESS(WmiQueryTraceInformation(TraceEnableLevelClass, &level, sizeof(level), nullptr,
                                            buffer))) {
      record->enableLevel = static_cast<UCHAR>(level);
    }
    ULONG flags = 0;
    status =
        WmiQueryTraceInformation(TraceEnableFlagsClass, &flags, sizeof(flags), nullptr, buffer);
    if (NT_SUCCESS(status)) record->enableFlags = flags;
    record->enabled = 1;
    RecomputeMask(record);
  } else {
    record->enableFlags = 0;
    record->enabled = 0;
    record->enableLevel = 0;
    record->loggerHandle = 0;
    ClearMask(record);
  }
  TavsenProviderStateChanged(record->guid, record->loggerHandle, record->enabled != 0,
                             record->enableFlags, record->enableLevel);
  return status;
}

}  // namespace

TavsenProviderRecord* TavsenSensorProvider() {
  return &g_sensor;
}

TavsenProviderRecord* TavsenDiagnosticProvider() {
  return &g_diagnostic;
}

NTSTATUS TavsenRegisterEtwProvider(const GUID* guid, WMIENTRY callback,
                                   TavsenProviderRecord* record, void** slot) {
  if (!record || !slot) return STATUS_INVALID_PARAMETER;
  if (*slot) return STATUS_SUCCESS;
  record->callback = callback ? callback : TavsenTraceControlCallback;
  record->guid = guid;
  const NTSTATUS status = IoWMIRegistrationControl(
      record, WMIREG_FLAG_CALLBACK | WMIREG_FLAG_TRACE_PROVIDER | WMIREG_ACTION_REGISTER);
  *slot = record;
  return status;
}

NTSTATUS TavsenUnregisterEtwProvider(TavsenProviderRecord* record) {
  if (!record) return STATUS_INVALID_PARAMETER;
  if (!record->registrationSlot) return STATUS_SUCCESS;
  record->enabled = 0;
  IoWMIRegistrationControl(record, WMIREG_FLAG_CALLBACK | WMIREG_ACTION_DEREGISTER);
  record->enableFlags = 0;
  record->enableLevel = 0;
  record->loggerHandle = 0;
  ClearMask(record);
  record->registrationSlot = nullptr;
  return STATUS_SUCCESS;
}

NTSTATUS TavsenTraceControlCallback(UCHAR minorFunction, PVOID, ULONG bufferSize, PVOID buffer,
                                    PVOID context, ULONG* returnedSize) {
  ULONG ignored = 0;
  if (!returnedSize) returnedSize = &ignored;
  *returnedSize = 0;
  auto* record = static_cast<TavsenProviderRecord*>(context);
  switch (minorFunction) {
    case IRP_MN_ENABLE_EVENTS:
    case IRP_MN_DISABLE_EVENTS:
      return EnableOrDisable(minorFunction, record, bufferSize, buffer);
    case 6:  // collection on
    case 7:  // collection off
      return STATUS_SUCCESS;
    case IRP_MN_REGINFO:
      if (!record || !buffer) return STATUS_INVALID_PARAMETER;
      return RegistrationInformation(record, bufferSize, buffer, returnedSize);
    default:  // 0-3 (data queries and changes) and anything unknown
      return STATUS_INVALID_DEVICE_REQUEST;
  }
}

void TavsenProviderStateChanged(const GUID* guid, ULONG64, bool enabled, ULONG enableFlags,
                                UCHAR enableLevel) {
  TavsenWriteProviderStateEvent(guid, enabled, enableLevel, enableFlags);
  if (guid && *guid == kTavsenDataProviderId) {
    if (auto hook = g_registryHook.load()) hook(enabled);
  }
}

void TavsenSetRegistryMonitorHook(TavsenRegistryMonitorHook hook) {
  g_registryHook.store(hook);
}

}  // namespace tavsen
