// The process creation notification on the service's kernel logger: its
// subscription, the settings section and broker activity that switch it, and
// sensor events written from another process by the feeder reaching the
// recording broker proxy as process messages.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <sstream>

#include "platform/etw/test_control.h"
#include "velta/etw/etw_kernel_logger.h"
#include "velta/handlers/create_process_notification.h"
#include "velta/handlers/handler_support.h"
#include "velta/handlers/tests/logged_sensor_test.h"

namespace VELTA::BL::testing {
namespace {

using namespace std::chrono_literals;
namespace msg = VELTA::Messages;
// The settings section's enumerator of the same name hides the class.
using Notification = class VELTA::BL::CreateProcessNotification;

class FakeHost : public ProcessNotificationHost {
 public:
  EtwKernelLogger& KernelLogger() override { return *logger; }
  SettingsSignalCommutator& SignalCommutator() override { return commutator; }
  bool GetSettings(Settings::CreateProcessNotificationSettings& out) override {
    ++settings_reads;
    if (!settings) return false;
    out = *settings;
    return true;
  }
  telemetry::broker::EventProcessor& MessageBrokerProxy() override { return broker; }
  system_audit::runtime_process_cache& ProcessCache() override { return cache; }

  void SetEnable(bool value) {
    settings.emplace();
    settings->Enable = Settings::LockableValue<bool>(value);
  }

  std::unique_ptr<EtwKernelLogger> logger;
  SettingsSignalCommutator commutator;
  std::optional<Settings::CreateProcessNotificationSettings> settings;
  int settings_reads = 0;
  telemetry::broker::RecordingEventProcessor broker;
  // The parent announced by the first event stays cached (it is marked ended at
  // once), so each later event announces its process alone.
  system_audit::runtime_process_cache cache{std::make_unique<NoCleanupTimer>()};
};

class CreateProcessNotificationTest : public LoggedSensorTest {
 protected:
  void SetUp() override {
    LoggedSensorTest::SetUp();
    folder_ = host_root() / "program";
    std::filesystem::create_directories(folder_);
    std::filesystem::copy_file(SENSOR_MANIFEST, folder_ / "tavsendataevents.xml");
    std::filesystem::copy_file(std::filesystem::path(VELTA_MANIFEST_DIR) / "veltaetw.man",
                               folder_ / "veltaetw.man");
    host_.logger =
        std::make_unique<EtwKernelLogger>(EtwKernelLogger::kSessionName, folder_.wstring() + L"/");
  }
  void TearDown() override {
    notification_.reset();
    host_.logger.reset();
    LoggedSensorTest::TearDown();
  }
  // The subscription's state as the logger keeps it.
  struct Seen {
    int count = 0;
    bool active = false;
    etw::subscription copy;
  };
  Seen Subscription() {
    Seen seen;
    host_.logger->for_each_subscription([&](etw::subscription& s) {
      if (s.tag != "CreateProcessNotification") return;
      ++seen.count;
      seen.active = s.active;
      seen.copy = s;
    });
    return seen;
  }
  void Fire(std::uint32_t section) {
    host_.commutator.Fire(ApplicationSettingsChangedSignal{section, 0, 0});
  }
  // Event 1000 (the driver's golden payload) written by the feeder from another process.
  void Feed() {
    std::ifstream in(std::string(SENSOR_GOLDEN_DIR) + "/event1000.bin", std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    std::ostringstream hex;
    for (auto b : bytes) hex << std::hex << std::setw(2) << std::setfill('0') << int{b};
    const auto path = host_root() / "feed.jsonl";
    std::ofstream(path)
        << R"({"provider": "{c19a3967-0ac9-43da-8d44-40583258013f}", "pid": 4, )"
        << R"("id": 1000, "version": 2, "level": 4, "keyword": 1, "fields": [{"hex": ")"
        << hex.str() << R"("}]})"
        << "\n";
    ASSERT_EQ(std::system((std::string(FEEDER_PATH) + " " + path.string()).c_str()), 0);
    ASSERT_TRUE(platform::etw::test::Drain());
  }

  FakeHost host_;
  std::unique_ptr<Notification> notification_;
  std::filesystem::path folder_;
};

TEST_F(CreateProcessNotificationTest, StartSubscribesTheHandlerWithTheSensorKeywords) {
  host_.SetEnable(true);
  notification_ = std::make_unique<Notification>(host_);
  notification_->Start();
  const auto seen = Subscription();
  ASSERT_EQ(seen.count, 1);
  EXPECT_TRUE(seen.active);
  EXPECT_EQ(seen.copy.provider, kSensorProvider);
  EXPECT_EQ(seen.copy.MatchAnyKeyword, 0x1BBu);
  EXPECT_EQ(seen.copy.MatchAllKeyword, 0u);
  EXPECT_EQ(seen.copy.level, 5);
  EXPECT_EQ(seen.copy.enable_properties, 0u);
  ASSERT_EQ(seen.copy.consumers.size(), 1u);
  EXPECT_EQ(seen.copy.consumers[0], notification_->handler());
  EXPECT_TRUE(notification_->started());
  EXPECT_EQ(capture_->sink().Count("400 CreateProcessNotification capture state"), 1u);
  EXPECT_EQ(capture_->sink().Count("400 CreateProcessNotification started"), 1u);
}

TEST_F(CreateProcessNotificationTest, EnableAndBrokerActivityDecideTheState) {
  struct Case {
    bool enable;
    bool active;
    bool started;
  } cases[] = {
      {true, true, true}, {true, false, false}, {false, true, false}, {false, false, false}};
  host_.SetEnable(true);
  notification_ = std::make_unique<Notification>(host_);
  notification_->Start();
  std::size_t captures = capture_->sink().Count("CreateProcessNotification capture state");
  for (const auto& c : cases) {
    host_.SetEnable(c.enable);
    host_.broker.SetActive(c.active);
    Fire(ComponentId::CreateProcessNotification);
    EXPECT_EQ(notification_->started(), c.started);
    EXPECT_EQ(Subscription().active, c.started);
    EXPECT_EQ(Subscription().count, 1);  // switched, never removed
    // The capture state is asked for whether on or off.
    EXPECT_EQ(capture_->sink().Count("CreateProcessNotification capture state"), ++captures);
  }
}

TEST_F(CreateProcessNotificationTest, OtherSectionsAndUnreadableSettingsChangeNothing) {
  host_.SetEnable(true);
  notification_ = std::make_unique<Notification>(host_);
  notification_->Start();
  const int reads = host_.settings_reads;
  host_.SetEnable(false);
  Fire(ComponentId::LoadImageNotification);
  Fire(ComponentId::Application);
  EXPECT_EQ(host_.settings_reads, reads);
  EXPECT_TRUE(Subscription().active);

  host_.settings.reset();
  Fire(ComponentId::CreateProcessNotification);
  EXPECT_EQ(capture_->sink().Count(
                "200 Message Filter failed: unabled to load CreateProcessNotificationSettings"),
            1u);
  EXPECT_TRUE(notification_->started());
  EXPECT_TRUE(Subscription().active);

  // After Stop settings changes no longer reach it.
  notification_->Stop();
  host_.SetEnable(false);
  Fire(ComponentId::CreateProcessNotification);
  EXPECT_TRUE(Subscription().active);
}

TEST_F(CreateProcessNotificationTest, FedEventsFlowOnlyWhileEnabled) {
  host_.SetEnable(true);
  notification_ = std::make_unique<Notification>(host_);
  notification_->Start();
  host_.logger->Start();
  ASSERT_TRUE(platform::etw::test::WaitForConsumers(EtwKernelLogger::kSessionName));

  Feed();
  // The uncached parent first, then the process itself.
  ASSERT_TRUE(host_.broker.WaitForCount(2, 20s));
  auto creations = host_.broker.Of<msg::ProcessCreation>();
  ASSERT_EQ(creations.size(), 2u);
  EXPECT_EQ(creations[0]->process()->unique_pid(), 0x2222u);
  EXPECT_EQ(creations[1]->process()->unique_pid(), 0x1111u);
  EXPECT_EQ(creations[1]->process()->command_line(), L"app.exe /x");

  // Switched off through section 2: the provider is disabled, nothing flows.
  host_.SetEnable(false);
  Fire(ComponentId::CreateProcessNotification);
  EXPECT_EQ(Subscription().count, 1);
  host_.cache.remove(0x1111);
  Feed();
  // Switched on again: the next event arrives; the one fed while off never does.
  host_.SetEnable(true);
  Fire(ComponentId::CreateProcessNotification);
  Feed();
  ASSERT_TRUE(host_.broker.WaitForCount(3, 20s));
  EXPECT_FALSE(host_.broker.WaitForCount(4, 300ms));
  creations = host_.broker.Of<msg::ProcessCreation>();
  ASSERT_EQ(creations.size(), 3u);
  EXPECT_EQ(creations[2]->process()->unique_pid(), 0x1111u);

  // An inactive broker proxy holds the provider off as well.
  host_.broker.SetActive(false);
  Fire(ComponentId::CreateProcessNotification);
  Feed();
  EXPECT_FALSE(host_.broker.WaitForCount(4, 300ms));
  host_.logger->Stop();
}

}  // namespace
}  // namespace VELTA::BL::testing
