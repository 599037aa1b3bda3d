// IoCreateFile: a driver's open made as the calling thread's own, through
// every filter, with the handle in the caller's table.
#include <cstring>
#include <vector>

#include "platform/fltmgr/fltmgr_state.h"
#include "platform/kernel/access.h"
#include "platform/kernel/kernel_state.h"

namespace platform::kernel {

namespace {

constexpr ULONG kKnownCreateOptions = 0x00FFFFFF;
constexpr ULONG kSelfRelativeHeader = 20;

// The caller's token against the file's security (owner, group, DACL as the
// file system reports them). A file that does not exist has nothing to check:
// the open reports it.
NTSTATUS CheckCallerAccess(PFILE_OBJECT file, ACCESS_MASK access) {
  std::vector<uint8_t> bytes(512);
  ULONG needed = 0;
  NTSTATUS status = FltQuerySecurityObject(nullptr, file, 0x7, bytes.data(),
                                           static_cast<ULONG>(bytes.size()), &needed);
  if (status == STATUS_BUFFER_TOO_SMALL && needed > bytes.size()) {
    bytes.resize(needed);
    status = FltQuerySecurityObject(nullptr, file, 0x7, bytes.data(), needed, &needed);
  }
  if (status == STATUS_OBJECT_NAME_NOT_FOUND) return STATUS_SUCCESS;
  if (!NT_SUCCESS(status)) return status;
  if (needed < kSelfRelativeHeader) return STATUS_INVALID_SECURITY_DESCR;
  SECURITY_DESCRIPTOR descriptor{};
  ULONG daclOffset = 0;
  std::memcpy(&descriptor.Control, bytes.data() + 2, 2);
  std::memcpy(&daclOffset, bytes.data() + 16, 4);
  if ((descriptor.Control & SE_DACL_PRESENT) && daclOffset) {
    if (daclOffset + sizeof(ACL) > needed) return STATUS_INVALID_SECURITY_DESCR;
    descriptor.Dacl = reinterpret_cast<PACL>(bytes.data() + daclOffset);
  }
  GENERIC_MAPPING mapping{0x120089, 0x120116, 0x1200A0, 0x1F01FF};
  SECURITY_SUBJECT_CONTEXT subject;
  SeCaptureSubjectContext(&subject);
  ACCESS_MASK granted = 0;
  NTSTATUS accessStatus = STATUS_ACCESS_DENIED;
  SeAccessCheck(&descriptor, &subject, FALSE, access, 0, nullptr, &mapping, UserMode, &granted,
                &accessStatus);
  SeReleaseSubjectContext(&subject);
  return accessStatus;
}

}  // namespace

NTSTATUS IoCreateFile(PHANDLE fileHandle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes,
                      PIO_STATUS_BLOCK ioStatus, PLARGE_INTEGER, ULONG, ULONG shareAccess,
                      ULONG disposition, ULONG createOptions, PVOID, ULONG, CREATE_FILE_TYPE type,
                      PVOID, ULONG options) {
  *fileHandle = nullptr;
  if (!attributes || !attributes->ObjectName || !ioStatus || type != CreateFileTypeNone) {
    return STATUS_INVALID_PARAMETER;
  }
  if ((options & IO_CHECK_CREATE_PARAMETERS) &&
      (disposition > FILE_OVERWRITE_IF || (createOptions & ~kKnownCreateOptions))) {
    return ioStatus->Status = STATUS_INVALID_PARAMETER;
  }
  ResolvedPath path = ResolvePath(KsimToText(attributes->ObjectName));
  if (!NT_SUCCESS(path.status)) return ioStatus->Status = path.status;
  PFILE_OBJECT file = NewFileObject(path.volume, path);
  FileState* state = StateOf(file);
  const bool checked =
      (options & IO_FORCE_ACCESS_CHECK) || (attributes->Attributes & OBJ_FORCE_ACCESS_CHECK);
  if (checked) {
    if (NTSTATUS denied = CheckCallerAccess(file, access); !NT_SUCCESS(denied)) {
      EndFailedOpen(file);
      return ioStatus->Status = denied;
    }
  }
  if (options & IO_IGNORE_SHARE_ACCESS_CHECK) shareAccess = 7;
  Operation op;
  op.iopb.MajorFunction = IRP_MJ_CREATE;
  op.data.Flags = FLTFL_CALLBACK_DATA_IRP_OPERATION;
  op.data.Thread = PsGetCurrentThread();
  op.data.RequestorMode = checked ? UserMode : KernelMode;
  op.security.DesiredAccess = access;
  op.security.FullCreateOptions = createOptions;
  op.iopb.Parameters.Create.SecurityContext = &op.security;
  op.iopb.Parameters.Create.Options = (disposition << 24) | (createOptions & kKnownCreateOptions);
  op.iopb.Parameters.Create.ShareAccess = static_cast<USHORT>(shareAccess);
  std::vector<PendingPost> posts;
  if (!RunPreCallbacks(op, path.volume, file, &posts)) {
    ULONG_PTR information = 0;
    op.data.IoStatus.Status =
        OpenOnVolume(file, disposition, access, shareAccess, createOptions, &information);
    op.data.IoStatus.Information = information;
  }
  RunPostCallbacks(op, path.volume, file, posts);
  NTSTATUS status = op.data.IoStatus.Status;
  if (state->cancelled && NT_SUCCESS(status)) status = STATUS_CANCELLED;
  ioStatus->Status = status;
  ioStatus->Information = op.data.IoStatus.Information;
  if (!NT_SUCCESS(status)) {
    CloseOnVolume(file);
    EndFailedOpen(file);
    return status;
  }
  state->handedOut = true;
  *fileHandle = KsimInsertHandle(file, IoFileObjectType, access,
                                 (attributes->Attributes & OBJ_KERNEL_HANDLE) != 0);
  return STATUS_SUCCESS;
}

}  // namespace platform::kernel
