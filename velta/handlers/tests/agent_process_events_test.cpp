// The handler's context over a real agent: features fetched from the agent's
// slots at the time of use, absent ones answered as the handler expects.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "settings/store/section_table.h"
#include "tool/system/velta_error.h"
#include "velta/agent.h"
#include "velta/detail/settings_log.h"
#include "velta/detail/settings_manager.h"
#include "velta/etw/etw_kernel_logger.h"
#include "velta/handlers/agent_process_events.h"
#include "velta/handlers/handler_support.h"
#include "velta/handlers/tests/logged_sensor_test.h"

namespace VELTA::BL::testing {
namespace {

namespace msg = VELTA::Messages;
using namespace std::chrono_literals;
using Notification = class VELTA::BL::CreateProcessNotification;

class BrokerProxyFeature : public Feature, public telemetry::broker::RecordingEventProcessor {};

class MdrFeature : public Feature, public MdrActivityState {
 public:
  bool IsActive() const override { return active; }
  bool active = true;
};

// The process-wide cache would carry processes from one test to the next.
class TestContext : public AgentProcessEventContext {
 public:
  using AgentProcessEventContext::AgentProcessEventContext;
  system_audit::runtime_process_cache& ProcessCache() override { return cache; }
  system_audit::runtime_process_cache cache;
};

class AgentProcessEventsTest : public LoggedSensorTest {
 protected:
  void SetUp() override {
    LoggedSensorTest::SetUp();
    logger_ = std::make_unique<EtwKernelLogger>(EtwKernelLogger::kSessionName,
                                                host_root().wstring() + L"/");
  }
  void TearDown() override {
    logger_.reset();
    LoggedSensorTest::TearDown();
  }
  void Golden(CreateProcessHandler& handler) {
    std::ifstream in(std::string(SENSOR_GOLDEN_DIR) + "/event1000.bin", std::ios::binary);
    SensorEvent event(1000, std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {}));
    handler.OnEvent(event.record);
  }

  std::unique_ptr<EtwKernelLogger> logger_;
};

TEST_F(AgentProcessEventsTest, AbsentFeaturesAsTheHandlerExpects) {
  SystemMonitorAgent agent{FeatureFactoryTable{}};
  TestContext context(agent, [this]() -> EtwKernelLogger& { return *logger_; });
  try {
    context.MessageBrokerProxy();
    FAIL() << "an absent broker proxy must raise";
  } catch (const VELTA::ProductError& e) {
    EXPECT_NE(std::string(e.what()).find("Message Broker Proxy not initialized"),
              std::string::npos);
  }
  EXPECT_EQ(context.ImageTrackChangesDatabase(), nullptr);
  EXPECT_FALSE(context.CheckSystemCriticalProcess(1, 2, L"C:\\a.exe").has_value());
  EXPECT_FALSE(context.IsMdrActive());
  EXPECT_EQ(&context.KernelLogger(), logger_.get());

  // Without the broker proxy every event ends with the failure line.
  CreateProcessHandler handler(context);
  Golden(handler);
  EXPECT_EQ(capture_->sink().Count("200 CreateProcessNotify failed: "), 1u);
}

TEST_F(AgentProcessEventsTest, EventsReachTheAgentsBrokerProxy) {
  BrokerProxyFeature* proxy = nullptr;
  FeatureFactoryTable table;
  table[static_cast<std::size_t>(FeatureSlot::kMessageBrokerProxy)] = [&](SystemMonitorAgent&) {
    auto feature = std::make_unique<BrokerProxyFeature>();
    proxy = feature.get();
    return feature;
  };
  table[static_cast<std::size_t>(FeatureSlot::kMdrService)] = [](SystemMonitorAgent&) {
    return std::make_unique<MdrFeature>();
  };
  SystemMonitorAgent agent(std::move(table));
  agent.StartCriticalPart();
  ASSERT_NE(proxy, nullptr);
  TestContext context(agent, [this]() -> EtwKernelLogger& { return *logger_; });
  EXPECT_TRUE(context.IsMdrActive());
  CreateProcessHandler handler(context);
  Golden(handler);
  EXPECT_EQ(proxy->Of<msg::ProcessCreation>().size(), 2u);
  agent.Shutdown();
}

// The notification as the agent's feature: subscribed at the completion;
// section 2 stored through the agent's settings manager switches the
// provider's subscription off and on again, never removing it.
TEST_F(AgentProcessEventsTest, SectionTwoThroughTheSettingsStoreSwitchesTheFeaturesSubscription) {
  auto table = DefaultFeatureFactories();
  table[static_cast<std::size_t>(FeatureSlot::kMessageBrokerProxy)] = [](SystemMonitorAgent&) {
    return std::make_unique<BrokerProxyFeature>();
  };
  table[static_cast<std::size_t>(FeatureSlot::kCreateProcessNotification)] =
      [this](SystemMonitorAgent& agent) {
        return std::make_unique<CreateProcessNotificationFeature>(
            agent, [this]() -> EtwKernelLogger& { return *logger_; });
      };
  SystemMonitorAgent agent(std::move(table));
  agent.StartCriticalPart();
  agent.StartRegularPart();
  auto store = [&](bool enable) {
    Settings::CreateProcessNotificationSettings settings;
    ASSERT_TRUE(agent.GetSettingsManager().GetSettings(settings));
    settings.Enable.Local = enable;
    std::mutex mutex;
    std::condition_variable cv;
    bool delivered = false;
    // Connected after the notification's slot, so it runs after it.
    auto seen =
        agent.GetSignalCommutator().Subscribe([&](const ApplicationSettingsChangedSignal& s) {
          if (s.section != 2) return;
          std::lock_guard lock(mutex);
          delivered = true;
          cv.notify_all();
        });
    ASSERT_TRUE(agent.GetSettingsManager().SetSettings(settings));
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return delivered; }));
  };
  auto subscription = [&] {
    int count = 0;
    bool active = false;
    logger_->for_each_subscription([&](etw::subscription& s) {
      if (s.tag != "CreateProcessNotification") return;
      ++count;
      active = s.active;
    });
    EXPECT_EQ(count, 1);
    return active;
  };
  store(true);
  agent.CompleteInitialization();
  auto* feature = dynamic_cast<CreateProcessNotificationFeature*>(
      agent.FindFeature(FeatureSlot::kCreateProcessNotification).get());
  ASSERT_NE(feature, nullptr);
  EXPECT_TRUE(subscription());
  EXPECT_TRUE(feature->notification().started());
  store(false);
  EXPECT_FALSE(subscription());
  EXPECT_FALSE(feature->notification().started());
  store(true);
  EXPECT_TRUE(subscription());
  agent.Shutdown();
}

}  // namespace
}  // namespace VELTA::BL::testing
