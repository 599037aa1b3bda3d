// The sensor provider's event ids and the names the handlers log them by.
#pragma once

#include <cstdint>

namespace VELTA::BL {

enum SensorEventId : std::uint16_t {
  CreateProcessNotify = 1000,
  ExitProcessNotify = 1001,
  LoadImageNotify = 1002,
  ProcessEnumerationNotify = 1003,
  CreateSuspiciousProcessHandleNotify = 1004,
  DuplicateSuspiciousProcessHandleNotify = 1005,
  KernelProcessHandleNotify = 1006,
  CreateRemoteThreadNotify = 1007,
  ProcessTokenChangeNotify = 1008,
  CreateNewFileNotify = 1009,
  RegistrySetValueKeyNotify = 1010,
  RegistryDeleteValueKeyNotify = 1011,
  RegistryCreateKeyNotify = 1012,
  RegistryDeleteKeyNotify = 1013,
  RegistryRenameKeyNotify = 1014,
  RenameFileNotify = 1015,
  DeleteFileNotify = 1016,
  ChangeFileCreationTimeNotify = 1017,
};

// The log name of an id; "Invalid Sensor Event" for any other value.
const char* ToString(SensorEventId id);

}  // namespace VELTA::BL
