// The user-mode API monitor against the sensor driver run as the "tavsen"
// service in tavsen-host: the monitor registers its endpoint with the driver,
// the driver asks it about the starts the host makes, and the driver flags
// the monitor sets are read back through the service's sensor interface.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "logging/testing/capture_sink.h"
#include "platform/base/environment.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/text.h"
#include "platform/fltmgr/fltuser.h"
#include "platform/fs/file.h"
#include "platform/fs/operations.h"
#include "platform/kernelhost/tests/driver_service.h"
#include "platform/kernelhost/tests/host_process.h"
#include "platform/scm/testing/fake_service.h"
#include "tavsen/tests/windows_image_setup.h"
#include "velta/messages/recording_event_processor.h"
#include "velta/sensor_api.h"
#include "velta/ummon/ummon_log.h"
#include "velta/ummon/ummon_service.h"

namespace tavsen {
namespace {

namespace bl = VELTA::BL;

constexpr char kVolume[] = "\\Device\\HarddiskVolume1";
const wchar_t kParentImage[] = L"C:\\Tools\\app.exe";
const wchar_t kCmdImage[] = L"C:\\Windows\\System32\\cmd.exe";
const wchar_t kConhostImage[] = L"C:\\Windows\\System32\\conhost.exe";
// The telemetry bits of the built-in cmd.exe "gmmq" rule, without the
// monitor's own not-injected bit, and the parent mark of the shell rules.
constexpr std::uint64_t kGmmqProcessBits = 0xFFFD0000;
constexpr std::uint64_t kGmmqParentBits = 0xE0F90000;

// The monitor's host over the service's sensor interface, without a loader
// program.
class DriverHost : public bl::UserModeApiMonitorServiceHost {
 public:
  telemetry::broker::EventProcessor& MessageBrokerProxy() override { return broker; }
  bl::Kernel::ISensorProcess* Sensor() override { return sensor; }
  bool ServerProfile() override { return false; }
  unsigned ResolveTimerMs() override { return 0; }
  VELTA::Settings::UserModeApiMonitorServiceSettings CodeInjectionSettings() override { return {}; }
  std::optional<std::uint32_t> EnvironmentValue(const wchar_t*) override { return std::nullopt; }
  std::wstring ServiceImagePath(const std::wstring&) override { return L""; }
  std::wstring RpcEndpointName() override { return L"ummon-host-test"; }
  std::unique_ptr<bl::UmLoader> CreateLoader(const std::wstring&) override { return nullptr; }
  // Once armed, the next check waits here, at its process open, until released.
  DWORD OpenProcess(DWORD access, DWORD pid, platform::security::ProcessHandle* handle) override {
    {
      std::unique_lock lock(mutex);
      if (armed && !held) {
        held = true;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(20), [this] { return released; });
      }
    }
    return UserModeApiMonitorServiceHost::OpenProcess(access, pid, handle);
  }
  void Arm() {
    std::lock_guard lock(mutex);
    armed = true;
  }
  bool WaitUntilHeld() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [this] { return held; });
  }
  void Release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }

  telemetry::broker::RecordingEventProcessor broker;
  bl::Kernel::ISensorProcess* sensor = nullptr;
  std::mutex mutex;
  std::condition_variable changed;
  bool armed = false;
  bool held = false;
  bool released = false;
};

class HostUmmonEndToEndTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    VELTA::detail::InjectLog();
    VELTA::detail::UmmonLog();
    inject_ = std::make_unique<logging::testing::ScopedCapture>("inject");
    ummon_ = std::make_unique<logging::testing::ScopedCapture>("ummon");
    ASSERT_NO_FATAL_FAILURE(
        testing::PrepareWindowsWithTestImage({kParentImage, kCmdImage, kConhostImage}));

    platform::scm::testing::SetProgramDir(std::filesystem::path(TAVSEN_HOST_PATH).parent_path());
    platform::kernel::InstallFilterDriverService(L"tavsen", L"Tavsen Instance", L"328700");
    ASSERT_TRUE(platform::kernel::SetLoadDriverPrivilege(true));
    ASSERT_EQ(platform::fltuser::FilterLoad(L"tavsen"), S_OK);
    sensor_ = std::make_unique<bl::Kernel::SensorApi>();
    host_.sensor = sensor_.get();
  }
  void TearDown() override {
    service_.reset();
    sensor_.reset();
    platform::fltuser::FilterUnload(L"tavsen");
    platform::kernel::SetLoadDriverPrivilege(false);
    platform::scm::testing::StopAllServices();
    platform::scm::testing::SetProgramDir({});
    ummon_.reset();
    inject_.reset();
    HostRootTest::TearDown();
  }

  // Starts `image` (a path of drive C:) with `arguments` as a child of `parent`.
  static std::string Start(ULONG parent, const std::wstring& image, const std::string& arguments) {
    const std::string native = kVolume + platform::WideToUtf8(image.substr(2));
    platform::kernel::Control control;
    return control.Ask("start-process\t" + std::to_string(parent) + "\t" + native + "\t\"" +
                       platform::WideToUtf8(image) + "\"" + arguments);
  }
  static ULONG PidOf(const std::string& answer) {
    const std::string pid = platform::kernel::FieldOf(answer, "pid");
    return pid.empty() ? 0 : static_cast<ULONG>(std::stoul(pid));
  }
  // Whether the monitor's check matched the process against its rules.
  bool AskedAbout(ULONG pid) {
    return ummon_->sink().Count("Match pattern (Inject into process): pid=" + std::to_string(pid) +
                                ",") == 1;
  }
  // The monitor registers its endpoint on the registration's own thread:
  // starts of the parent image are made until the monitor is asked about one.
  ULONG StartParentOnceTheMonitorIsAsked() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string answer = Start(4, kParentImage, " --run");
      const ULONG pid = PidOf(answer);
      if (pid != 0 && AskedAbout(pid)) return pid;
    }
    return 0;
  }
  // The monitor started, and a parent start it was asked about; 0 when it
  // never was.
  ULONG StartMonitorAndAskedParent() {
    service_ = std::make_unique<bl::UserModeApiMonitorService>(host_);
    service_->CompleteInitialization();
    return StartParentOnceTheMonitorIsAsked();
  }
  // A cmd.exe start under `parent` that the host holds in its check.
  std::future<std::string> StartHeldCommand(ULONG parent) {
    host_.Arm();
    return std::async(std::launch::async,
                      [this, parent] { return Start(parent, kCmdImage, " /c hold"); });
  }

  DriverHost host_;
  std::unique_ptr<bl::Kernel::SensorApi> sensor_;
  std::unique_ptr<bl::UserModeApiMonitorService> service_;
  std::unique_ptr<logging::testing::ScopedCapture> inject_;
  std::unique_ptr<logging::testing::ScopedCapture> ummon_;
};

// Each start is asked about through the driver's verdict request, answered
// Allow and goes on. A cmd.exe with "gmmq" matches the built-in shell rule:
// it is not injected, its driver flags gain 0xFFFD0000 and its parent's
// 0xE0F90000; conhost.exe gains the same bits and leaves its parent alone; a
// cmd.exe without "gmmq" matches nothing and leaves both alone.
TEST_F(HostUmmonEndToEndTest, TheMonitorsCheckOfAHostStartSetsTheDriverFlagsOfItsRules) {
  service_ = std::make_unique<bl::UserModeApiMonitorService>(host_);
  service_->CompleteInitialization();
  ASSERT_TRUE(service_->IsRunning());
  ASSERT_NE(StartParentOnceTheMonitorIsAsked(), 0u)
      << "the driver never asked the monitor about a start";

  struct Case {
    const char* name;
    const wchar_t* image;
    const char* arguments;
    std::uint64_t process_bits;  // gained by the process
    std::uint64_t parent_bits;   // gained by its parent
  };
  for (const Case& c :
       {Case{"no rule", kCmdImage, " /c dir", 0, 0},
        Case{"cmd.exe gmmq", kCmdImage, " /c gmmq", kGmmqProcessBits, kGmmqParentBits},
        Case{"conhost.exe", kConhostImage, " 0xffffffff", kGmmqProcessBits, 0}}) {
    SCOPED_TRACE(c.name);
    const ULONG parent = StartParentOnceTheMonitorIsAsked();
    ASSERT_NE(parent, 0u);
    const std::uint64_t parent_before = sensor_->QueryProcessFlags(parent);
    EXPECT_EQ(parent_before & kGmmqParentBits, 0u) << std::hex << parent_before;

    const std::string answer = Start(parent, c.image, c.arguments);
    ASSERT_EQ(platform::kernel::FieldOf(answer, "status"), "0x00000000") << answer;
    EXPECT_EQ(platform::kernel::FieldOf(answer, "terminated"), "0") << answer;
    const ULONG pid = PidOf(answer);
    EXPECT_TRUE(AskedAbout(pid));
    const std::string path = platform::WideToUtf8(c.image);
    if (c.process_bits != 0) {
      EXPECT_EQ(inject_->sink().Count("Inject into process '" + path +
                                      "' skipped by filter: pid=" + std::to_string(pid)),
                1u);
      EXPECT_EQ(ummon_->sink().Count("' processed with filter: telemetry=0xFFFD0100, "
                                     "default=false, pid=" +
                                     std::to_string(pid)),
                1u);
    } else {
      // The check went on to open the process: the host's processes are not
      // processes of this machine, so the id names none here (or another
      // program) and nothing is injected.
      EXPECT_EQ(inject_->sink().Count("error code 87, Unable open process, '" + path + "'"), 1u);
    }
    EXPECT_EQ(sensor_->QueryProcessFlags(pid) & kGmmqProcessBits, c.process_bits);
    EXPECT_EQ(sensor_->QueryProcessFlags(parent), parent_before | c.parent_bits);
  }
  EXPECT_EQ(inject_->sink().Count("Found process="), 0u);

  // Once the monitor stops, the driver asks it nothing more.
  service_->Shutdown();
  const std::string after = Start(4, kCmdImage, " /c gmmq");
  EXPECT_EQ(platform::kernel::FieldOf(after, "terminated"), "0") << after;
  EXPECT_FALSE(AskedAbout(PidOf(after)));
  EXPECT_EQ(sensor_->QueryProcessFlags(PidOf(after)) & kGmmqProcessBits, 0u);
}

// The monitor stops while the driver waits for its check of a start: the
// stop ends the endpoint's registration, which waits for the requests under
// way, and the check goes on to its answer meanwhile instead of waiting for
// the stop and being abandoned when the request times out.
TEST_F(HostUmmonEndToEndTest, AStopWhileACheckIsUnderWayLetsTheCheckAnswer) {
  const ULONG parent = StartMonitorAndAskedParent();
  ASSERT_NE(parent, 0u) << "the driver never asked the monitor about a start";
  // The registration has taken its channel by now.
  logging::testing::ScopedCapture commport("commport");

  auto held = StartHeldCommand(parent);
  ASSERT_TRUE(host_.WaitUntilHeld());
  auto stopped = std::async(std::launch::async, [&] { service_->Shutdown(); });
  // The registration's stop is waiting for the request under way.
  EXPECT_TRUE(commport.sink().WaitFor("Join objectUuid=", 1, std::chrono::seconds(20)));
  host_.Release();
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // The check answered before the stop ended, and no call was abandoned.
  EXPECT_EQ(inject_->sink().Count("Unable open process, 'C:\\Windows\\System32\\cmd.exe'"), 1u);
  EXPECT_EQ(commport.sink().Count("Async rpc call cancelled"), 0u);
  const std::string answer = held.get();
  EXPECT_EQ(platform::kernel::FieldOf(answer, "terminated"), "0") << answer;
}

// The monitor is destroyed without a stop while a check is under way: the
// registration and the endpoint's server wait for the check, which finishes.
TEST_F(HostUmmonEndToEndTest, DestroyingTheMonitorWhileACheckIsUnderWayEndsBoth) {
  const ULONG parent = StartMonitorAndAskedParent();
  ASSERT_NE(parent, 0u) << "the driver never asked the monitor about a start";
  logging::testing::ScopedCapture commport("commport");

  auto held = StartHeldCommand(parent);
  ASSERT_TRUE(host_.WaitUntilHeld());
  // Destroyed on a thread of its own, left behind should it never end.
  auto done = std::make_shared<std::promise<void>>();
  auto destroyed = done->get_future();
  std::thread([service = service_.release(), done] {
    delete service;
    done->set_value();
  }).detach();
  EXPECT_TRUE(commport.sink().WaitFor("Join objectUuid=", 1, std::chrono::seconds(20)));
  host_.Release();
  ASSERT_EQ(destroyed.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(inject_->sink().Count("Unable open process, 'C:\\Windows\\System32\\cmd.exe'"), 1u);
  const std::string answer = held.get();
  EXPECT_EQ(platform::kernel::FieldOf(answer, "terminated"), "0") << answer;
}

}  // namespace
}  // namespace tavsen
