#pragma once

#include "platform/fltmgr/fltkernel.h"
#include "platform/kernel/process.h"
#include "tavsen/runtime/runtime.h"

// The optional kernel routines and the process services the driver calls,
// resolved once at start. The kernel here exports the services by name, so
// they are looked up as routines instead of through the service table.
namespace tavsen {

NTSTATUS TavsenResolveSystemServices(ULONG* dataScanSectionsAvailable);
// Forgets what was resolved (driver unload in tests).
void TavsenResetSystemServices();

bool TavsenAreAllApcsDisabled();
NTSTATUS TavsenQueryVirtualMemory(HANDLE process, void* address, ULONG infoClass, void* info,
                                  SIZE_T length, SIZE_T* returnLength);
NTSTATUS TavsenSuspendProcess(HANDLE process);
NTSTATUS TavsenResumeProcess(HANDLE process);
// The Filter Manager's create with a file object, when it has one (null
// before resolution or when absent).
using TavsenFltCreateFileExRoutine = decltype(&platform::kernel::FltCreateFileEx);
TavsenFltCreateFileExRoutine TavsenResolvedFltCreateFileEx();

// The routine's ten arguments are not simulated: STATUS_PROCEDURE_NOT_FOUND
// whenever the routine is absent, which it is on the target kernel.
NTSTATUS TavsenCreateSectionForDataScanAvailable();

// A new non-paged "SePa" block: a counted string header followed by the
// characters of the process's image file name (empty when it has none).
// Freed with TavsenFreeTagged(kTagProcessImageName).
NTSTATUS TavsenGetProcessImageName(platform::kernel::PEPROCESS process, PUNICODE_STRING* name);

}  // namespace tavsen
