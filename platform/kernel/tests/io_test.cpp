// Driver and device objects, the dispatch table and the shutdown notification.
#include <gtest/gtest.h>

#include <vector>

#include "platform/base/testing/host_root_test.h"
#include "platform/kernel/io.h"
#include "platform/kernel/runtime.h"
#include "platform/kernel/test_control.h"

namespace platform::kernel {
namespace {

// RecordShutdown is a plain function pointer with no context argument, so the order of its calls
// is kept in a global, which SetUp empties for each test.
std::vector<PDEVICE_OBJECT> g_shutdownOrder;

// Reads the stack location before IoCompleteRequest, because the driver gives up the IRP with that
// call. For the same reason it returns a constant status and does not read one back from the IRP.
NTSTATUS RecordShutdown(PDEVICE_OBJECT device, PIRP irp) {
  g_shutdownOrder.push_back(device);
  EXPECT_EQ(IoGetCurrentIrpStackLocation(irp)->MajorFunction, IRP_MJ_SHUTDOWN);
  EXPECT_EQ(IoGetCurrentIrpStackLocation(irp)->DeviceObject, device);
  irp->IoStatus.Status = STATUS_SUCCESS;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_SUCCESS;
}

class IoTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    kernel_ = std::make_unique<Kernel>();
    // The driver object is prepared once the kernel exists and released before the kernel goes, so
    // TearDown runs these steps in reverse.
    KsimInitializeDriverObject(&driver_);
    g_shutdownOrder.clear();
  }
  void TearDown() override {
    KsimReleaseDriverObject(&driver_);
    kernel_.reset();
    HostRootTest::TearDown();
  }
  // The status is checked with EXPECT because ASSERT cannot be used in a function that returns a
  // value; after a failure the caller gets null. Without a name the routine is passed a null
  // pointer, not an empty string.
  PDEVICE_OBJECT Create(ULONG extension = 0, const char16_t* name = nullptr) {
    UNICODE_STRING text{};
    if (name) RtlInitUnicodeString(&text, name);
    PDEVICE_OBJECT device = nullptr;
    EXPECT_EQ(
        IoCreateDevice(&driver_, extension, name ? &text : nullptr, 0x1973, 0, FALSE, &device),
        STATUS_SUCCESS);
    return device;
  }
  std::unique_ptr<Kernel> kernel_;
  DRIVER_OBJECT driver_;
};

TEST_F(IoTest, DevicesJoinTheirDriverAndLeaveItWhenDeleted) {
  PDEVICE_OBJECT first = Create(16);
  PDEVICE_OBJECT second = Create();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->DeviceType, 0x1973u);
  EXPECT_EQ(first->DriverObject, &driver_);
  EXPECT_NE(first->Flags & DO_DEVICE_INITIALIZING, 0u);
  ASSERT_NE(first->DeviceExtension, nullptr);
  // Byte 15 is the last of the 16 asked for, so the extension is expected to be zeroed to its end.
  // A size of 0 gives a null pointer instead of an empty block.
  EXPECT_EQ(static_cast<const uint8_t*>(first->DeviceExtension)[15], 0);
  EXPECT_EQ(second->DeviceExtension, nullptr);
  EXPECT_EQ(driver_.DeviceObject, second);  // the newest first
  EXPECT_EQ(second->NextDevice, first);
  EXPECT_EQ(test::LiveDevices(), 2u);

  IoDeleteDevice(second);
  EXPECT_EQ(driver_.DeviceObject, first);
  IoDeleteDevice(first);
  EXPECT_EQ(driver_.DeviceObject, nullptr);
  EXPECT_EQ(test::LiveDevices(), 0u);
}

TEST_F(IoTest, NamesCollideUntilTheDeviceGoes) {
  PDEVICE_OBJECT named = Create(0, u"\\Device\\Tavsen");
  UNICODE_STRING same;
  // Differs from the first name in case alone, so a collision shows that device names are compared
  // without regard to case.
  RtlInitUnicodeString(&same, u"\\DEVICE\\tavsen");
  PDEVICE_OBJECT other = nullptr;
  EXPECT_EQ(IoCreateDevice(&driver_, 0, &same, 0x22, 0, FALSE, &other),
            STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(other, nullptr);
  IoDeleteDevice(named);
  EXPECT_EQ(IoCreateDevice(&driver_, 0, &same, 0x22, 0, FALSE, &other), STATUS_SUCCESS);
  IoDeleteDevice(other);
}

TEST_F(IoTest, ShutdownReachesRegisteredDevicesNewestFirst) {
  driver_.MajorFunction[IRP_MJ_SHUTDOWN] = &RecordShutdown;
  PDEVICE_OBJECT first = Create();
  PDEVICE_OBJECT second = Create();
  PDEVICE_OBJECT silent = Create();
  ASSERT_EQ(IoRegisterShutdownNotification(first), STATUS_SUCCESS);
  ASSERT_EQ(IoRegisterShutdownNotification(second), STATUS_SUCCESS);
  EXPECT_NE(first->Flags & DO_SHUTDOWN_REGISTERED, 0u);
  EXPECT_EQ(silent->Flags & DO_SHUTDOWN_REGISTERED, 0u);

  const auto delivered = test::ShutdownSystem();
  // The third device was never registered, so two deliveries are expected from three devices.
  ASSERT_EQ(delivered.size(), 2u);
  for (const auto& d : delivered) {
    EXPECT_EQ(d.status, STATUS_SUCCESS);
    EXPECT_TRUE(d.completed);
  }
  EXPECT_EQ(g_shutdownOrder, (std::vector<PDEVICE_OBJECT>{second, first}));

  // Unregistering, and deleting a registered device, end its notification.
  IoUnregisterShutdownNotification(second);
  EXPECT_EQ(second->Flags & DO_SHUTDOWN_REGISTERED, 0u);
  IoDeleteDevice(first);
  EXPECT_EQ(test::ShutdownRegistrations(), 0u);
  // Emptied again so that an entry found below could come only from the second shutdown.
  g_shutdownOrder.clear();
  EXPECT_TRUE(test::ShutdownSystem().empty());
  EXPECT_TRUE(g_shutdownOrder.empty());
  IoDeleteDevice(second);
  IoDeleteDevice(silent);
}

TEST_F(IoTest, AnUnsetDispatchEntryRefusesTheRequest) {
  // No handler is set for IRP_MJ_SHUTDOWN here. The default entry must both return the refusal
  // (status) and complete the IRP with it (ioStatus).
  PDEVICE_OBJECT device = Create();
  ASSERT_EQ(IoRegisterShutdownNotification(device), STATUS_SUCCESS);
  const auto delivered = test::ShutdownSystem();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].status, STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(delivered[0].ioStatus.Status, STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_TRUE(delivered[0].completed);
  IoDeleteDevice(device);
}

TEST_F(IoTest, FailuresAndForeignObjects) {
  test::FailRoutine("IoCreateDevice", STATUS_INSUFFICIENT_RESOURCES);
  // Starts as a non-null value, so finding null afterwards proves that the failing call wrote its
  // out parameter.
  PDEVICE_OBJECT device = reinterpret_cast<PDEVICE_OBJECT>(1);
  EXPECT_EQ(IoCreateDevice(&driver_, 0, nullptr, 0x1973, 0, FALSE, &device),
            STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(device, nullptr);
  // STATUS_SUCCESS lifts the forced failure, which would otherwise also hit the Create below.
  test::FailRoutine("IoCreateDevice", STATUS_SUCCESS);
  device = Create();
  test::FailRoutine("IoRegisterShutdownNotification", STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(IoRegisterShutdownNotification(device), STATUS_INSUFFICIENT_RESOURCES);
  test::FailRoutine("IoRegisterShutdownNotification", STATUS_SUCCESS);
  EXPECT_EQ(test::ShutdownRegistrations(), 0u);
  IoDeleteDevice(device);

  // Objects the I/O manager did not make, or a device deleted twice, stop the machine.
  DRIVER_OBJECT stranger;
  EXPECT_THROW(IoCreateDevice(&stranger, 0, nullptr, 0x22, 0, FALSE, &device), BugCheck);
  EXPECT_THROW(IoDeleteDevice(device), BugCheck);
}

}  // namespace
}  // namespace platform::kernel
