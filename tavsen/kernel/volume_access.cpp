#include "tavsen/kernel/volume_access.h"

namespace tavsen {

namespace k = platform::kernel;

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
  status = k::FltCreateFileEx(filter, instance, handle, &file, kSyncReadWriteAttributes,
                              &attributes, &io, nullptr, 0, 7, k::FILE_OPEN, kSynchronousNonAlert,
                              nullptr, 0, kNoShareOrParameterChecks);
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
