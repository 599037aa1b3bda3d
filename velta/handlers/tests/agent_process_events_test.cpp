// The handler's context over a real agent: features fetched from the agent's
// slots at the time of use, absent ones answered as the handler expects.
#include <gtest/gtest.h>

#include <fstream>

#include "tool/system/velta_error.h"
#include "velta/agent.h"
#include "velta/detail/settings_log.h"
#include "velta/etw/etw_kernel_logger.h"
#include "velta/handlers/agent_process_events.h"
#include "velta/handlers/tests/process_event_fixture.h"

namespace VELTA::BL::testing {
namespace {

namespace msg = VELTA::Messages;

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

class AgentProcessEventsTest : public SensorManifestTest {
 protected:
  void SetUp() override {
    SensorManifestTest::SetUp();
    // The channel is configured when the service code first takes it; let that
    // happen before the sink is added.
    detail::SettingsLogger();
    capture_ = std::make_unique<logging::testing::ScopedCapture>("bl");
    logger_ = std::make_unique<EtwKernelLogger>(EtwKernelLogger::kSessionName,
                                                host_root().wstring() + L"/");
  }
  void TearDown() override {
    logger_.reset();
    capture_.reset();
    SensorManifestTest::TearDown();
  }
  void Golden(CreateProcessHandler& handler) {
    std::ifstream in(std::string(SENSOR_GOLDEN_DIR) + "/event1000.bin", std::ios::binary);
    SensorEvent event(1000, std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {}));
    handler.OnEvent(event.record);
  }

  std::unique_ptr<EtwKernelLogger> logger_;
  std::unique_ptr<logging::testing::ScopedCapture> capture_;
};

TEST_F(AgentProcessEventsTest, AbsentFeaturesAsTheHandlerExpects) {
  SystemMonitorAgent agent{FeatureFactoryTable{}};
  TestContext context(agent, *logger_);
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
  TestContext context(agent, *logger_);
  EXPECT_TRUE(context.IsMdrActive());
  CreateProcessHandler handler(context);
  Golden(handler);
  EXPECT_EQ(proxy->Of<msg::ProcessCreation>().size(), 2u);
  agent.Shutdown();
}

}  // namespace
}  // namespace VELTA::BL::testing
