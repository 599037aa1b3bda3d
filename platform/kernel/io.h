#pragma once

#include "platform/kernel/nt_types.h"

// The I/O manager as far as the drivers here use it: driver objects with
// their dispatch table, device objects, requests (IRPs) with one stack
// location, and the shutdown notification. There is no device stack: a
// request goes straight to the dispatch routine of the device's driver.
namespace platform::kernel {

struct IO_STATUS_BLOCK {
  NTSTATUS Status = 0;
  ULONG_PTR Information = 0;
};
using PIO_STATUS_BLOCK = IO_STATUS_BLOCK*;

struct DEVICE_OBJECT;
struct DRIVER_OBJECT;
struct IRP;
using PDEVICE_OBJECT = DEVICE_OBJECT*;
using PIRP = IRP*;
using DEVICE_TYPE = ULONG;
using DRIVER_DISPATCH = NTSTATUS(PDEVICE_OBJECT device, PIRP irp);
using PDRIVER_DISPATCH = DRIVER_DISPATCH*;

inline constexpr UCHAR IRP_MJ_SHUTDOWN = 0x10;
inline constexpr UCHAR IRP_MJ_MAXIMUM_FUNCTION = 0x1B;
inline constexpr CCHAR IO_NO_INCREMENT = 0;

// DEVICE_OBJECT Flags.
inline constexpr ULONG DO_SYSTEM_BOOT_PARTITION = 0x00000100;
inline constexpr ULONG DO_SHUTDOWN_REGISTERED = 0x00000800;
inline constexpr ULONG DO_DEVICE_INITIALIZING = 0x00000080;

// What a driver's entry is given: the dispatch table starts out answering
// every request with STATUS_INVALID_DEVICE_REQUEST.
struct DRIVER_OBJECT {
  PDEVICE_OBJECT DeviceObject = nullptr;  // the driver's devices, the newest first
  ULONG Flags = 0;
  PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1] = {};
};

// A device: the disk devices below volumes (Flags and Characteristics only)
// and the devices drivers create.
struct DEVICE_OBJECT {
  ULONG Flags = 0;
  ULONG Characteristics = 0;
  DEVICE_TYPE DeviceType = 0;
  DRIVER_OBJECT* DriverObject = nullptr;
  PDEVICE_OBJECT NextDevice = nullptr;
  PVOID DeviceExtension = nullptr;
};

struct IO_STACK_LOCATION {
  UCHAR MajorFunction = 0;
  UCHAR MinorFunction = 0;
  UCHAR Flags = 0;
  UCHAR Control = 0;
  PDEVICE_OBJECT DeviceObject = nullptr;
};
using PIO_STACK_LOCATION = IO_STACK_LOCATION*;

struct IRP {
  IO_STATUS_BLOCK IoStatus;
  KPROCESSOR_MODE RequestorMode = KernelMode;
  IO_STACK_LOCATION CurrentLocation;
  bool Completed = false;  // IoCompleteRequest ran
};

// Made by the I/O manager before the driver's entry runs: every entry of the
// dispatch table answers STATUS_INVALID_DEVICE_REQUEST. Only objects made so
// are driver objects to the calls below.
void KsimInitializeDriverObject(DRIVER_OBJECT* driver);
// Forgets the driver object (its driver unloaded); its devices must be gone.
void KsimReleaseDriverObject(DRIVER_OBJECT* driver);

// Named devices are not kept in an object directory here: a name is checked
// only against the other devices' names (STATUS_OBJECT_NAME_COLLISION).
NTSTATUS IoCreateDevice(DRIVER_OBJECT* driver, ULONG extensionSize, PUNICODE_STRING name,
                        DEVICE_TYPE type, ULONG characteristics, BOOLEAN exclusive,
                        PDEVICE_OBJECT* device);
// Also ends the device's shutdown notification, as on Windows.
void IoDeleteDevice(PDEVICE_OBJECT device);
NTSTATUS IoRegisterShutdownNotification(PDEVICE_OBJECT device);
void IoUnregisterShutdownNotification(PDEVICE_OBJECT device);
PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP irp);
void IoCompleteRequest(PIRP irp, CCHAR priorityBoost);

}  // namespace platform::kernel
