/*
 * Keeps one mutex-guarded map from service name to entry points, and takes a driver object through
 * load and unload. Load finds the name, runs the entry and keeps the entry points only on success.
 * Unload uses that kept pointer to tell whether there is anything to undo.
 */
#include "platform/kernelhost/driver_table.h"

#include <map>
#include <mutex>

#include "platform/base/text.h"

namespace platform::kernel {
namespace {

constexpr NTSTATUS STATUS_IMAGE_ALREADY_LOADED = static_cast<NTSTATUS>(0xC000010Eu);

struct Table {
  std::mutex mutex;
  std::map<std::wstring, DriverEntryPoints> drivers;  // upper-case names
};

// Built on first use, so static registrations in other source files find a constructed table
// whatever their order.
Table& Drivers() {
  static Table table;
  return table;
}

std::wstring Key(const std::u16string& name) {
  return platform::ToUpper(platform::FromUtf16(name));
}

}  // namespace

void RegisterDriver(const std::u16string& serviceName, DriverEntryPoints points) {
  Table& t = Drivers();
  std::lock_guard lock(t.mutex);
  t.drivers[Key(serviceName)] = points;
}

// The pointer outlives the lock because map nodes do not move and nothing here erases them.
const DriverEntryPoints* FindDriver(const std::u16string& serviceName) {
  Table& t = Drivers();
  std::lock_guard lock(t.mutex);
  auto it = t.drivers.find(Key(serviceName));
  return it == t.drivers.end() ? nullptr : &it->second;
}

LoadedDriver::~LoadedDriver() {
  Unload();
}

NTSTATUS LoadedDriver::Load(const std::u16string& serviceName) {
  if (points_ != nullptr) return STATUS_IMAGE_ALREADY_LOADED;
  const DriverEntryPoints* points = FindDriver(serviceName);
  if (points == nullptr || points->entry == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
  std::u16string path = u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\" + serviceName;
  UNICODE_STRING registryPath;
  RtlInitUnicodeString(&registryPath, path.c_str());
  KsimInitializeDriverObject(&driverObject_);
  NTSTATUS status = points->entry(&driverObject_, &registryPath);
  if (!NT_SUCCESS(status)) {
    KsimReleaseDriverObject(&driverObject_);
    return status;
  }
  // Devices made during the entry are ready once it returns.
  for (PDEVICE_OBJECT device = driverObject_.DeviceObject; device; device = device->NextDevice) {
    device->Flags &= ~DO_DEVICE_INITIALIZING;
  }
  // Set last, so after a failed entry Load can be tried again.
  points_ = points;
  return status;
}

bool LoadedDriver::Unload() {
  if (points_ == nullptr) return true;
  // A refusal leaves points_ set, so loaded() stays true.
  if (points_->unload == nullptr) return false;
  points_->unload(&driverObject_);
  KsimReleaseDriverObject(&driverObject_);
  points_ = nullptr;
  return true;
}

}  // namespace platform::kernel
