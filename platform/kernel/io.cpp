#include "platform/kernel/io.h"

#include <algorithm>

#include "platform/kernel/kernel_state.h"

namespace platform::kernel {

namespace {

// Bug-check parameter 1 of a call given an object the I/O manager never made.
constexpr ULONG kBugCheckBadIoObject = 0xC4;
constexpr ULONG_PTR kNotADriverObject = 0x1001;
constexpr ULONG_PTR kNotADeviceObject = 0x1002;

NTSTATUS InvalidDeviceRequest(PDEVICE_OBJECT, PIRP irp) {
  irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_INVALID_DEVICE_REQUEST;
}

Kernel::State::DeviceRecord* FindDevice(Kernel::State& s, PDEVICE_OBJECT device) {
  for (auto& record : s.devices) {
    if (&record->device == device) return record.get();
  }
  return nullptr;
}

void RemoveShutdownEntries(Kernel::State& s, PDEVICE_OBJECT device) {
  std::erase(s.shutdownDevices, device);
  device->Flags &= ~DO_SHUTDOWN_REGISTERED;
}

}  // namespace

void KsimInitializeDriverObject(DRIVER_OBJECT* driver) {
  *driver = DRIVER_OBJECT{};
  for (auto& routine : driver->MajorFunction) routine = &InvalidDeviceRequest;
  Kernel::State& s = Kernel::Current().state();
  std::lock_guard lock(s.mutex);
  if (std::find(s.driverObjects.begin(), s.driverObjects.end(), driver) == s.driverObjects.end()) {
    s.driverObjects.push_back(driver);
  }
}

void KsimReleaseDriverObject(DRIVER_OBJECT* driver) {
  Kernel::State& s = Kernel::Current().state();
  std::lock_guard lock(s.mutex);
  std::erase(s.driverObjects, driver);
}

NTSTATUS IoCreateDevice(DRIVER_OBJECT* driver, ULONG extensionSize, PUNICODE_STRING name,
                        DEVICE_TYPE type, ULONG characteristics, BOOLEAN exclusive,
                        PDEVICE_OBJECT* device) {
  CheckIrqlAtMost(PASSIVE_LEVEL, 0x494F4344);
  *device = nullptr;
  if (NTSTATUS failure = InjectedFailure("IoCreateDevice")) return failure;
  (void)exclusive;  // exclusive opens: no device is opened by name here
  Kernel::State& s = Kernel::Current().state();
  std::lock_guard lock(s.mutex);
  if (std::find(s.driverObjects.begin(), s.driverObjects.end(), driver) == s.driverObjects.end()) {
    KeBugCheckEx(kBugCheckBadIoObject, kNotADriverObject, reinterpret_cast<ULONG_PTR>(driver), 0,
                 0);
  }
  std::u16string upper;
  if (name && name->Length > 0) {
    upper = UpperCase(std::u16string_view(name->Buffer, name->Length / sizeof(char16_t)));
    for (const auto& record : s.devices) {
      if (!record->deleted && record->name == upper) return STATUS_OBJECT_NAME_COLLISION;
    }
  }
  auto record = std::make_unique<Kernel::State::DeviceRecord>();
  record->name = std::move(upper);
  record->extension.assign(extensionSize, 0);
  DEVICE_OBJECT& created = record->device;
  created.Flags = DO_DEVICE_INITIALIZING;
  created.Characteristics = characteristics;
  created.DeviceType = type;
  created.DriverObject = driver;
  created.DeviceExtension = extensionSize ? record->extension.data() : nullptr;
  created.NextDevice = driver->DeviceObject;
  driver->DeviceObject = &created;
  s.AddObject(&created, ObjectKind::kOther);
  *device = &created;
  s.devices.push_back(std::move(record));
  return STATUS_SUCCESS;
}

void IoDeleteDevice(PDEVICE_OBJECT device) {
  Kernel::State& s = Kernel::Current().state();
  std::lock_guard lock(s.mutex);
  Kernel::State::DeviceRecord* record = FindDevice(s, device);
  if (!record || record->deleted) {
    KeBugCheckEx(kBugCheckBadIoObject, kNotADeviceObject, reinterpret_cast<ULONG_PTR>(device), 0,
                 0);
  }
  if (device->Flags & DO_SHUTDOWN_REGISTERED) RemoveShutdownEntries(s, device);
  DRIVER_OBJECT* driver = device->DriverObject;
  for (PDEVICE_OBJECT* link = &driver->DeviceObject; *link; link = &(*link)->NextDevice) {
    if (*link == device) {
      *link = device->NextDevice;
      break;
    }
  }
  device->NextDevice = nullptr;
  record->deleted = true;
}

NTSTATUS IoRegisterShutdownNotification(PDEVICE_OBJECT device) {
  if (NTSTATUS failure = InjectedFailure("IoRegisterShutdownNotification")) return failure;
  Kernel::State& s = Kernel::Current().state();
  std::lock_guard lock(s.mutex);
  Kernel::State::DeviceRecord* record = FindDevice(s, device);
  if (!record || record->deleted) {
    KeBugCheckEx(kBugCheckBadIoObject, kNotADeviceObject, reinterpret_cast<ULONG_PTR>(device), 0,
                 0);
  }
  s.shutdownDevices.insert(s.shutdownDevices.begin(), device);
  device->Flags |= DO_SHUTDOWN_REGISTERED;
  return STATUS_SUCCESS;
}

void IoUnregisterShutdownNotification(PDEVICE_OBJECT device) {
  Kernel::State& s = Kernel::Current().state();
  std::lock_guard lock(s.mutex);
  RemoveShutdownEntries(s, device);
}

PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP irp) {
  return &irp->CurrentLocation;
}

void IoCompleteRequest(PIRP irp, CCHAR) {
  irp->Completed = true;
}

}  // namespace platform::kernel
