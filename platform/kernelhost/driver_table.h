// The drivers the kernel host can load, by service name: each entry is the
// driver's DriverEntry and its unload routine, as the I/O manager would find
// them in the image. Drivers add themselves with a static DriverRegistration.
#pragma once

#include <string>

#include "platform/fltmgr/fltkernel.h"
#include "platform/kernel/io.h"

namespace platform::kernel {

using PDRIVER_INITIALIZE = NTSTATUS (*)(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);
using PDRIVER_UNLOAD = void (*)(PDRIVER_OBJECT driver);

struct DriverEntryPoints {
  PDRIVER_INITIALIZE entry = nullptr;
  PDRIVER_UNLOAD unload = nullptr;  // null: the driver cannot be unloaded
};

// Adds a driver under its service name (case-insensitive); a second one with
// the same name replaces the first.
void RegisterDriver(const std::u16string& serviceName, DriverEntryPoints points);
// The driver's entry points, or null when no driver has that name.
const DriverEntryPoints* FindDriver(const std::u16string& serviceName);

struct DriverRegistration {
  DriverRegistration(const char16_t* serviceName, DriverEntryPoints points) {
    RegisterDriver(serviceName, points);
  }
};

// One loaded driver: DriverEntry ran with its registry path
// \REGISTRY\MACHINE\SYSTEM\CurrentControlSet\Services\<name>.
class LoadedDriver {
 public:
  LoadedDriver() = default;
  ~LoadedDriver();
  LoadedDriver(const LoadedDriver&) = delete;
  LoadedDriver& operator=(const LoadedDriver&) = delete;

  // STATUS_OBJECT_NAME_NOT_FOUND for an unknown name, else DriverEntry's status.
  NTSTATUS Load(const std::u16string& serviceName);
  // Calls the unload routine once; false when the driver refuses unloading.
  bool Unload();
  bool loaded() const { return points_ != nullptr; }

 private:
  const DriverEntryPoints* points_ = nullptr;
  DRIVER_OBJECT driverObject_;
};

}  // namespace platform::kernel
