#include "tavsen/kernel/volume_access.h"

#include "tavsen/kernel/system_services.h"

namespace tavsen {

namespace k = platform::kernel;

NTSTATUS TavsenCreateFile(k::PFLT_FILTER filter, k::PFLT_INSTANCE instance, HANDLE* handle,
                          k::PFILE_OBJECT* fileObject, ACCESS_MASK access,
                          k::POBJECT_ATTRIBUTES attributes, k::PIO_STATUS_BLOCK ioStatus,
                          k::PLARGE_INTEGER allocationSize, ULONG fileAttributes, ULONG shareAccess,
                          ULONG disposition, ULONG createOptions, void* eaBuffer, ULONG eaLength,
                          ULONG flags) {
  *handle = nullptr;
  if (fileObject) *fileObject = nullptr;
  NTSTATUS status;
  if (TavsenFltCreateFileExRoutine createEx = TavsenResolvedFltCreateFileEx()) {
    status = createEx(filter, instance, handle, fileObject, access, attributes, ioStatus,
                      allocationSize, fileAttributes, shareAccess, disposition, createOptions,
                      eaBuffer, eaLength, flags);
  } else {
    status = k::FltCreateFile(filter, instance, handle, access, attributes, ioStatus,
                              allocationSize, fileAttributes, shareAccess, disposition,
                              createOptions, eaBuffer, eaLength, flags);
    if (NT_SUCCESS(status) && fileObject) {
      void* object = nullptr;
      status = k::ObReferenceObjectByHandle(*handle, access, k::IoFileObjectType, k::KernelMode,
                                            &object, nullptr);
      if (NT_SUCCESS(status)) {
        *fileObject = static_cast<k::PFILE_OBJECT>(object);
      } else {
        k::FltClose(*handle);
      }
    }
  }
  if (!NT_SUCCESS(status)) {
    *handle = nullptr;
    if (fileObject) *fileObject = nullptr;
    return status;
  }
  return ioStatus->Status;
}

NTSTATUS TavsenReopenImageFile(k::PFLT_FILTER filter, k::PFLT_INSTANCE instance,
                               PCUNICODE_STRING name, k::PFILE_OBJECT* fileObject, HANDLE* handle) {
  k::OBJECT_ATTRIBUTES attributes;
  k::InitializeObjectAttributes(&attributes, const_cast<PUNICODE_STRING>(name),
                                k::OBJ_KERNEL_HANDLE | k::OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  k::IO_STATUS_BLOCK io{};
  constexpr ULONG kSynchronousNonAlert = 0x20;
  return TavsenCreateFile(
      filter, instance, handle, fileObject, k::FILE_EXECUTE, &attributes, &io, nullptr, 0,
      k::FILE_SHARE_READ | k::FILE_SHARE_WRITE | k::FILE_SHARE_DELETE, k::FILE_OPEN,
      kSynchronousNonAlert, nullptr, 0, k::IO_IGNORE_SHARE_ACCESS_CHECK);
}

NTSTATUS TavsenQueryFileInformationSync(k::PFLT_INSTANCE instance, k::PFILE_OBJECT fileObject,
                                        void* buffer, ULONG length,
                                        k::FILE_INFORMATION_CLASS infoClass, ULONG* returned) {
  // The Filter Manager's own query is a synchronous request below every
  // filter: the callback data the system's form allocates for it is internal here.
  ULONG got = 0;
  NTSTATUS status =
      k::FltQueryInformationFile(instance, fileObject, buffer, length, infoClass, &got);
  if (NT_SUCCESS(status) && returned) *returned = got;
  return status;
}

NTSTATUS TavsenOpenVolume(k::PFLT_FILTER filter, k::PFLT_INSTANCE instance, HANDLE* handle,
                          k::PFILE_OBJECT* fileObject) {
  *handle = nullptr;
  if (fileObject) *fileObject = nullptr;
  k::PFLT_VOLUME volume = nullptr;
  NTSTATUS status = k::FltGetVolumeFromInstance(instance, &volume);
  if (!NT_SUCCESS(status)) return status;
  char16_t text[128];
  k::UNICODE_STRING name{0, sizeof text, text};
  ULONG needed = 0;
  status = k::FltGetVolumeName(volume, &name, &needed);
  k::FltObjectDereference(volume);
  if (!NT_SUCCESS(status)) return status;
  k::OBJECT_ATTRIBUTES attributes;
  k::InitializeObjectAttributes(&attributes, &name, k::OBJ_KERNEL_HANDLE | k::OBJ_CASE_INSENSITIVE,
                                nullptr, nullptr);
  k::IO_STATUS_BLOCK io{};
  constexpr ACCESS_MASK kSyncReadWriteAttributes = 0x100180;
  constexpr ULONG kSynchronousNonAlert = 0x20;
  constexpr ULONG kNoShareOrParameterChecks = 0x900;
  k::PFILE_OBJECT file = nullptr;
  status = TavsenCreateFile(filter, instance, handle, &file, kSyncReadWriteAttributes, &attributes,
                            &io, nullptr, 0, 7, k::FILE_OPEN, kSynchronousNonAlert, nullptr, 0,
                            kNoShareOrParameterChecks);
  if (!NT_SUCCESS(status)) return status;
  if (fileObject) {
    *fileObject = file;
  } else {
    k::ObDereferenceObject(file);
  }
  return STATUS_SUCCESS;
}

NTSTATUS TavsenGetVolumeFileSystemType(k::PFLT_VOLUME volume, ULONG* type) {
  *type = 0;
  if (!volume) return STATUS_INVALID_PARAMETER;
  k::FLT_VOLUME_PROPERTIES properties{};
  ULONG returned = 0;
  NTSTATUS status = k::FltGetVolumeProperties(volume, &properties, sizeof properties, &returned);
  if (!NT_SUCCESS(status)) return status;
  *type = static_cast<ULONG>(properties.FileSystemType);
  return STATUS_SUCCESS;
}

uint8_t TavsenIsLoopbackConnection(const void*) {
  return 0;
}

NTSTATUS TavsenReadCallerStackValue(ULONG, ULONG, ULONG64* value) {
  if (value) *value = 0;
  return STATUS_NOT_SUPPORTED;
}

}  // namespace tavsen
