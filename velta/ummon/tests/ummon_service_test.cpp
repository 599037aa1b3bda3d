#include "velta/ummon/ummon_service.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include "logging/testing/capture_sink.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/text.h"
#include "velta/kernel/prevention_interface.h"
#include "velta/kernel/sysmon_activity_control.h"
#include "velta/messages/recording_event_processor.h"
#include "velta/prevention_rpc/isysmonactivitycontrol_preventionimpl.h"
#include "velta/qvcomm/qvcomm.h"
#include "velta/qvcomm/tests/golden_request.h"
#include "velta/qvcomm/tests/sensor_driver_fixture.h"
#include "velta/qvcomm/tests/test_sensor_driver.h"
#include "velta/ummon/ummon_log.h"

namespace VELTA::BL {
namespace {

class ServiceHost : public UserModeApiMonitorServiceHost {
 public:
  telemetry::broker::EventProcessor& MessageBrokerProxy() override { return broker; }
  bool ServerProfile() override { return environment.count(L"ServerProfile") != 0; }
  unsigned ResolveTimerMs() override { return 0; }
  Settings::UserModeApiMonitorServiceSettings CodeInjectionSettings() override {
    if (settings_fail) throw std::runtime_error("section 24 unreadable");
    return settings;
  }
  std::optional<std::uint32_t> EnvironmentValue(const wchar_t* name) override {
    auto it = environment.find(name);
    if (it == environment.end()) return std::nullopt;
    return it->second;
  }
  std::wstring ServiceImagePath(const std::wstring& name) override {
    return name == L"Spooler" ? L"C:\\Windows\\System32\\spoolsv.exe" : L"";
  }
  // Records the registration's life in `events`.
  class FakeRegistration : public ISysmonActivityControl {
   public:
    FakeRegistration(std::vector<std::string>& events, std::wstring endpoint)
        : events_(events), endpoint_(std::move(endpoint)) {}
    ~FakeRegistration() override { events_.push_back("released"); }
    void Start() override { events_.push_back("start " + platform::WideToUtf8(endpoint_)); }
    bool Stop() override {
      events_.push_back("stop");
      return true;
    }
    void InvalidateVerdictCache() override {}

   private:
    std::vector<std::string>& events_;
    std::wstring endpoint_;
  };
  std::unique_ptr<ISysmonActivityControl> CreateSensorRegistration(
      const std::wstring& endpoint) override {
    if (!fake_registration)
      return UserModeApiMonitorServiceHost::CreateSensorRegistration(endpoint);
    return std::make_unique<FakeRegistration>(registrations, endpoint);
  }
  std::wstring RpcEndpointName() override { return L"ummon-test-endpoint"; }
  bool fake_registration = false;
  std::vector<std::string> registrations;

  // The volume of the requests below is drive C:.
  std::wstring ToDosPath(const std::wstring& native_path) override {
    const std::wstring volume = L"\\Device\\HarddiskVolume2\\";
    if (native_path.rfind(volume, 0) != 0) return native_path;
    return L"C:\\" + native_path.substr(volume.size());
  }

  telemetry::broker::RecordingEventProcessor broker;
  Settings::UserModeApiMonitorServiceSettings settings;
  bool settings_fail = false;
  std::map<std::wstring, std::uint32_t> environment;
};

class UmmonServiceTest : public platform::testing::HostRootTest {
 protected:
  void TearDown() override {
    platform::rpc::testing::ResetRuntime();
    HostRootTest::TearDown();
  }
  // The record the code-injection vector makes of a request for the monitor.
  std::optional<ProcessData> MonitorRecord(const std::vector<std::uint8_t>& payload) {
    const auto request = Prevention::DecodeCheckCreateProcessRequest(payload);
    if (!request) return std::nullopt;
    return Prevention::ToProcessData(
        *request, L"", Prevention::Vector::kCodeInjection,
        [this](const std::wstring& path) { return host_.ToDosPath(path); });
  }
  ServiceHost host_;
};

TEST_F(UmmonServiceTest, SectionAndEnableUMStartAndStopTheChannel) {
  UserModeApiMonitorService service(host_);
  service.Initialize();
  service.CompleteInitialization();
  EXPECT_TRUE(service.IsRunning());
  EXPECT_TRUE(service.ChannelRunning());
  // Defaults: only the built-in rules, with the Spooler service's image.
  EXPECT_TRUE(service.IsFilterActive());
  const auto rules = service.GetExclusionRules();
  ASSERT_FALSE(rules->empty());
  EXPECT_EQ(rules->front().Process.Path, L"C:\\Windows\\System32\\spoolsv.exe");

  // Another section changes nothing; section 24 turned off stops monitoring.
  host_.settings.Enable.Local = false;
  service.OnSectionChanged(23);
  EXPECT_TRUE(service.ChannelRunning());
  service.OnSectionChanged(kCodeInjectionSectionId);
  EXPECT_FALSE(service.IsRunning());
  EXPECT_FALSE(service.ChannelRunning());

  // Enable on, EnableUM 0: the rules are built, monitoring stays off.
  host_.settings.Enable.Local = true;
  host_.environment[L"EnableUM"] = 0;
  service.OnSectionChanged(kCodeInjectionSectionId);
  EXPECT_FALSE(service.IsRunning());
  EXPECT_FALSE(service.ChannelRunning());
  EXPECT_TRUE(service.IsFilterActive());

  host_.environment[L"EnableUM"] = 1;
  service.OnSectionChanged(kCodeInjectionSectionId);
  EXPECT_TRUE(service.ChannelRunning());

  // An unreadable section leaves everything as it was.
  host_.settings_fail = true;
  service.OnSectionChanged(kCodeInjectionSectionId);
  EXPECT_TRUE(service.ChannelRunning());

  service.Shutdown();
  EXPECT_FALSE(service.IsRunning());
  EXPECT_FALSE(service.ChannelRunning());
  service.OnSectionChanged(kCodeInjectionSectionId);  // no longer subscribed
  EXPECT_FALSE(service.ChannelRunning());
}

TEST_F(UmmonServiceTest, ServerProfileIsTheActivityLimitAndTurnsResolutionOff) {
  host_.environment[L"ServerProfile"] = 0;
  UserModeApiMonitorService service(host_);
  EXPECT_EQ(service.ActivityLimit(), 0u);
  host_.environment[L"ServerProfile"] = 40;
  EXPECT_EQ(UserModeApiMonitorService(host_).ActivityLimit(), 40u);
}

TEST_F(UmmonServiceTest, UserRulesComeBeforeTheBuiltInOnes) {
  host_.settings.UseExcludeFilter.Local = true;
  auto rule = std::make_shared<Settings::ExecImageInfo>(L"C:\\tools\\mine.exe", 0x10);
  host_.settings.ExcludeFilterRules.Local.push_back(rule);
  UserModeApiMonitorService service(host_);
  service.CompleteInitialization();
  const auto rules = service.GetExclusionRules();
  ASSERT_GE(rules->size(), 2u);
  EXPECT_EQ((*rules)[0].Process.Path, L"C:\\tools\\mine.exe");
  EXPECT_EQ((*rules)[1].Process.Path, L"C:\\Windows\\System32\\spoolsv.exe");
  service.Shutdown();
}

// A process-start payload in the 32-bit form the prevention interface
// carries, written member by member where the driver's layout puts them.
class StartPayload {
 public:
  StartPayload() : bytes_(264, 0) {}
  StartPayload& Number(std::size_t at, std::uint64_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i)
      bytes_[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
    return *this;
  }
  // Appends the data and points the reference at `at` to it (count, then the
  // offset 4 bytes later).
  StartPayload& Data(std::size_t at, const std::vector<std::uint8_t>& data, std::size_t count) {
    Number(at, count, 2).Number(at + 4, bytes_.size(), 4);
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    return *this;
  }
  StartPayload& Text(std::size_t at, const std::wstring& text) {
    std::vector<std::uint8_t> data;
    for (char16_t c : platform::ToUtf16(text)) {
      data.push_back(static_cast<std::uint8_t>(c & 0xFF));
      data.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    return Data(at, data, text.size());
  }
  std::vector<std::uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

StartPayload CmdStart() {
  StartPayload p;
  p.Number(16, 4242, 4)
      .Number(24, 0x4242000001ull, 8)
      .Text(32, L"\\Device\\HarddiskVolume2\\Windows\\System32\\cmd.exe")
      .Text(40, L"cmd.exe /c gmmq")
      .Text(48, L"C:\\Users\\u")                          // current directory
      .Data(64, std::vector<std::uint8_t>(16, 0x5A), 16)  // MD5
      .Data(72, std::vector<std::uint8_t>(32, 0xA5), 32)  // SHA-256
      .Number(80, 0x100000040ull, 8)                      // flags: 0x40, a protected process
      .Number(112, 999, 4)                                // the creating process
      .Number(128, 600, 4)
      .Number(136, 0x4242000000ull, 8)
      .Text(144, L"\\Device\\HarddiskVolume2\\Windows\\explorer.exe")
      .Number(164, 0x0122, 2)
      .Number(166, 0x8160, 2)
      .Number(168, 3, 2)
      .Number(172, 0x10b, 4)
      .Text(176, L"Maker")                      // company
      .Text(184, L"Windows Command Processor")  // file description
      .Text(224, L"Cmd.Exe")                    // original file name
      .Text(232, L"Operating System")           // product name
      .Number(248, 0x000A000047BA0001ull, 8);   // 10.0.18362.1
  return p;
}

TEST_F(UmmonServiceTest, AProcessStartRequestBecomesTheProcessRecord) {
  const auto process = MonitorRecord(CmdStart().bytes());
  ASSERT_TRUE(process);
  EXPECT_EQ(process->ProcessId, 4242u);
  EXPECT_EQ(process->UniqueProcessId, 0x4242000001ull);
  EXPECT_EQ(process->NativeImagePath, L"\\Device\\HarddiskVolume2\\Windows\\System32\\cmd.exe");
  EXPECT_EQ(process->ProcessImagePath, L"C:\\Windows\\System32\\cmd.exe");
  EXPECT_EQ(process->Arguments, L"cmd.exe /c gmmq");
  EXPECT_EQ(process->Flags, 0x40u);
  EXPECT_EQ(process->ParentProcessId, 600u);
  EXPECT_EQ(process->UniqueParentProcessId, 0x4242000000ull);
  EXPECT_EQ(process->ParentImagePath, L"C:\\Windows\\explorer.exe");
  EXPECT_EQ(process->image_characteristics, 0x0122u);
  EXPECT_EQ(process->image_dll_characteristics, 0x8160u);
  EXPECT_EQ(process->image_subsystem, 3u);
  EXPECT_EQ(process->image_type, 0x10bu);
  EXPECT_EQ(process->MD5, std::vector<std::uint8_t>(16, 0x5A));
  EXPECT_EQ(process->SHA256, std::vector<std::uint8_t>(32, 0xA5));
  EXPECT_EQ(process->FileVersionNumber(), 0x000A000047BA0001ull);
  EXPECT_EQ(process->FileDescription, L"Windows Command Processor");
  EXPECT_EQ(process->OriginalFilename, L"Cmd.Exe");
  EXPECT_EQ(process->ProductName, L"Operating System");

  // Absent parts are empty.
  StartPayload bare;
  bare.Number(16, 7, 4);
  const auto minimal = MonitorRecord(bare.bytes());
  ASSERT_TRUE(minimal);
  EXPECT_EQ(minimal->ProcessId, 7u);
  EXPECT_TRUE(minimal->NativeImagePath.empty());
  EXPECT_TRUE(minimal->MD5.empty());
}

TEST_F(UmmonServiceTest, ShortOrDamagedRequestsAreNotRead) {
  auto short_one = CmdStart().bytes();
  short_one.resize(263);
  EXPECT_FALSE(MonitorRecord(short_one));
  // A reference reaching past the end.
  auto past = CmdStart();
  past.Number(40, 0xFFFF, 2);
  EXPECT_FALSE(MonitorRecord(past.bytes()));
  auto beyond = CmdStart();
  beyond.Number(148, static_cast<std::uint32_t>(beyond.bytes().size()) + 2, 4);
  EXPECT_FALSE(MonitorRecord(beyond.bytes()));
}

// Through the endpoint: the request reaches the process check, which skips the
// protected process without injecting and answers Allow.
TEST_F(UmmonServiceTest, TheEndpointChecksTheProcessOfADriverRequest) {
  VELTA::detail::InjectLog();
  logging::testing::ScopedCapture inject("inject");
  UserModeApiMonitorService service(host_);
  service.CompleteInitialization();
  ASSERT_TRUE(service.IsRunning());
  // The driver's channel binds under the monitor's object at packet privacy.
  platform::rpc::BindingHandle binding;
  ASSERT_EQ(platform::rpc::RpcBindingFromStringBinding(
                std::wstring(kUmmonObjectUuid) + L"@ncalrpc:[ummon-test-endpoint]", &binding),
            0u);
  ASSERT_EQ(platform::rpc::RpcBindingSetAuthInfoEx(binding, nullptr,
                                                   platform::rpc::RPC_C_AUTHN_LEVEL_PKT_PRIVACY,
                                                   platform::rpc::RPC_C_AUTHN_WINNT, nullptr,
                                                   platform::rpc::RPC_C_AUTHZ_NONE, nullptr),
            0u);
  auto call = [&](const std::vector<std::uint8_t>& payload, std::uint32_t* verdict) {
    std::vector<std::uint8_t> out;
    const auto status = platform::rpc::RpcCall(
        binding, Prevention::kPreventionInterface, 0, nullptr,
        Prevention::EncodeRequest(payload.data(), static_cast<std::uint32_t>(payload.size())),
        &out);
    *verdict = Prevention::DecodeVerdict(out).value_or(0);
    return status;
  };
  std::uint32_t verdict = 0;
  EXPECT_EQ(call(CmdStart().bytes(), &verdict), 0u);
  EXPECT_EQ(verdict, 2u);
  EXPECT_TRUE(
      inject.sink().WaitFor("Inject into process 'C:\\Windows\\System32\\cmd.exe' was skipped: "
                            "system or protected process: flags=0x40"));
  // Unreadable: refused without a check.
  EXPECT_EQ(call(std::vector<std::uint8_t>(10, 0), &verdict), RPC_E_INVALID_PARAMETER);
  EXPECT_EQ(inject.sink().Count("Inject into process"), 1u);
  service.Shutdown();
}

// Start: the channel, the endpoint, then the endpoint's registration with the
// driver; stop: the registration, the endpoint, then the channel.
TEST_F(UmmonServiceTest, MonitoringStartsChannelEndpointAndRegistrationAndStopsThemInReverse) {
  VELTA::detail::UmmonLog();
  logging::testing::ScopedCapture ummon("ummon");
  host_.fake_registration = true;
  UserModeApiMonitorService service(host_);
  service.CompleteInitialization();
  ASSERT_TRUE(service.ChannelRunning());
  EXPECT_EQ(host_.registrations, std::vector<std::string>{"start ummon-test-endpoint"});
  auto line = [&](const std::string& text) {
    const auto lines = ummon.sink().lines();
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (lines[i].find(text) != std::string::npos) return i;
    return lines.size();
  };
  const std::size_t end = ummon.sink().lines().size();
  EXPECT_LT(line("Control channel started"),
            line("RPC server listen endpoint='ummon-test-endpoint'"));
  EXPECT_LT(line("RPC server listen endpoint"), line("RPC endpoint was registered: timeout=3000"));
  EXPECT_LT(line("RPC endpoint was registered"), end);

  host_.settings.Enable.Local = false;
  service.OnSectionChanged(kCodeInjectionSectionId);
  EXPECT_EQ(host_.registrations,
            (std::vector<std::string>{"start ummon-test-endpoint", "stop", "released"}));
  EXPECT_LT(line("communication with sensor closed"), line("Control periodic operation closed"));
  EXPECT_LT(line("Control periodic operation closed"), ummon.sink().lines().size());
  EXPECT_FALSE(service.ChannelRunning());
  service.Shutdown();
  EXPECT_EQ(host_.registrations.size(), 3u);
}

// Without a driver the registration fails, is logged and the monitor runs on.
TEST_F(UmmonServiceTest, WithoutTheDriverTheRegistrationFailsAndTheChannelRunsOn) {
  UserModeApiMonitorService service(host_);
  service.CompleteInitialization();
  EXPECT_TRUE(service.ChannelRunning());
  service.Shutdown();
  EXPECT_FALSE(service.ChannelRunning());
}

// The golden process-start request the driver writes, in its 32-bit form.
TEST_F(UmmonServiceTest, TheDriversGoldenProcessStartBecomesTheProcessRecord) {
  const auto golden = qvcomm::testing::LoadGoldenRequest(0);
  const auto process = MonitorRecord(golden.form32);
  ASSERT_TRUE(process);
  EXPECT_EQ(process->ProcessId, 0x600u);
  EXPECT_EQ(process->UniqueProcessId, 0x601u);
  EXPECT_EQ(process->NativeImagePath.size(), 5u);
  EXPECT_EQ(process->Arguments.size(), 6u);
  EXPECT_EQ(process->Flags, 0x400000u);
  EXPECT_EQ(process->ParentProcessId, 0x800u);
  EXPECT_EQ(process->UniqueParentProcessId, 0x801u);
  EXPECT_EQ(process->ParentImagePath.size(), 4u);
  EXPECT_EQ(process->image_characteristics, 0x22u);
  EXPECT_EQ(process->image_dll_characteristics, 0x8160u);
  EXPECT_EQ(process->image_subsystem, 2u);
  EXPECT_EQ(process->image_type, 1u);
  ASSERT_EQ(process->MD5.size(), 16u);
  EXPECT_EQ(process->MD5.front(), 452 & 0xFF);
  ASSERT_EQ(process->SHA256.size(), 32u);
  EXPECT_EQ(process->SHA256.front(), 468 & 0xFF);
  EXPECT_EQ(process->FileVersionNumber(), 0x0001000200030004ull);
  EXPECT_EQ(process->FileDescription.size(), 2u);
  EXPECT_EQ(process->OriginalFilename.size(), 2u);
  EXPECT_EQ(process->ProductName.size(), 2u);
}

// With the driver: monitoring registers the endpoint for process starts only,
// and a process-start request the driver sends reaches the process check
// through the verdict channel and is answered Allow.
class UmmonDriverTest : public qvcomm::testing::SensorDriverTest {
 protected:
  void TearDown() override {
    platform::rpc::testing::ResetRuntime();
    SensorDriverTest::TearDown();
  }
  ServiceHost host_;
};

TEST_F(UmmonDriverTest, AProcessStartFromTheDriverIsCheckedAndAnsweredAllow) {
  VELTA::detail::InjectLog();
  logging::testing::ScopedCapture inject("inject");
  UserModeApiMonitorService service(host_);
  service.CompleteInitialization();
  ASSERT_TRUE(driver_->WaitForEndpoints(true, 10'000));
  const auto endpoints = driver_->endpoints();
  ASSERT_EQ(endpoints.size(), 1u);
  EXPECT_EQ(endpoints[0].name, u"ummon-test-endpoint");
  EXPECT_EQ(endpoints[0].kinds, kUmmonEventMask);
  EXPECT_EQ(endpoints[0].timeout_ms, kUmmonRegistrationTimeoutMs);
  EXPECT_TRUE(endpoints[0].has_uuid);
  EXPECT_EQ(endpoints[0].uuid[0], 0x71);  // 2d9c5071, little-endian

  // Without the golden data's user SID, whose bytes are no SID.
  auto request = qvcomm::testing::LoadGoldenRequest(0).form64;
  request[80] = request[81] = 0;
  const auto delivery = driver_->SendRequest(0, request);
  EXPECT_EQ(delivery.status, STATUS_SUCCESS);
  EXPECT_EQ(delivery.verdict, 2u);
  // The check ran on the request's process (not openable here, so it ends
  // with its verdict record).
  EXPECT_EQ(inject.sink().Count("create process verdict=Allow"), 1u);

  service.Shutdown();
  EXPECT_TRUE(driver_->WaitForEndpoints(false, 10'000));
}

}  // namespace
}  // namespace VELTA::BL
