// What the broker keeps of events that have not gone out: at a stop every
// waiting event and the batch in delivery reach the topic's queue, and while
// it runs events never wait in memory only for longer than the spill period.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/testing/wait.h"
#include "velta/broker/tests/broker_fixture.h"

namespace VELTA::BL::testing {
namespace {

using platform::testing::WaitUntil;

std::vector<std::string> Bodies(int from, int to) {
  std::vector<std::string> bodies;
  for (int i = from; i < to; ++i) bodies.push_back("Orsa:" + std::to_string(i));
  return bodies;
}

class SpillTest : public BrokerTest {
 protected:
  // The "Orsa" topic alone, sent only when `threshold` events wait or once an
  // hour, with this spill period.
  RecordingProducer& Start(std::uint32_t spill, std::uint32_t threshold = 1024) {
    SetBrokerSettings([&](Settings::MessageBrokerSettings& s) {
      s.EnableOrsa.Local = true;
      s.SendPacketPeriod.Local = 3600;
      s.MaxEventsPacket.Local = threshold;
      s.SpillPeriod.Local = spill;
    });
    MakeBroker().UpdateProducers(0);
    return *Producer("Orsa");
  }
  void Hand(int from, int to) {
    for (int i = from; i < to; ++i) ASSERT_TRUE(broker_->Process(Numbered(i)));
  }
  // What the topic's queue holds, oldest first, read without sending.
  std::vector<std::string> Stored() {
    std::vector<telemetry::queue::QueueMessage> taken;
    std::vector<std::string> bodies;
    while (auto m = broker_->queue().Front("Orsa")) {
      bodies.push_back(m->body);
      taken.push_back(*m);
    }
    for (const auto& m : taken) broker_->queue().Revert("Orsa", m);
    return bodies;
  }
  // The stored messages sent, as the first batch after a start sends them.
  void Resend(RecordingProducer& producer) {
    std::atomic<bool> cancel{false};
    broker_->ProcessQueue("Orsa", producer, {}, cancel);
  }
  // Holds every SendAll of the producer until Release.
  void HoldSends(RecordingProducer& producer) {
    producer.on_send_all = [this] {
      held_.fetch_add(1);
      release_.wait();
    };
  }
  void Release() { gate_.set_value(); }
  bool Held() { return held_.load() > 0; }

 private:
  std::promise<void> gate_;
  std::shared_future<void> release_ = gate_.get_future().share();
  std::atomic<int> held_{0};
};

TEST_F(SpillTest, AStopStoresTheWaitingEventsAndTheNextStartSendsThemFirst) {
  Start(Settings::kSpillNever);
  Hand(0, 5);
  broker_->Shutdown();
  EXPECT_EQ(log().Count("400 Stop: 5 event(s) as 5 message(s) to persistent queue topic=Orsa"), 1u);
  EXPECT_TRUE(Producer("Orsa")->Sent().empty());
  broker_.reset();

  RecordingProducer& orsa = Start(Settings::kSpillNever);
  Resend(orsa);
  EXPECT_EQ(orsa.Sent(), Bodies(0, 5));
  EXPECT_TRUE(Stored().empty());
}

TEST_F(SpillTest, ABatchInDeliveryAtTheStopIsStoredBeforeTheEventsBehindIt) {
  RecordingProducer& orsa = Start(Settings::kSpillNever, 2);
  orsa.Script(std::deque<bool>(16, false));
  HoldSends(orsa);
  Hand(0, 2);
  ASSERT_TRUE(WaitUntil([&] { return Held(); }));
  Hand(2, 5);
  std::thread stop([&] { broker_->Shutdown(); });
  ASSERT_TRUE(WaitUntil([&] { return log().Count("500 Message Broker: shutting down...") == 1; }));
  Release();
  stop.join();
  EXPECT_EQ(Stored(), Bodies(0, 5));
  EXPECT_TRUE(orsa.Sent().empty());
}

TEST_F(SpillTest, EventsWaitingLongerThanTheSpillPeriodGoToTheQueueAndLeaveFromThere) {
  RecordingProducer& orsa = Start(100);
  Hand(0, 3);
  ASSERT_TRUE(WaitUntil([&] { return Stored().size() == 3; }))
      << ::testing::PrintToString(Stored());
  EXPECT_EQ(Stored(), Bodies(0, 3));
  // In one transaction per tick: a test thread held between its pushes may
  // see them in more than one.
  EXPECT_GE(log().Count("400 Spill: "), 1u);
  EXPECT_EQ(log().Count(" to persistent queue topic=Orsa"), log().Count("400 Spill: "));
  EXPECT_TRUE(orsa.Sent().empty());
  EXPECT_EQ(broker_->batch_queue().OldestAge().count(), 0);
  Resend(orsa);
  EXPECT_EQ(orsa.Sent(), Bodies(0, 3));
  EXPECT_TRUE(Stored().empty());
}

// A send that hangs: its batch is stored by the spill, and then the events
// that wait behind it, so that the queue keeps their order. Sent, its rows
// go; refused, they stay, stored once.
class SpillInDeliveryTest : public SpillTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SpillInDeliveryTest, AHangingSendsBatchIsStoredOnceAndGoesWhenTheSendEnds) {
  const bool sent = GetParam();
  RecordingProducer& orsa = Start(100, 2);
  orsa.Script({sent});
  HoldSends(orsa);
  Hand(0, 2);
  ASSERT_TRUE(WaitUntil([&] { return Held(); }));
  ASSERT_TRUE(WaitUntil([&] { return Stored().size() == 2; }));
  EXPECT_EQ(log().Count("400 Spill: 2 message(s) of a batch in delivery to persistent queue "
                        "topic=Orsa"),
            1u);
  Hand(2, 5);
  ASSERT_TRUE(WaitUntil([&] { return Stored().size() == 5; }));
  EXPECT_EQ(Stored(), Bodies(0, 5));
  Release();
  ASSERT_TRUE(WaitUntil([&] { return log().Count("End processing queue for topic=Orsa") >= 1; }));
  // No batch runs beside the test's own from here on.
  broker_->batch_queue().Stop();
  // Stored once: a refused send adds nothing, a sent one took its rows away.
  EXPECT_EQ(log().Count("messages to persistent queue topic=Orsa"), 0u);
  // What is stored goes out: every event once, in order.
  Resend(orsa);
  EXPECT_EQ(orsa.Sent(), Bodies(0, 5));
  EXPECT_TRUE(Stored().empty());
}

INSTANTIATE_TEST_SUITE_P(SendEnds, SpillInDeliveryTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Sent" : "Refused"; });

}  // namespace
}  // namespace VELTA::BL::testing
