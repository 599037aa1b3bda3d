// A host root with the agent's settings manager, a broker over real topic
// queues and producers that record what they get and answer as scripted.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logging/testing/capture_sink.h"
#include "platform/base/testing/host_root_test.h"
#include "settings/settings_ser/message_broker_settings.h"
#include "velta/agent.h"
#include "velta/broker/log.h"
#include "velta/broker/message_broker.h"
#include "velta/broker/tests/test_events.h"
#include "velta/detail/settings_manager.h"
#include "velta/telemetry/queues/persistent_queue.h"

namespace VELTA::BL::testing {

// One wire message per event ("<topic>:<number>"); every answer scripted.
class RecordingProducer : public IMessageProducer {
 public:
  explicit RecordingProducer(std::string topic) : topic_(std::move(topic)) {}

  // An event that is not a NumberedEvent is written with its type name instead of a number. The
  // call is recorded here, before any send, so Serialized also shows batches that are later
  // refused or stored.
  WireMessages Serialize(const EventList& events) override {
    WireMessages wire;
    for (const auto& e : events) {
      auto* numbered = dynamic_cast<NumberedEvent*>(e.get());
      wire.push_back(topic_ + ":" + (numbered ? std::to_string(numbered->number) : e->TypeName()));
    }
    std::lock_guard lock(mutex_);
    serialized_.push_back(wire);
    return wire;
  }
  bool SendAll(const WireMessages& messages) override {
    if (on_send_all) on_send_all();
    std::lock_guard lock(mutex_);
    // Runs under the lock, which is released when the hook throws. A hook that returns normally
    // lets the send go on.
    if (send_all_throws) send_all_throws();
    // Sends one by one; stops at the first refusal of Send's script.
    for (const auto& m : messages) {
      // Messages accepted before the refusal stay recorded. With the script {true, false} and
      // three messages, the first is in Sent, the second is refused and the third is never tried.
      if (!SendLocked(m)) return false;
    }
    return true;
  }
  bool Send(const std::string& message) override {
    std::lock_guard lock(mutex_);
    return SendLocked(message);
  }
  std::wstring ServerUuid() override { return server_uuid; }
  std::wstring ServerVersion() override { return L"1.0"; }
  EventList FilterMessages(const EventList& events) override { return events; }

  std::vector<std::string> Sent() {
    // Returns a copy taken under the lock, so a test can compare it while another thread is still
    // sending.
    std::lock_guard lock(mutex_);
    return sent_;
  }
  std::vector<WireMessages> Serialized() {
    std::lock_guard lock(mutex_);
    return serialized_;
  }
  // Answers of the next sends, oldest first; true once the script is used up.
  void Script(std::deque<bool> answers) {
    std::lock_guard lock(mutex_);
    // Replaces answers left over from an earlier script instead of adding to them.
    answers_ = std::move(answers);
  }

  // Read without the lock, so set it before another thread uses the producer.
  std::wstring server_uuid = L"server-1";
  std::function<void()> send_all_throws;
  // Runs first in every SendAll, outside the producer's lock (a test holds
  // a send there).
  std::function<void()> on_send_all;
  // Called for accepted messages, after they are recorded and with the producer's lock held.
  // Calling Sent, Serialized or Script from it would lock the same non-recursive mutex twice.
  std::function<void(const std::string&)> on_send;

 private:
  // The caller must hold mutex_. Send and SendAll share this step because neither could call the
  // other without locking twice.
  bool SendLocked(const std::string& m) {
    bool ok = true;
    if (!answers_.empty()) {
      ok = answers_.front();
      answers_.pop_front();
    }
    if (ok) sent_.push_back(m);
    if (ok && on_send) on_send(m);
    return ok;
  }

  std::string topic_;
  std::mutex mutex_;
  std::vector<std::string> sent_;
  std::vector<WireMessages> serialized_;
  std::deque<bool> answers_;
};

class BrokerTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    broker_log::logger();
    capture_ = std::make_unique<logging::testing::ScopedCapture>("broker");
    agent_ = std::make_unique<SystemMonitorAgent>();
    agent_->StartCriticalPart();
  }
  void TearDown() override {
    // The broker was built on a reference to the agent, so it is shut down and released first. It
    // is null in a test that never called MakeBroker.
    if (broker_) broker_->Shutdown();
    broker_.reset();
    agent_->Shutdown();
    agent_.reset();
    capture_.reset();
    HostRootTest::TearDown();
  }

  // Every topic's factory records the producer it made under its name.
  ProducerFactoryTable RecordingFactories() {
    ProducerFactoryTable table;
    for (const char* topic : {"Kafka", "Orsa", "Syslog", "Ytm", "Jorv"}) {
      // The factories capture the fixture, so the broker that holds them must not outlive it. The
      // name is copied into a string of its own for use after the loop.
      table[topic] = [this, name = std::string(topic)](const ProducerContext&) {
        if (fail_next_producer) {
          // Cleared before the throw, so exactly one creation fails, whichever topic asks first,
          // and the next attempt succeeds.
          fail_next_producer = false;
          throw std::runtime_error("certificate set-up failed");
        }
        auto producer = std::make_shared<RecordingProducer>(name);
        std::lock_guard lock(made_mutex_);
        // Sharing ownership keeps a producer open to inspection even after the broker has let go
        // of it.
        made_[name].push_back(producer);
        return producer;
      };
    }
    return table;
  }
  // The queue's C: path lies under the test's host root, where drive_c() finds its files.
  MessageBroker& MakeBroker() {
    broker_ = std::make_shared<MessageBroker>(
        *agent_,
        std::make_unique<telemetry::queue::PersistentQueueImpl>(L"C:\\Data\\Cache\\Queue\\"),
        RecordingFactories());
    return *broker_;
  }
  // Reads, edits and writes back, so settings the edit leaves alone keep their values. A failed
  // ASSERT leaves this helper but not the calling test. Producers are not rebuilt here; a test
  // that needs them calls UpdateProducers.
  template <class Edit>
  void SetBrokerSettings(Edit edit) {
    Settings::MessageBrokerSettings settings;
    ASSERT_TRUE(agent_->GetSettingsManager().GetSettings(settings));
    edit(settings);
    ASSERT_TRUE(agent_->GetSettingsManager().SetSettings(settings));
  }
  // The latest producer made for the topic, or null if there is none yet.
  std::shared_ptr<RecordingProducer> Producer(const std::string& topic) {
    std::lock_guard lock(made_mutex_);
    auto& list = made_[topic];
    return list.empty() ? nullptr : list.back();
  }
  // Counts successful creations; a factory call that threw added nothing.
  std::size_t Made(const std::string& topic) {
    std::lock_guard lock(made_mutex_);
    return made_[topic].size();
  }
  logging::testing::CaptureSink& log() { return capture_->sink(); }

  bool fail_next_producer = false;
  std::unique_ptr<SystemMonitorAgent> agent_;
  std::shared_ptr<MessageBroker> broker_;

 private:
  std::unique_ptr<logging::testing::ScopedCapture> capture_;
  std::mutex made_mutex_;
  std::map<std::string, std::vector<std::shared_ptr<RecordingProducer>>> made_;
};

}  // namespace VELTA::BL::testing
