#pragma once

#include "platform/kernel/registry.h"
#include "tavsen/runtime/runtime.h"

// The registry change monitor: turns value sets, value deletions, key
// creations, deletions and renames made by user-mode callers into the sensor
// events 1010-1014. Its callback is registered only while a trace session
// enables at least one of those events; it observes only and always lets the
// operation through. Key paths are cached per key control block until a
// handle to the key is closed or the key gets a new name.
//
// Driver start calls TavsenInitializeRegistryMonitor once (after the process
// table and the sensor provider exist); it hooks the monitor to the sensor
// provider's enable changes and registers the callback if events 1010-1014
// are already enabled. The driver's clean-up calls
// TavsenShutdownRegistryMonitor.
namespace tavsen {

inline constexpr ULONG kTagRegistryOperation = PoolTag("SMHs");
inline constexpr ULONG kTagKcbContext = PoolTag("SMHB");
inline constexpr ULONG kTagKeyNameRecord = PoolTag("SMHC");
inline constexpr ULONG kTagKcbBuckets = PoolTag("SMHD");
inline constexpr ULONG kTagKeyName = PoolTag("SMHA");
inline constexpr ULONG kTagValueNameCopy = PoolTag("SMHy");
inline constexpr ULONG kTagRenamedKeyName = PoolTag("SMH2");
inline constexpr ULONG kTagNewValueData = PoolTag("SMHt");

// Monitor state word.
inline constexpr ULONG kRegistryMonitorInitialised = 0x1;
inline constexpr ULONG kRegistryMonitorOperationList = 0x2;
inline constexpr ULONG kRegistryMonitorEntryList = 0x4;
inline constexpr ULONG kRegistryMonitorNameList = 0x8;
inline constexpr ULONG kRegistryMonitorReady = 0x10;
inline constexpr ULONG kRegistryMonitorShuttingDown = 0x40000000;
inline constexpr ULONG kRegistryMonitorShutDown = 0x80000000;

// Run-time configuration flag (CapturePreviousValueData): capture the
// previous data of a set value and drop writes that leave it unchanged.
inline constexpr ULONG64 kConfigCapturePreviousValueData = 0x1;

// RegistryFlags of event 1010.
inline constexpr ULONG kRegistryNewDataNotCaptured = 0x1;
inline constexpr ULONG kRegistryNewDataTruncated = 0x2;
inline constexpr ULONG kRegistryValueWasAbsent = 0x4;
inline constexpr ULONG kRegistryPreviousNotRead = 0x8;
inline constexpr ULONG kRegistryPreviousTruncated = 0x10;

// Per-process FilterFlags bits: no event of that class for the process.
inline constexpr ULONG64 kFilterRegistrySetValue = 0x1000000;
inline constexpr ULONG64 kFilterRegistryDeleteValue = 0x2000000;
inline constexpr ULONG64 kFilterRegistryCreateKey = 0x4000000;
inline constexpr ULONG64 kFilterRegistryDeleteKey = 0x8000000;
inline constexpr ULONG64 kFilterRegistryRenameKey = 0x10000000;

// Creates the lists, the lookaside lists and the name cache (sizes from
// the parameters), installs the provider hook and brings the callback in
// line with the enable bits.
NTSTATUS TavsenInitializeRegistryMonitor();
// Sets the shutting-down flag, unregisters, frees the cache and the lists.
void TavsenShutdownRegistryMonitor();
ULONG TavsenRegistryMonitorState();

// Under the registration lock: registers the callback while one of events
// 1010-1014 is enabled and `disable` is clear, unregisters it otherwise.
NTSTATUS TavsenUpdateRegistryCallback(bool disable);
// The same without the lock: 0xC01C0007 when the monitor is not ready,
// 0xC0000718 when asked to register twice, 0 when nothing was to be done.
NTSTATUS TavsenRegisterRegistryCallback(bool disable);
bool TavsenRegistryCallbackRegistered();

// The registered routine: argument1 is the notify class, argument2 the
// notification's information. Always STATUS_SUCCESS.
NTSTATUS TavsenRegistryCallback(platform::kernel::PVOID context, platform::kernel::PVOID argument1,
                                platform::kernel::PVOID argument2);

// Counters for diagnostics.
struct TavsenRegistryStatistics {
  ULONG kernelCallers;
  ULONG skipped;
  ULONG filtered;
  ULONG failedLookups;
  ULONG cacheHits;
  ULONG cacheMisses;
  ULONG unchangedWrites;
  ULONG registrations;
  ULONG unregistrations;
  ULONG apcsDisabledCallers;  // with CheckAadInRegistryCallback
  ULONG cacheEntries;
  ULONG pendingOperations;
};
TavsenRegistryStatistics TavsenRegistryMonitorStatistics();

}  // namespace tavsen
