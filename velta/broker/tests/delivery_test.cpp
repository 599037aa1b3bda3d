/*
 * Checks what becomes of a batch when sends succeed, fail, throw or are cancelled, over a real
 * persistent queue. Most tests call ProcessQueue directly on the test thread with a producer of
 * their own, whose script decides which sends are refused; the last goes through ProcessBatch and
 * the producers the broker made. Results are read from three places: the messages the producer
 * accepted, the stored ones and the log. Stored messages carry over from one Run to the next, and
 * so do log counts and the cancel flag, so the order of the runs matters.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "tool/system/error.h"
#include "velta/broker/tests/broker_fixture.h"

namespace VELTA::BL::testing {
namespace {

EventList Events(std::initializer_list<int> numbers) {
  EventList list;
  for (int n : numbers) list.push_back(Numbered(n));
  return list;
}

class DeliveryTest : public BrokerTest {
 protected:
  void SetUp() override {
    BrokerTest::SetUp();
    MakeBroker();
  }
  // What the topic's queue holds, oldest first, read without sending.
  std::vector<std::string> Stored(const std::string& topic) {
    std::vector<telemetry::queue::QueueMessage> taken;
    std::vector<std::string> bodies;
    // Front takes the message off the queue, which is what ends this loop. The messages go back
    // only after it, since reverting one inside would make Front return it again.
    while (auto m = broker_->queue().Front(topic)) {
      bodies.push_back(m->body);
      taken.push_back(*m);
    }
    for (const auto& m : taken) broker_->queue().Revert(topic, m);
    return bodies;
  }
  void Run(RecordingProducer& producer, const EventList& batch, const std::string& topic = "Orsa") {
    broker_->ProcessQueue(topic, producer, batch, cancel_);
  }
  std::atomic<bool> cancel_{false};
};

TEST_F(DeliveryTest, ARefusedBatchWaitsBehindTheOldOnesAndGoesOutOldestFirst) {
  RecordingProducer orsa("Orsa");
  // One refusal is enough for two messages: SendAll stops at the first, and the whole batch is
  // stored.
  orsa.Script({false});
  Run(orsa, Events({1, 2}));
  EXPECT_EQ(log().Count("300 Added 2 messages to persistent queue topic=Orsa"), 1u);
  // The stored ones are refused again: the new batch is stored behind them.
  orsa.Script({false});
  // The single refusal is used up by the resend of message 1. Had the new batch been tried as
  // well, it would have been accepted and Orsa:3 would come first in Sent below.
  Run(orsa, Events({3}));
  EXPECT_EQ(log().Count("200 MessageBroker::ProcessQueue failed: Unable to establish connection "
                        "with CN. Persistent queue is not empty"),
            1u);
  EXPECT_EQ(log().Count("300 Persistent message id=1, topic=Orsa was not resent: try next time "
                        "(message was reverted to queue)"),
            1u);
  EXPECT_EQ(Stored("Orsa"), (std::vector<std::string>{"Orsa:1", "Orsa:2", "Orsa:3"}));
  // An empty period resends them all.
  Run(orsa, {});
  EXPECT_EQ(orsa.Sent(), (std::vector<std::string>{"Orsa:1", "Orsa:2", "Orsa:3"}));
  EXPECT_TRUE(Stored("Orsa").empty());
  Run(orsa, Events({4}));
  EXPECT_EQ(orsa.Sent().back(), "Orsa:4");
}

TEST_F(DeliveryTest, ASendAllThatFailsHalfWayStoresEveryMessage) {
  RecordingProducer orsa("Orsa");
  // Message 1 is accepted, 2 refused and 3 never tried. SendAll reports only a bool, so the caller
  // cannot tell how far it got and stores all three; message 1 is therefore both sent and stored,
  // and a later resend repeats it.
  orsa.Script({true, false});
  Run(orsa, Events({1, 2, 3}));
  EXPECT_EQ(orsa.Sent(), std::vector<std::string>{"Orsa:1"});
  EXPECT_EQ(Stored("Orsa"), (std::vector<std::string>{"Orsa:1", "Orsa:2", "Orsa:3"}));
}

TEST_F(DeliveryTest, MessagesOfAnotherServerAreDiscardedAndThoseOfNoneAreSent) {
  RecordingProducer anonymous("Orsa");
  anonymous.server_uuid = L"";
  anonymous.Script({false});
  Run(anonymous, Events({2}));
  RecordingProducer old_server("Orsa");
  old_server.server_uuid = L"server-old";
  old_server.Script({false});
  // The refusal goes to the resend of event 2, which was stored with no server. Event 1 is then
  // stored behind it under server-old, so event 1 has message id 2 in the log line checked below.
  Run(old_server, Events({1}));
  EXPECT_EQ(Stored("Orsa"), (std::vector<std::string>{"Orsa:2", "Orsa:1"}));

  RecordingProducer orsa("Orsa");
  Run(orsa, {});
  EXPECT_EQ(orsa.Sent(), std::vector<std::string>{"Orsa:2"});
  EXPECT_EQ(log().Count("500 Persistent message id=2, serverUuid=server-old, topic=Orsa was "
                        "successfully discarded from the queue"),
            1u);
  EXPECT_EQ(log().Count("was successfully resent and discarded from the queue"), 1u);
  EXPECT_TRUE(Stored("Orsa").empty());
}

TEST_F(DeliveryTest, AtTheLoweredLimitASmallQueueIsCompactedAndTheBatchDropped) {
  RecordingProducer orsa("Orsa");
  orsa.Script({false});
  Run(orsa, Events({1}));
  broker_->SetStorageLimitForTesting(1);
  // The first answer goes to the stored message and the second to the new batch. The queue is thus
  // already empty when the limit is tested, which is why the line reports 0 records.
  orsa.Script({true, false});
  Run(orsa, Events({2}));
  // The stored one went out, the new one was refused and is dropped.
  EXPECT_EQ(orsa.Sent(), std::vector<std::string>{"Orsa:1"});
  EXPECT_EQ(log().Count("200 Dropped 1 messages from topic=Orsa storage limit exceeded"), 1u);
  EXPECT_EQ(
      log().Count("300 Queue limit exceeded Topic=Orsa:\r\nLimit         : 1\r\nrecords       : 0"),
      1u);
  EXPECT_TRUE(Stored("Orsa").empty());
  // The message file outlives the compaction, although no message is left in it.
  EXPECT_TRUE(std::filesystem::exists(drive_c() / "Data/Cache/Queue/Orsa/messages.db"));
}

TEST_F(DeliveryTest, ACancelWhileResendingStoresTheBatchWithItsAddedLine) {
  RecordingProducer refused("Orsa");
  refused.Script({false});
  Run(refused, Events({1, 2}));
  RecordingProducer orsa("Orsa");
  // The stop comes while the first stored message goes out.
  orsa.on_send = [&](const std::string&) { cancel_.store(true); };
  // The hook runs once message 1 has been accepted, so that one counts as processed. Message 2
  // stays stored without an attempt, and the new batch joins it.
  Run(orsa, Events({3}));
  EXPECT_EQ(orsa.Sent(), std::vector<std::string>{"Orsa:1"});
  EXPECT_EQ(log().Count("500 Persistent message queue processing was canceled: topic=Orsa, "
                        "processed=1"),
            1u);
  // This text differs by one letter from the line for a refused batch, so the count picks out the
  // cancel path.
  EXPECT_EQ(log().Count("300 Added 1 messages to persisten queue topic=Orsa"), 1u);
  EXPECT_EQ(Stored("Orsa"), (std::vector<std::string>{"Orsa:2", "Orsa:3"}));
  // Once cancelled, a batch is stored without any send.
  Run(orsa, Events({4}));
  EXPECT_EQ(log().Count("300 MessageBroker::ProcessQueue: canceled, messages lost = 1"), 1u);
  EXPECT_EQ(Stored("Orsa"), (std::vector<std::string>{"Orsa:2", "Orsa:3", "Orsa:4"}));
}

TEST_F(DeliveryTest, AnInvalidIndexFromAProducerDropsThatTopicsBatchWithALineAndGoesOn) {
  SetBrokerSettings([](Settings::MessageBrokerSettings& s) {
    s.EnableOrsa.Local = true;
    s.EnableKafka.Local = true;
  });
  // Creates the producers for the topics just enabled. Until then Producer returns null, and the
  // hook below could not be set.
  broker_->UpdateProducers(0);
  broker_->batch_queue().Stop();  // the test runs the batch itself
  Producer("Orsa")->send_all_throws = [] {
    // 1413 is the Windows code ERROR_INVALID_INDEX.
    throw error::win32exception(1413, __FILE__, __LINE__, "invalid index");
  };
  EventList batch = Events({1, 2});
  MessageBroker::ProcessBatch(broker_.get(), batch, &cancel_);
  EXPECT_EQ(log().Count("300 Dropped 2 messages from topic=Orsa"), 1u);
  // The throw ends Orsa's batch alone: Kafka still gets both events, and nothing of Orsa's is
  // stored for a retry.
  EXPECT_EQ(Producer("Kafka")->Sent(), (std::vector<std::string>{"Kafka:1", "Kafka:2"}));
  EXPECT_TRUE(Stored("Orsa").empty());
  EXPECT_EQ(log().Count("400 End processing queue for topic=Orsa"), 1u);
}

}  // namespace
}  // namespace VELTA::BL::testing
