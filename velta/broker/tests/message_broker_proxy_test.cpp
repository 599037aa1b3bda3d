#include "velta/broker/message_broker_proxy.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "logging/testing/capture_sink.h"
#include "velta/broker/log.h"
#include "velta/broker/tests/test_events.h"

namespace VELTA::BL::testing {
namespace {

// A processor that writes its name into the shared trace when it gets an event.
class TracingProcessor : public Feature,
                         public telemetry::broker::EventProcessor,
                         public TerminatingEventProcessor {
 public:
  TracingProcessor(std::string name, std::vector<std::string>& trace, bool active)
      : name_(std::move(name)), trace_(trace), active_(active) {}
  bool Process(const std::shared_ptr<telemetry::broker::Event>&) override {
    // Traced before the throw, so a failing processor still shows up in the trace.
    trace_.push_back(name_);
    if (throws) throw std::runtime_error("hunt failed");
    return true;
  }
  bool IsActive() const override { return active_; }
  // Agrees with GetConsumers: code 2 and no other.
  bool IsSubscribed(std::uint32_t code) const override { return code == 2; }
  std::vector<std::uint32_t> GetConsumers() const override { return {2}; }
  bool NeedTerminateProcessing(const std::shared_ptr<telemetry::broker::Event>&) override {
    return terminates;
  }
  bool throws = false;
  bool terminates = false;

 private:
  std::string name_;
  // Refers to the fixture's vector, which must outlive the processor.
  std::vector<std::string>& trace_;
  bool active_;
};

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    broker_log::logger();
    capture_ = std::make_unique<logging::testing::ScopedCapture>("broker");
  }
  std::shared_ptr<TracingProcessor> Make(const char* name, bool active) {
    return std::make_shared<TracingProcessor>(name, trace_, active);
  }
  SystemMonitorAgent agent_{FeatureFactoryTable{}};
  std::vector<std::string> trace_;
  std::unique_ptr<logging::testing::ScopedCapture> capture_;
};

TEST_F(ProxyTest, EventsPassTheActiveProcessorsInOrderAndTheBrokerAlways) {
  auto broker = Make("broker", false);
  auto kill_chain = Make("kill-chain", true);
  auto hunts = Make("hunts", true);
  auto network = Make("network", true);
  hunts->throws = true;
  // The constructor takes the broker first, but events reach it last, after the kill chain, the
  // hunts and the network processor.
  MessageBrokerProxy proxy(agent_, broker, kill_chain, hunts, network);
  proxy.Process(Numbered(1));
  // The failing hunt is logged and the road goes on; no kernel logger ends it quietly.
  EXPECT_EQ(trace_, (std::vector<std::string>{"kill-chain", "hunts", "network", "broker"}));
  EXPECT_EQ(capture_->sink().Count("200 MessageBroker::ProcessHunts failed: hunt failed"), 1u);
  // The broker inactive but the kill-chain engine active: the sources keep producing.
  EXPECT_TRUE(proxy.IsActive());
  EXPECT_TRUE(proxy.IsSubscribed(2));
  // The processors report code 2 alike, yet it comes back once.
  EXPECT_EQ(proxy.GetConsumers(), std::vector<std::uint32_t>{2});

  trace_.clear();
  // The network processor still gets the event, but its answer ends the road before the broker.
  // The hunts still throw in this pass, which does not keep the event from reaching the network
  // processor.
  network->terminates = true;
  proxy.Process(Numbered(2));
  EXPECT_EQ(trace_, (std::vector<std::string>{"kill-chain", "hunts", "network"}));
}

TEST_F(ProxyTest, AbsentProcessorsCountAsInactive) {
  auto broker = Make("broker", false);
  MessageBrokerProxy proxy(agent_, broker, nullptr, nullptr, nullptr);
  EXPECT_FALSE(proxy.IsActive());
  // An inactive proxy still hands the event to its broker; IsActive does not gate Process.
  proxy.Process(Numbered(1));
  EXPECT_EQ(trace_, std::vector<std::string>{"broker"});
  MessageBrokerProxy empty(agent_, nullptr, nullptr, nullptr, nullptr);
  EXPECT_FALSE(empty.IsActive());
  // With no processor at all the event is not handled, and the result is false instead of a null
  // dereference.
  EXPECT_FALSE(empty.Process(Numbered(2)));
  EXPECT_TRUE(empty.GetConsumers().empty());
}

}  // namespace
}  // namespace VELTA::BL::testing
