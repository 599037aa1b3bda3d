// The message broker: decides whether anybody wants telemetry, batches the
// events it accepts and hands each batch to the producer of every enabled
// topic; what cannot go out waits in the topic's persistent queue.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "tool/system/timer.h"
#include "velta/agent.h"
#include "velta/broker/batch_queue.h"
#include "velta/broker/message_producer.h"
#include "velta/detail/settings_signals.h"
#include "velta/event_processor.h"
#include "velta/feature_views.h"
#include "velta/telemetry/queues/queue.h"

namespace VELTA::Settings {
struct MessageBrokerSettings;
}

namespace VELTA::BL {

// Consumer codes of the topics; 6 for any other name.
enum ConsumerCode : std::uint32_t {
  kConsumerKafka = 1,
  kConsumerOrsa = 2,
  kConsumerSyslog = 3,
  kConsumerYtm = 4,
  kConsumerJorv = 5,
  kConsumerOther = 6,
};
std::uint32_t ConsumerCodeOf(const std::string& topic);

// What a producer is made from.
struct ProducerContext {
  SystemMonitorAgent& agent;
  const Settings::MessageBrokerSettings& settings;
  std::shared_ptr<Feature> image_database;
  // Ytm only: the managed-protection user id (UTF-8) and whether managed
  // detection supplies it.
  std::string user_id;
  bool mdr = false;
};
using ProducerFactory = std::function<std::shared_ptr<IMessageProducer>(const ProducerContext&)>;
// By topic name; an empty entry leaves its topic out.
using ProducerFactoryTable = std::map<std::string, ProducerFactory>;
// The producers this build has: the five topics, each with what
// SetDefaultProducerFactory installed for it (none of them by itself).
ProducerFactoryTable DefaultProducerFactories();
// Installs (or with an empty factory removes) the program's producer of a topic.
void SetDefaultProducerFactory(const std::string& topic, ProducerFactory factory);

class MessageBroker : public Feature,
                      public telemetry::broker::EventProcessor,
                      public PatchEventPublisherView,
                      public TelemetryStatusView {
 public:
  using ProducerSet = std::unordered_map<std::string, std::shared_ptr<IMessageProducer>>;

  // Adds the five topics to the queue; their failures leave the constructor.
  MessageBroker(SystemMonitorAgent& agent, std::unique_ptr<telemetry::queue::PersistentQueue> queue,
                ProducerFactoryTable factories);
  ~MessageBroker() override;

  // Feature: "initializing...", CompleteInitialization, Shutdown.
  void Init() override;
  void InitComplete() override { CompleteInitialization(); }
  void Shutdown() override;

  void CompleteInitialization();
  void UpdateProducers(std::uint32_t argument);
  void NotifyEventSources(std::uint32_t argument);
  void OnSettingsChanged(const ApplicationSettingsChangedSignal& signal);
  void PushSelfDefenceState();
  Settings::MessageBrokerStatistics GetOrsaStatistics() override;
  // The patch run's product events through the agent's event notifier.
  bool PublishAllPatchEvents(AppliedPatchRecord& record, bool* updated) override;
  bool IsOrsaConnected() override;

  // EventProcessor
  bool Process(const std::shared_ptr<telemetry::broker::Event>& event) override;
  bool IsActive() const override;
  bool IsSubscribed(std::uint32_t consumer) const override;
  std::vector<std::uint32_t> GetConsumers() const override;

  // Delivery, on the batch queue's wait thread: every topic's wire messages
  // are made first, then sent topic by topic.
  static void ProcessBatch(void* broker, EventList& batch, const std::atomic<bool>* cancel);
  // One topic's delivery of a batch, made and sent.
  void ProcessQueue(const std::string& topic, IMessageProducer& producer, const EventList& batch,
                    const std::atomic<bool>& cancel);
  // The spill, on its timer: events waiting in memory longer than half the
  // spill period (or more than a batch of them), and wire messages of a batch
  // whose send has taken that long, are written to their topics' queues, so
  // that a kill loses at most a spill period of events.
  void Spill();
  bool ResendPersistent(const std::string& topic, IMessageProducer& producer,
                        const std::atomic<bool>& cancel);
  bool CheckStorageLimit(const std::string& topic);

  ProducerSet CopyProducers() const;
  // Milliseconds; kSpillNever (the settings' value) turns the spill off.
  std::uint32_t spill_period() const { return spill_period_.load(); }
  telemetry::BatchQueue& batch_queue() { return batch_; }
  telemetry::queue::PersistentQueue& queue() { return *queue_; }

  static constexpr std::uint64_t kStorageLimit = 0x40000000;
  // Tests lower the limit so that a small database reaches it.
  void SetStorageLimitForTesting(std::uint64_t limit) { storage_limit_ = limit; }

 private:
  // One topic's share of a batch in delivery: the wire messages made of it,
  // until they are sent or stored. Under pending_lock_.
  struct Pending {
    std::string topic;
    std::size_t events = 0;  // the filtered events the messages hold
    WireMessages wire;
    std::wstring uuid;
    std::chrono::steady_clock::time_point since;
    // Written to the topic's queue (by the spill, a failed send or a stop),
    // with the ids of its rows.
    bool stored = false;
    std::vector<std::int64_t> ids;
  };
  using PendingList = std::list<Pending>;

  // Filter and serialize under pending_lock_; the entry, or end() when the
  // topic's share is done with (a failure, handled and logged).
  PendingList::iterator Shape(const std::string& topic, IMessageProducer& producer,
                              const EventList& batch);
  void Deliver(PendingList::iterator entry, IMessageProducer& producer,
               const std::atomic<bool>& cancel);
  // Stores the entry unless it is stored already; with the storage limit
  // checked first unless `unchecked`. The log's spelling ("persistent" or
  // the failure path's "persisten") is the caller's.
  void StoreUnlessStored(Pending& entry, bool unchecked, const char* added);
  // Events that did not reach a send: every topic's share, filtered and
  // serialized, into its queue, each in one transaction. Under pending_lock_.
  void StoreEvents(const EventList& events, const char* why);
  void StoreWire(Pending& entry);
  void StartSpill(std::uint32_t period_ms);
  void StoreMessages(const std::string& topic, const WireMessages& wire, const std::wstring& uuid);
  void SendHeartbeat();
  bool ReadYtmEnabled();
  std::shared_ptr<IMessageProducer> Find(const std::string& topic) const;

  SystemMonitorAgent& agent_;
  mutable std::recursive_mutex producer_lock_;
  std::unique_ptr<telemetry::queue::PersistentQueue> queue_;
  telemetry::BatchQueue batch_;
  ProducerSet producers_;
  // !producers_.empty(), written with it under the lock.
  std::atomic<bool> has_producers_{false};
  SignalConnection settings_connection_;
  std::atomic<bool> initialized_{false};
  bool companion_present_ = false;
  std::atomic<bool> ytm_enabled_{false};
  std::atomic<bool> mdr_enabled_{false};
  std::atomic<bool> capture_{false};
  ProducerFactoryTable factories_;
  std::atomic<std::uint64_t> storage_limit_{kStorageLimit};
  // Orders every store of the spill, of delivery and of the stop, so that a
  // topic's rows keep the order of their events.
  std::mutex pending_lock_;
  PendingList pending_;
  std::atomic<std::uint32_t> spill_period_{1000};
  tool::system::timer spill_timer_;
};

// The settings dump's text (without its "MessageBroker settings:\r\n" head).
std::wstring DumpBrokerSettings(const Settings::MessageBrokerSettings& settings);

}  // namespace VELTA::BL
