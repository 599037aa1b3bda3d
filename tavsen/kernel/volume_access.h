#pragma once

#include "platform/fltmgr/fltkernel.h"
#include "tavsen/runtime/runtime.h"

// File and volume access and caller probes of the driver. Where the system's own reader
// walks undocumented structures (the redirector's control blocks, the
// kernel's unwinder), the answer here is the documented "unknown".
namespace tavsen {

// A file create of the filter's own, below its callbacks: FltCreateFileEx when
// it was resolved, else FltCreateFile and, when a file object is wanted, a
// kernel-mode reference of the new handle with the same access (the handle is
// closed when that fails). On failure both outputs are 0; on success the
// result is the I/O status block's.
NTSTATUS TavsenCreateFile(platform::kernel::PFLT_FILTER filter,
                          platform::kernel::PFLT_INSTANCE instance, HANDLE* handle,
                          platform::kernel::PFILE_OBJECT* fileObject, ACCESS_MASK access,
                          platform::kernel::POBJECT_ATTRIBUTES attributes,
                          platform::kernel::PIO_STATUS_BLOCK ioStatus,
                          platform::kernel::PLARGE_INTEGER allocationSize, ULONG fileAttributes,
                          ULONG shareAccess, ULONG disposition, ULONG createOptions, void* eaBuffer,
                          ULONG eaLength, ULONG flags);

// Opens a process's image again by its (normalized) name for execute, sharing
// everything and ignoring share access. The caller closes the handle and
// dereferences the file object.
NTSTATUS TavsenReopenImageFile(platform::kernel::PFLT_FILTER filter,
                               platform::kernel::PFLT_INSTANCE instance, PCUNICODE_STRING name,
                               platform::kernel::PFILE_OBJECT* fileObject, HANDLE* handle);

// A file-information query below the driver, synchronous; `returned` only on success.
NTSTATUS TavsenQueryFileInformationSync(platform::kernel::PFLT_INSTANCE instance,
                                        platform::kernel::PFILE_OBJECT fileObject, void* buffer,
                                        ULONG length,
                                        platform::kernel::FILE_INFORMATION_CLASS infoClass,
                                        ULONG* returned);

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
