/*
 * Runs the driver's entry and unload routines against a simulated kernel, registry, volume and
 * event tracing, then checks the init stage, state flags, shutdown device and diagnostic events
 * they leave behind. The fixture writes the service key and starts a trace session before a test
 * calls Load; its teardown unloads a driver that is still loaded and then checks that no
 * references, handles, devices or shutdown registrations remain. Expected events are read back by
 * class through a real-time consumer, after a drain. Parameterised suites repeat the start with
 * one kernel routine failing or with another kernel version.
 */
#include "tavsen/driver/driver_entry.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/etw/etw.h"
#include "platform/etw/test_control.h"
#include "platform/fs/file.h"
#include "platform/fs/operations.h"
#include "platform/fs/path.h"
#include "platform/kernel/registry.h"
#include "platform/kernel/test_control.h"
#include "tavsen/events/diagnostic_events.h"
#include "tavsen/events/providers.h"
#include "tavsen/filter/contexts.h"
#include "tavsen/filter/file_callbacks.h"
#include "tavsen/filter/file_helpers.h"
#include "tavsen/parameters/parameters.h"
#include "tavsen/ports/config_commands.h"
#include "tavsen/tests/event_consumer.h"
#include "tavsen/tests/kernel_key.h"
#include "tavsen/tests/ports_fixture.h"

namespace tavsen {
namespace {

namespace k = platform::kernel;
namespace kt = platform::kernel::test;

constexpr char16_t kServicePath[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\tavsen";
// The session, its consumer and the final stop find each other by this one name.
const std::wstring kEntrySession = L"Tavsen Driver Entry";

// Load and Unload keep loaded_ in step with the driver, and TearDown goes by that flag alone. A
// test that takes the driver down by another routine has to clear it itself.
class DriverEntryTest : public testing::DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    k::KsimInitializeDriverObject(&driverObject_);
    platform::fs::ResetVolumesForTesting();
    // Stage 43 looks up the system directory to mark its volume, so the directory must exist
    // before the entry runs.
    ASSERT_EQ(platform::fs::CreateDirectory(L"C:\\Windows"), ERROR_SUCCESS);
    ASSERT_EQ(platform::fs::CreateDirectory(L"C:\\Windows\\System32"), ERROR_SUCCESS);
    HANDLE service = Key(kServicePath);
    SetDword(service, u"Type", 2);
    // DefaultInstance names the subkey that holds the altitude, so the text here and the last part
    // of the next key's path must agree.
    SetText(Key(std::u16string(kServicePath) + u"\\Instances"), u"DefaultInstance",
            u"Tavsen Instance");
    SetText(Key(std::u16string(kServicePath) + u"\\Instances\\Tavsen Instance"), u"Altitude",
            u"328700");
    // The session has to run before the consumer can open it, and the consumer is attached before
    // the provider is enabled, so the entry's first event already has a reader.
    ASSERT_EQ(platform::etw::testing::StartSession(kEntrySession, &session_), ERROR_SUCCESS);
    ASSERT_TRUE(consumer_.Start());
    // The diagnostic provider is registered and enabled before the entry, as
    // on a machine whose session runs before the driver starts; the entry's
    // own registration then finds it in place.
    TavsenProviderRecord* diagnostic = TavsenDiagnosticProvider();
    ASSERT_EQ(TavsenRegisterEtwProvider(&kTavsenDiagnosticProviderId, nullptr, diagnostic,
                                        &diagnostic->registrationSlot),
              STATUS_SUCCESS);
    // Level 4 lets informational events through along with warnings and errors; the tests expect
    // levels 4, 3 and 2. The non-zero time-out makes the call wait for the enable to take effect
    // instead of returning at once.
    ASSERT_EQ(EnableTraceEx2(session_, &kTavsenDiagnosticProviderId, 1, 4, 0x7, 0, 5000, nullptr),
              ERROR_SUCCESS);
  }
  // Client threads end first, then the driver goes down with the mandatory flag, and the fixture's
  // own keys are closed before the counts are taken, since OpenHandles would otherwise include
  // them. The driver object is released only after the device check.
  void TearDown() override {
    threads_.clear();
    if (loaded_) Unload(0x1);
    for (HANDLE key : keys_) k::ZwClose(key);
    TavsenUnregisterEtwProvider(TavsenDiagnosticProvider());
    consumer_.Stop();
    platform::etw::testing::StopSession(kEntrySession);
    EXPECT_EQ(kt::OutstandingReferences(), 0);
    EXPECT_EQ(kt::OpenHandles(), 0u);
    EXPECT_EQ(kt::LiveDevices(), 0u);
    EXPECT_EQ(kt::ShutdownRegistrations(), 0u);
    k::KsimReleaseDriverObject(&driverObject_);
    DriverTest::TearDown();
  }

  // The fixture owns the handle until TearDown. Tests also ask for keys that SetUp already made,
  // so the handle of each call is recorded and closed separately.
  HANDLE Key(const std::u16string& path) {
    HANDLE key = testing::CreateKernelKey(path);
    keys_.push_back(key);
    return key;
  }
  // A failed ASSERT here returns from this helper only: the failure is recorded, but the calling
  // test runs on.
  void Set(HANDLE key, const char16_t* name, ULONG type, const void* data, ULONG size) {
    UNICODE_STRING n;
    k::RtlInitUnicodeString(&n, name);
    ASSERT_EQ(k::ZwSetValueKey(key, &n, 0, type, const_cast<void*>(data), size), STATUS_SUCCESS);
  }
  void SetDword(HANDLE key, const char16_t* name, ULONG value) {
    Set(key, name, k::REG_DWORD, &value, 4);
  }
  void SetText(HANDLE key, const char16_t* name, const std::u16string& text) {
    // The size is in bytes and includes the terminating null: "328700" has 6 characters, so 6 * 2
    // + 2 = 14.
    Set(key, name, k::REG_SZ, text.c_str(), static_cast<ULONG>(text.size() * 2 + 2));
  }
  // The tests call this before Load, so that the entry finds the value when it runs.
  void SetParameter(const char16_t* name, ULONG value) {
    SetDword(Key(std::u16string(kServicePath) + u"\\Parameters"), name, value);
  }

  NTSTATUS Load() {
    UNICODE_STRING path;
    k::RtlInitUnicodeString(&path, kServicePath);
    const NTSTATUS status = DriverEntry(&driverObject_, &path);
    // Goes by the status alone, so a start that registers just the reduced filter and returns
    // success counts as loaded too.
    loaded_ = NT_SUCCESS(status);
    return status;
  }
  NTSTATUS Unload(ULONG flags) {
    const NTSTATUS status = TavsenFilterUnload(flags);
    // A refused unload leaves loaded_ set, and TearDown then takes the driver down with the
    // mandatory flag.
    if (NT_SUCCESS(status)) loaded_ = false;
    return status;
  }

  // The driver-start events (5000-5003) as level and payload, in order.
  std::vector<testing::ConsumedEvent> Events(const GUID& eventClass) {
    // Events arrive on the consumer's thread. Without the drain, an event written just before this
    // call could still be on its way and the exact counts in the tests would depend on timing.
    EXPECT_TRUE(platform::etw::test::Drain());
    return consumer_.From(eventClass);
  }
  // A field that does not fit reads as 0 instead of running past the end: in a payload of 10
  // bytes, offset 8 gives 0 because 8 + 4 exceeds 10.
  static ULONG U32At(const std::vector<uint8_t>& data, size_t offset) {
    ULONG value = 0;
    if (offset + 4 <= data.size()) std::memcpy(&value, data.data() + offset, 4);
    return value;
  }

  // A LocalSystem process connected to the command port.
  testing::ServiceThread& ConnectClient() {
    kt::ProcessStart start;
    start.imagePath = u"\\Device\\HarddiskVolume1\\Program Files\\velta\\velta.exe";
    start.commandLine = u"velta.exe";
    const auto outcome = kt::StartProcess(start);
    EXPECT_EQ(outcome.status, STATUS_SUCCESS);
    // The vector holds pointers, so the returned reference stays valid when another client makes
    // the vector grow. It ends with threads_.clear().
    threads_.push_back(std::make_unique<testing::ServiceThread>(outcome.threadId));
    EXPECT_EQ(threads_.back()->ConnectCommand(), S_OK);
    return *threads_.back();
  }

  k::DRIVER_OBJECT driverObject_;
  bool loaded_ = false;
  std::vector<HANDLE> keys_;
  std::vector<std::unique_ptr<testing::ServiceThread>> threads_;
  TRACEHANDLE session_ = 0;
  testing::EventConsumer consumer_{kEntrySession};
};

TEST_F(DriverEntryTest, AFullStartAndAMandatoryUnloadLeaveNothingBehind) {
  ASSERT_EQ(Load(), STATUS_SUCCESS);
  EXPECT_EQ(TavsenInitStage(), 53u);
  const ULONG state = *TavsenDriverStateFlags();
  // 0x9D is 0x80 + 0x10 + 0x08 + 0x04 + 0x01. The check after the unload uses 0x9C, the same bits
  // without 0x01, so it says nothing about that one.
  EXPECT_EQ(state & 0x9D, 0x9Du) << std::hex << state;
  EXPECT_NE(TavsenDriverFilter(), nullptr);
  // Stages 29-30: an unnamed device of type 0x1973 with the shutdown routine,
  // registered for shutdown notification.
  k::PDEVICE_OBJECT device = TavsenShutdownDevice();
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->DeviceType, 0x1973u);
  EXPECT_EQ(device->DriverObject, &driverObject_);
  EXPECT_EQ(device->DeviceExtension, nullptr);
  EXPECT_EQ(driverObject_.DeviceObject, device);
  EXPECT_EQ(driverObject_.MajorFunction[k::IRP_MJ_SHUTDOWN], &TavsenShutdownDispatch);
  EXPECT_EQ(kt::ShutdownRegistrations(), 1u);
  EXPECT_NE(TavsenProductServiceSid(), nullptr);
  const auto start = Events(diagnostic_class::kDriverStart);
  ASSERT_EQ(start.size(), 2u);
  EXPECT_EQ(start[0].descriptor.Level, 4);  // 5000
  EXPECT_EQ(start[1].descriptor.Level, 4);  // 5002
  // Event 5002 begins with the state flags. They equal the value read after Load, so no flag may
  // change between writing the event and the entry's return.
  EXPECT_EQ(U32At(start[1].data, 0), state);

  ASSERT_EQ(Unload(0x1), STATUS_SUCCESS);
  // The unload leaves its own marks in the top three bits while the start's bits below are
  // cleared. A failed start is checked for 0x20000000 alone.
  EXPECT_EQ(*TavsenDriverStateFlags() & 0xE0000000u, 0xE0000000u);
  EXPECT_EQ(*TavsenDriverStateFlags() & 0x9Cu, 0u);
  EXPECT_EQ(TavsenDriverFilter(), nullptr);
  EXPECT_EQ(TavsenProductServiceSid(), nullptr);
  EXPECT_EQ(TavsenShutdownDevice(), nullptr);
  EXPECT_EQ(driverObject_.DeviceObject, nullptr);
  // The system error log is the fallback for a driver without its diagnostic provider; with the
  // provider in place nothing may go there.
  EXPECT_TRUE(kt::ErrorLogEntries().empty());
}

// Each fatal stage failed through the kernel: the entry ends with the
// routine's status and that stage, and the clean-up takes down the rest (the
// fixture checks pool tags and object references afterwards).
struct FatalStageCase {
  // Becomes the last part of the test's name, so it must be unique in the suite and hold only
  // characters GoogleTest accepts there.
  const char* name;
  const char* routine;
  // The stage at which the entry gives up when the routine fails. The rows have to follow when
  // stages are renumbered.
  ULONG stage;
};
class DriverEntryFaultTest : public DriverEntryTest,
                             public ::testing::WithParamInterface<FatalStageCase> {};

TEST_P(DriverEntryFaultTest, AFailingStageIsReportedAndUndone) {
  // Has error severity, so NT_SUCCESS is false, loaded_ stays false and TearDown does not unload a
  // driver that never came up.
  const NTSTATUS injected = static_cast<NTSTATUS>(0xC000009Au);
  kt::FailRoutine(GetParam().routine, injected);
  EXPECT_EQ(Load(), injected);
  // Takes the injected failure away again; the second start further down would otherwise stop at
  // the same stage.
  kt::FailRoutine(GetParam().routine, STATUS_SUCCESS);
  EXPECT_EQ(TavsenInitStage(), GetParam().stage);
  EXPECT_EQ(TavsenDriverFilter(), nullptr);
  const ULONG state = *TavsenDriverStateFlags();
  EXPECT_EQ(state & 0x9C, 0u);
  EXPECT_EQ(state & 0x20000000u, 0x20000000u);
  EXPECT_EQ(TavsenShutdownDevice(), nullptr);
  const auto start = Events(diagnostic_class::kDriverStart);
  ASSERT_EQ(start.size(), 2u);
  EXPECT_EQ(start[1].descriptor.Level, 2);  // 5003
  // Event 5003 holds the entry status at offset 0 and the stage at offset 4. In the ShutdownDevice
  // row that is 0xC000009A followed by 29.
  EXPECT_EQ(static_cast<NTSTATUS>(U32At(start[1].data, 0)), injected);
  EXPECT_EQ(U32At(start[1].data, 4), GetParam().stage);
  EXPECT_TRUE(kt::ErrorLogEntries().empty());
  // A second start after the failure works and unloads cleanly.
  consumer_.Clear();
  ASSERT_EQ(Load(), STATUS_SUCCESS);
  EXPECT_EQ(Unload(0x1), STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(
    Stages, DriverEntryFaultTest,
    ::testing::Values(FatalStageCase{"ShutdownDevice", "IoCreateDevice", 29},
                      FatalStageCase{"ShutdownNotification", "IoRegisterShutdownNotification", 30},
                      FatalStageCase{"WorkQueues", "PsCreateSystemThread", 33},
                      FatalStageCase{"LogonSessions", "SeRegisterLogonSessionTerminatedRoutine",
                                     37},
                      FatalStageCase{"Filter", "FltRegisterFilter", 38},
                      FatalStageCase{"Ports", "FltCreateCommunicationPort", 39},
                      FatalStageCase{"ProcessNotify", "PsSetCreateProcessNotifyRoutine", 47},
                      FatalStageCase{"ThreadNotify", "PsSetCreateThreadNotifyRoutine", 49},
                      FatalStageCase{"LoadImageNotify", "PsSetLoadImageNotifyRoutine", 50}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DriverEntryTest, AMissingAltitudeStopsAtStageThirteen) {
  UNICODE_STRING name;
  k::RtlInitUnicodeString(&name, u"Altitude");
  HANDLE instance = Key(std::u16string(kServicePath) + u"\\Instances\\Tavsen Instance");
  // Removes just the value SetUp wrote. The instance keys and DefaultInstance stay, so the
  // altitude is the one thing the entry misses.
  ASSERT_EQ(k::ZwDeleteValueKey(instance, &name), STATUS_SUCCESS);
  EXPECT_FALSE(NT_SUCCESS(Load()));
  EXPECT_EQ(TavsenInitStage(), 13u);
}

// Builds other than 2600 and 3790 with service pack 2 refuse at stage 5;
// 7601 registers the reduced filter instead.
struct BuildCase {
  const char* name;
  ULONG build;
  USHORT servicePack;
  // What DriverEntry returns, which is not always what event 5003 reports: build 7601 returns
  // success while the event still carries the refusal.
  NTSTATUS status;
  bool reduced;
};
class DriverEntryBuildTest : public DriverEntryTest,
                             public ::testing::WithParamInterface<BuildCase> {};

TEST_P(DriverEntryBuildTest, OnlySupportedBuildsLoadFully) {
  k::KernelVersion version;
  version.build = GetParam().build;
  version.servicePackMajor = GetParam().servicePack;
  // The version must be in place before Load, as the entry decides on it at stage 5.
  kernel().set_version(version);
  const NTSTATUS status = Load();
  EXPECT_EQ(status, GetParam().status);
  // The stage stays at 5 for the reduced filter as well, so it cannot tell a reduced start from a
  // refused one. Bit 0x400 and the filter pointer do that.
  EXPECT_EQ(TavsenInitStage(), 5u);
  EXPECT_EQ((*TavsenDriverStateFlags() & 0x400) != 0, GetParam().reduced);
  EXPECT_EQ(TavsenDriverFilter() != nullptr, GetParam().reduced);
  const auto start = Events(diagnostic_class::kDriverStart);
  ASSERT_EQ(start.size(), 2u);
  EXPECT_EQ(start[1].descriptor.Level, 2);  // 5003 with stage 5
  EXPECT_EQ(U32At(start[1].data, 0), 0xC000026Cu);
  EXPECT_EQ(U32At(start[1].data, 4), 5u);
  EXPECT_TRUE(kt::ErrorLogEntries().empty());
  if (GetParam().reduced) {
    // The reduced filter has an unload routine of its own, so the fixture's Unload is not used
    // here.
    EXPECT_EQ(TavsenReducedFilterUnload(0x1), STATUS_SUCCESS);
    EXPECT_EQ(TavsenDriverFilter(), nullptr);
  }
  // Load set this for build 7601, where the entry returns success. Left set, it would make
  // TearDown run the full unload on a driver that is already down.
  loaded_ = false;
}

// The first row has the build number of a supported system and differs in the service pack alone,
// which shows that both are compared.
INSTANTIATE_TEST_SUITE_P(
    Builds, DriverEntryBuildTest,
    ::testing::Values(BuildCase{"Build3790Sp1", 3790, 1, STATUS_DRIVER_UNABLE_TO_LOAD, false},
                      BuildCase{"Build7601", 7601, 1, STATUS_SUCCESS, true},
                      BuildCase{"Build9200", 9200, 0, STATUS_DRIVER_UNABLE_TO_LOAD, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DriverEntryTest, AnOptionalUnloadWithAClientIsRefusedUnlessForced) {
  ASSERT_EQ(Load(), STATUS_SUCCESS);
  ConnectClient();
  // Drops the events of the start and the connection, so what is read next comes from the unload.
  consumer_.Clear();
  EXPECT_EQ(Unload(0), STATUS_FLT_DO_NOT_DETACH);
  const auto refused = Events(diagnostic_class::kUnload);
  ASSERT_EQ(refused.size(), 1u);  // 5052: reason 2, one client, flags 0
  EXPECT_EQ(U32At(refused[0].data, 0), 2u);
  EXPECT_EQ(U32At(refused[0].data, 4), 1u);
  EXPECT_EQ(U32At(refused[0].data, 8), 0u);
  // A refusal must come before any clean-up: the filter is still registered and the client still
  // connected.
  EXPECT_NE(TavsenDriverFilter(), nullptr);

  TavsenUpdateFlags64(TavsenConfigFlags(), 0x200, 0);  // ForceUnload
  // The client is still connected here, so the success comes from the forced unload and not from
  // an empty port.
  EXPECT_EQ(Unload(0), STATUS_SUCCESS);
  threads_.clear();
}

TEST_F(DriverEntryTest, UnloadNeedsUnloadEnabledButAMandatoryOneAlwaysPasses) {
  SetParameter(u"UnloadEnabled", 0);
  ASSERT_EQ(Load(), STATUS_SUCCESS);
  consumer_.Clear();
  EXPECT_EQ(Unload(0), STATUS_FLT_DO_NOT_DETACH);
  const auto refused = Events(diagnostic_class::kUnload);
  ASSERT_EQ(refused.size(), 1u);
  // Reason 1 stands for an unload that is not enabled, against reason 2 in the test with a
  // connected client.
  EXPECT_EQ(U32At(refused[0].data, 0), 1u);
  // The same setting is still in force; flag 0x1 alone makes the difference.
  EXPECT_EQ(Unload(0x1), STATUS_SUCCESS);
}

// The system's shutdown reaches the driver's device: the request completes
// with success and no information, the bit is set and 5750 written; nothing
// else changes, and the unload still takes the device down.
TEST_F(DriverEntryTest, ShutdownOnlySetsItsBitAndReports) {
  ASSERT_EQ(Load(), STATUS_SUCCESS);
  const ULONG before = *TavsenDriverStateFlags();
  const auto delivered = kt::ShutdownSystem();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].status, STATUS_SUCCESS);
  EXPECT_TRUE(delivered[0].completed);
  EXPECT_EQ(delivered[0].ioStatus.Status, STATUS_SUCCESS);
  EXPECT_EQ(delivered[0].ioStatus.Information, 0u);
  // Compares the whole word and not just the new bit, so any other flag touched by the shutdown
  // fails the test.
  EXPECT_EQ(*TavsenDriverStateFlags(), before | 0x2000000u);
  const auto shutdown = Events(diagnostic_class::kShutdown);
  ASSERT_EQ(shutdown.size(), 1u);
  EXPECT_EQ(U32At(shutdown[0].data, 0), 4u) << "the System process";
  ASSERT_EQ(Unload(0x1), STATUS_SUCCESS);
  // Once unloaded, the driver is no longer registered, so a second shutdown is delivered to
  // nobody.
  EXPECT_TRUE(kt::ShutdownSystem().empty());
}

}  // namespace
}  // namespace tavsen

namespace tavsen {
namespace {

// Without its diagnostic provider the driver reports through the system
// error log: error code 0xE0010000, the entry status, the stage.
TEST_F(DriverEntryTest, AFailureBeforeTheDiagnosticProviderGoesToTheErrorLog) {
  // SetUp has already registered the provider. If it stayed, the entry would find it in place and
  // the failure prepared below would not be met.
  TavsenUnregisterEtwProvider(TavsenDiagnosticProvider());
  platform::etw::test::FailNextCall("RegisterTraceGuidsW", ERROR_ACCESS_DENIED);
  // The Win32 error of the registration comes back as the matching NTSTATUS, and the same value is
  // expected in the log packet.
  EXPECT_EQ(Load(), STATUS_ACCESS_DENIED);
  EXPECT_EQ(TavsenInitStage(), 1u);
  EXPECT_TRUE(Events(diagnostic_class::kDriverStart).empty());
  const auto entries = kt::ErrorLogEntries();
  ASSERT_EQ(entries.size(), 1u);
  // The fixed part, without dump data.
  ASSERT_EQ(entries[0].size(), offsetof(k::IO_ERROR_LOG_PACKET, DumpData));
  k::IO_ERROR_LOG_PACKET packet{};
  // The size was checked just above, so the copy ends before DumpData and fits the packet.
  std::memcpy(&packet, entries[0].data(), entries[0].size());
  EXPECT_EQ(static_cast<ULONG>(packet.ErrorCode), 0xE0010000u);
  EXPECT_EQ(packet.FinalStatus, STATUS_ACCESS_DENIED);
  // This field carries the stage, here 1.
  EXPECT_EQ(packet.UniqueErrorValue, 1u);
  EXPECT_EQ(packet.DumpDataSize, 0);
  EXPECT_EQ(packet.NumberOfStrings, 0);
}

TEST_F(DriverEntryTest, DisabledLoopbackAndAbsentCompanionLeaveTheirDefaults) {
  SetParameter(u"DisableLoopbackFsctl", 1);
  ASSERT_EQ(Load(), STATUS_SUCCESS);
  const GUID* loopback = TavsenLoopbackIdentifier();
  const GUID zero{};
  // Either form counts as no identifier: a null pointer or a GUID left at zero.
  EXPECT_TRUE(loopback == nullptr || std::memcmp(loopback, &zero, sizeof zero) == 0);
  // No key for the companion service exists in this test, so its bit must stay clear. This is
  // 0x200 of the state flags; ForceUnload is 0x200 of the separate config flags.
  EXPECT_EQ(*TavsenDriverStateFlags() & 0x200u, 0u);
}

TEST_F(DriverEntryTest, AnAutoStartCompanionDriverIsNoted) {
  // A Start value of 2 means automatic start. The key alone is enough for the entry to set the
  // bit.
  SetDword(Key(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\qvvfs"), u"Start", 2);
  ASSERT_EQ(Load(), STATUS_SUCCESS);
  EXPECT_EQ(*TavsenDriverStateFlags() & 0x200u, 0x200u);
  EXPECT_NE(TavsenLoopbackIdentifier(), nullptr);
}

}  // namespace
}  // namespace tavsen

namespace tavsen {
namespace {

// The build's version and link time reach event 5002 and command 1 through
// the generated image.
TEST_F(DriverEntryTest, TheOwnImageGivesVersionAndLinkTime) {
  ASSERT_EQ(Load(), STATUS_SUCCESS);
  const auto start = Events(diagnostic_class::kDriverStart);
  ASSERT_EQ(start.size(), 2u);
  const std::vector<uint8_t>& data = start[1].data;
  // The text's length is a 16-bit character count at offset 8, and the text starts at offset 10,
  // so these bytes must exist before the count is read.
  ASSERT_GE(data.size(), 10u);
  USHORT chars = 0;
  std::memcpy(&chars, data.data() + 8, 2);
  // After the text come the 8-byte link time and at least 4 more bytes. With 10 characters the
  // text fills offsets 10 to 29, the time 30 to 37, and the payload needs 10 + 20 + 12 = 42 bytes.
  ASSERT_GE(data.size(), 10u + chars * 2u + 12u);
  std::string text;
  // Keeps the low byte of each UTF-16 unit, which is enough for the digits and dots of a version.
  for (USHORT i = 0; i < chars; ++i) text.push_back(static_cast<char>(data[10 + i * 2]));
  EXPECT_EQ(text, TAVSEN_DRIVER_VERSION);
  ULONG64 stamp = 0;
  std::memcpy(&stamp, data.data() + 10 + chars * 2, 8);
  // The link time is in seconds since 1970 and the event's in 100-nanosecond steps since 1601. A
  // link time of 1 gives 10000000 + 116444736000000000 = 116444736010000000.
  EXPECT_EQ(stamp,
            static_cast<ULONG64>(TAVSEN_DRIVER_LINK_TIME) * 10'000'000ull + 116444736000000000ull);

  TavsenDriverInformation info{};
  ULONG returned = 0;
  ASSERT_EQ(TavsenCmdQuerySensorInformation(&info, sizeof info, &returned), STATUS_SUCCESS);
  EXPECT_EQ(info.imageTimeStamp, static_cast<LONGLONG>(stamp));
  unsigned parts[4] = {};
  std::sscanf(TAVSEN_DRIVER_VERSION, "%u.%u.%u.%u", &parts[0], &parts[1], &parts[2], &parts[3]);
  EXPECT_EQ(info.fileVersion, (ULONG64{parts[0]} << 48) | (ULONG64{parts[1]} << 32) |
                                  (ULONG64{parts[2]} << 16) | parts[3]);
  EXPECT_NE(info.imageChecksum, 0u);
}

}  // namespace
}  // namespace tavsen

namespace tavsen {
namespace {

// Stage 43 marks the system directory's volume and reports it unless it is
// the boot volume.
TEST_F(DriverEntryTest, TheSystemVolumeIsMarkedAndReported) {
  ASSERT_EQ(Load(), STATUS_SUCCESS);
  UNICODE_STRING directory{};
  k::PFLT_INSTANCE instance = nullptr;
  ASSERT_EQ(TavsenGetSystemDirectoryInstance(TavsenDriverFilter(), &directory, &instance),
            STATUS_SUCCESS);
  k::PFLT_CONTEXT context = nullptr;
  ASSERT_EQ(k::FltGetInstanceContext(instance, &context), STATUS_SUCCESS);
  // The flags are copied while the context is still referenced; after the release the pointer must
  // not be used.
  const LONG flags = static_cast<TavsenInstanceContext*>(context)->flags;
  k::FltReleaseContext(context);
  // The instance and the directory's buffer were handed out by the lookup and are given back here,
  // or TearDown would find an outstanding reference.
  k::FltObjectDereference(instance);
  TavsenFreeStringBuffer(&directory, kTagSystemDirectoryName);
  EXPECT_EQ(flags & 0x40, 0x40);
  size_t warnings = 0;
  for (const auto& e : Events(diagnostic_class::kInstanceSetup))
    warnings += e.descriptor.Level == 3;
  // Bit 0x20 stands for the boot volume, where no warning is due. On any other volume exactly one
  // event of level 3 is expected.
  EXPECT_EQ(warnings, (flags & 0x20) ? 0u : 1u);
}

}  // namespace
}  // namespace tavsen
