#pragma once

#include "platform/fltmgr/fltkernel.h"
#include "tavsen/runtime/runtime.h"

// Volume facts and caller probes of the driver. Where the system's own reader
// walks undocumented structures (the redirector's control blocks, the
// kernel's unwinder), the answer here is the documented "unknown".
namespace tavsen {

// Opens the instance's volume itself (its device name) as the filter's own
// I/O, for volume controls. The file object is handed out only when asked;
// the caller closes the handle and dereferences the file object.
NTSTATUS TavsenOpenVolume(platform::kernel::PFLT_FILTER filter,
                          platform::kernel::PFLT_INSTANCE instance, HANDLE* handle,
                          platform::kernel::PFILE_OBJECT* fileObject);

// The Filter Manager's file-system type of the volume (FLT_FSTYPE_NTFS is 2).
NTSTATUS TavsenGetVolumeFileSystemType(platform::kernel::PFLT_VOLUME volume, ULONG* type);

// Whether a network file's connection loops back to this machine. No network
// redirector runs here, so no connection does: always 0.
uint8_t TavsenIsLoopbackConnection(const void* fsContext);

// A 64-bit value from a caller's stack frame. There is no unwinder to walk
// the frames with: STATUS_NOT_SUPPORTED, and `value` is cleared.
NTSTATUS TavsenReadCallerStackValue(ULONG framesUp, ULONG slotIndex, ULONG64* value);

}  // namespace tavsen
