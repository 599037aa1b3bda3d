#pragma once

#include "platform/fltmgr/fltkernel.h"
#include "platform/kernel/io.h"
#include "tavsen/runtime/runtime.h"

// The driver's entry: numbered start stages, one global clean-up that takes
// down whatever the stages made, the filter unload decision and the
// shutdown notification.
namespace tavsen {

// DriverStateFlags bits.
inline constexpr ULONG kStateDiagnosticProvider = 0x1;
inline constexpr ULONG kStateProcessNotify = 0x4;
inline constexpr ULONG kStateThreadNotify = 0x8;
inline constexpr ULONG kStateLoadImageNotify = 0x10;
inline constexpr ULONG kStateVerifierEnabled = 0x20;
inline constexpr ULONG kStateDriverVerified = 0x40;
inline constexpr ULONG kStateShutdownRegistered = 0x80;
inline constexpr ULONG kStateCompanionAutoStart = 0x200;
inline constexpr ULONG kStateReducedMode = 0x400;
inline constexpr ULONG kStateShutdownReceived = 0x2000000;
inline constexpr ULONG kStateCleanupBegun = 0x4000000;
inline constexpr ULONG kStateProcessNotifyRemoving = 0x8000000;
inline constexpr ULONG kStateFilterUnregistering = 0x10000000;
inline constexpr ULONG kStateCleanupFinished = 0x20000000;
inline constexpr ULONG kStateUnloadBegun = 0x40000000;
inline constexpr ULONG kStateUnloadFinished = 0x80000000;

inline constexpr NTSTATUS STATUS_DRIVER_UNABLE_TO_LOAD = static_cast<NTSTATUS>(0xC000026Cu);
inline constexpr NTSTATUS kErrorLogInitFailure = static_cast<NTSTATUS>(0xE0010000u);

NTSTATUS DriverEntry(platform::kernel::PDRIVER_OBJECT driver, PCUNICODE_STRING registryPath);

// The full registration's unload routine: success, or STATUS_FLT_DO_NOT_DETACH.
NTSTATUS TavsenFilterUnload(ULONG flags);
// The reduced registration's unload routine.
NTSTATUS TavsenReducedFilterUnload(ULONG flags);
// The type of the shutdown device (stage 29).
inline constexpr ULONG kTavsenShutdownDeviceType = 0x1973;
// IRP_MJ_SHUTDOWN: sets the shutdown bit, writes event 5750 and completes the request.
NTSTATUS TavsenShutdownDispatch(platform::kernel::PDEVICE_OBJECT device,
                                platform::kernel::PIRP request);
// Takes down whatever is set up; safe on a partly started driver.
void TavsenGlobalCleanup();
void TavsenLogInitFailure(NTSTATUS errorCode, NTSTATUS status, ULONG stage);

// The stage begun last, the entry's status and the filter of the running
// mode (full or reduced; null when none is registered).
ULONG TavsenInitStage();
NTSTATUS TavsenEntryStatus();
platform::kernel::PFLT_FILTER TavsenDriverFilter();
// The unnamed device registered for shutdown notification (null when none).
platform::kernel::PDEVICE_OBJECT TavsenShutdownDevice();
// Whether the reduced registration is the one in place.
bool TavsenReducedModeActive();

}  // namespace tavsen
