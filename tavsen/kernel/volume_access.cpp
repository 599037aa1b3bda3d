#include "tavsen/kernel/volume_access.h"

namespace tavsen {

namespace k = platform::kernel;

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
