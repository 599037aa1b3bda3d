#pragma once

#include <atomic>

#include "platform/etw/etw.h"
#include "platform/kernel/wmi.h"
#include "tavsen/runtime/runtime.h"

// The driver's two trace providers: the sensor provider (manifest events
// 1000-1017) and the diagnostic provider (classic events of the driver's own
// life). Both register as traced WMI GUIDs with one trace-control callback;
// sessions enable them through it, and the callback turns the session's level
// and flags into one enable bit per (keyword, level) pair that writers test.
namespace tavsen {

struct TavsenProviderRecord {
  // First field: the record's address is what the WMI registration is given.
  WMIENTRY callback;
  ULONG64 loggerHandle;    // the enabling session; 0 while disabled
  void* registrationSlot;  // the record's own address once registration was tried
  const GUID* guid;
  ULONG enableFlags;
  ULONG enabled;
  UCHAR enableLevel;
  UCHAR reserved;
  USHORT enableBitCount;
  std::atomic<ULONG>* enableMask;  // (count - 1) / 32 + 1 words
  const ULONG64* keywords;         // one per enable bit
  const UCHAR* levels;             // one per enable bit
};
static_assert(offsetof(TavsenProviderRecord, callback) == 0);

// {c19a3967-0ac9-43da-8d44-40583258013f}
inline constexpr GUID kTavsenDataProviderId{
    0xc19a3967, 0x0ac9, 0x43da, {0x8d, 0x44, 0x40, 0x58, 0x32, 0x58, 0x01, 0x3f}};
// {B9BD8E89-C6A7-4E48-973A-E3D578C5A452}
inline constexpr GUID kTavsenDiagnosticProviderId{
    0xB9BD8E89, 0xC6A7, 0x4E48, {0x97, 0x3A, 0xE3, 0xD5, 0x78, 0xC5, 0xA4, 0x52}};

inline constexpr USHORT kSensorEnableBits = 18;
inline constexpr USHORT kDiagnosticEnableBits = 30;

TavsenProviderRecord* TavsenSensorProvider();
TavsenProviderRecord* TavsenDiagnosticProvider();

// Whether enable bit `bit` of the provider is set: one load of one word.
inline bool TavsenProviderBitSet(const TavsenProviderRecord* provider, ULONG bit) {
  return (provider->enableMask[bit / 32].load(std::memory_order_relaxed) >> (bit % 32)) & 1u;
}

// STATUS_INVALID_PARAMETER for a null record or slot; success when the slot
// is already set. Otherwise registers (callback null: the common one) and
// sets the slot whatever the registration answered, so a later
// unregistration also deregisters.
NTSTATUS TavsenRegisterEtwProvider(const GUID* guid, WMIENTRY callback,
                                   TavsenProviderRecord* record, void** slot);
NTSTATUS TavsenUnregisterEtwProvider(TavsenProviderRecord* record);

// The trace-control callback of both providers (context: the record).
NTSTATUS TavsenTraceControlCallback(UCHAR minorFunction, PVOID dataPath, ULONG bufferSize,
                                    PVOID buffer, PVOID context, ULONG* returnedSize);

// Called after every enable or disable notification of either provider.
void TavsenProviderStateChanged(const GUID* guid, ULONG64 loggerHandle, bool enabled,
                                ULONG enableFlags, UCHAR enableLevel);

// The registry monitor's answer to a sensor enable change (register its
// callback when enabled, unregister when disabled). It installs itself here;
// until then a change only reaches the diagnostic event.
using TavsenRegistryMonitorHook = void (*)(bool enabled);
void TavsenSetRegistryMonitorHook(TavsenRegistryMonitorHook hook);

}  // namespace tavsen
