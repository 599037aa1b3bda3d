// The producer of the topic "Kafka": every event becomes one record (the
// central server's JSON document of that event), written with Produce
// requests to the settings' topic and partition on the leader of that
// partition, as the metadata of the first broker of the settings that answers
// tells it (one connection per broker), plain or over TLS with the "ovl"
// client certificate or the one of the settings' subject.
// The events are filtered with the notification sections' filters, as for
// the central server. Failed sends are the broker's to keep in the topic's
// persistent queue.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "settings/settings_ser/message_broker_settings.h"
#include "tool/kafka/client.h"
#include "velta/broker/message_producer.h"
#include "velta/orsa/filter_loading.h"
#include "velta/telemetry/producers/kafka/kafka_protocol.h"

namespace asyncio {
class completion_port;
}

namespace system_audit::caches {
class image_info_cache;
}

namespace VELTA::Messages::OrsaServer {
class ImageReports;
}

namespace VELTA::BL {

class SystemMonitorAgent;
class Feature;

namespace Kafka {

// One broker connection with the request operations of the producer: one
// answer outstanding at a time.
class Connection : public kafka::client {
 public:
  using kafka::client::client;

  // Installs a new response under the client's lock and writes the frame;
  // throws "Conncetion with kafka broker was not established" without a
  // connected socket and "previous responce was not completed" while the
  // previous answer is still coming.
  std::shared_ptr<kafka::response> Request(const std::string& frame);
  // Writes a frame whose request has no answer (a produce of acks 0).
  void Post(const std::string& frame);
  // True once the broker closed or broke the connection (the client's own
  // connected flag stays set until its next connect).
  bool Finished();
};

// The client certificate of the settings' subject: the first certificate of
// the local machine's "MY" store whose subject holds the text
// (CERT_FIND_SUBJECT_STR_W; a text of the form "CN=name" also finds the
// name), with its private key. Whatever name the TLS channel asks for, it
// answers that certificate; none found throws, so that no connection is made
// without it.
class SubjectCertificateStorage : public tool::crypt::certificate_storage {
 public:
  explicit SubjectCertificateStorage(std::wstring subject) : subject_(std::move(subject)) {}
  platform::crypto::PCCERT_CONTEXT get(const std::string& name) override;
  platform::crypto::PCCERT_CONTEXT get(const std::wstring& name) override;
  // The certificate, or null (the reason in `why`).
  platform::crypto::PCCERT_CONTEXT Find(std::string& why) const;

 private:
  std::wstring subject_;
};

}  // namespace Kafka

// What the producer has done since it was made.
struct KafkaStatistics {
  std::uint64_t produce_requests = 0;
  std::uint64_t records_sent = 0;
  std::uint64_t records_failed = 0;
  // Refused by the broker for their size alone: never sent.
  std::uint64_t records_dropped = 0;
  std::uint64_t connects = 0;
  // Answers that the partition's leader is elsewhere or unknown, each
  // followed by a new read of the topic's metadata.
  std::uint64_t leader_retries = 0;
  std::uint64_t bytes_sent = 0;
};

class KafkaMessageProducer : public IMessageProducer {
 public:
  // A produce request carries at most this many bytes of records; a larger
  // send goes out in several requests (brokers refuse batches beyond about
  // 1 MB by default).
  static constexpr std::size_t kMaxRequestRecords = 900 * 1024;
  // A request the broker refuses because the partition's leader moved is
  // tried again this many times, each after a new read of the metadata.
  static constexpr int kLeaderRetries = 3;
  // The connect wait when the settings give no time-out.
  static constexpr std::chrono::milliseconds kDefaultConnectWait{10000};

  // `image_cache` may be empty; `user_description` names the client to the
  // broker (its client id) when not empty.
  KafkaMessageProducer(SystemMonitorAgent& agent,
                       std::shared_ptr<const Settings::KafkaSettings> settings,
                       std::shared_ptr<system_audit::caches::image_info_cache> image_cache,
                       std::string user_description);
  ~KafkaMessageProducer() override;
  KafkaMessageProducer(const KafkaMessageProducer&) = delete;
  KafkaMessageProducer& operator=(const KafkaMessageProducer&) = delete;

  // One record value per event that gives a wire event.
  WireMessages Serialize(const EventList& events) override;
  // The messages as records of as few produce requests as their size allows;
  // true only when the broker took every one.
  bool SendAll(const WireMessages& messages) override;
  bool Send(const std::string& message) override;
  std::wstring ServerUuid() override { return {}; }
  std::wstring ServerVersion() override { return {}; }
  EventList FilterMessages(const EventList& events) override;

  KafkaStatistics GetStatistics() const;
  // The key the records carry (none when the settings ask for none).
  const std::optional<std::string>& message_key() const { return key_; }
  const std::string& client_id() const { return client_id_; }
  NotificationFilters& filters() { return filters_; }

 private:
  struct Node {
    std::string address;  // dotted IPv4; empty when the name did not resolve
    std::uint16_t port = 0;
  };
  // What the topic's metadata told.
  struct Target {
    std::int32_t partitions = 0;
    // Per partition: the leader's node id, -1 while it has none.
    std::vector<std::int32_t> leaders;
    std::map<std::int32_t, Node> nodes;
  };

  // The topic's metadata read from the first usable broker of the settings,
  // or false (logged).
  bool ReadMetadata();
  // The open connection to the broker, or a new one that told its versions;
  // throws when none can be made.
  Kafka::Connection& Connect(const std::string& address, std::uint16_t port);
  void CloseAll();
  // The body of the answer to a request frame, waited for up to the
  // settings' time-out; a missing or broken answer throws (the caller closes
  // the connection: nothing later on it could be matched to its request).
  std::string Exchange(Kafka::Connection& connection, const std::string& frame, const char* what);
  bool Produce(const WireMessages& messages, std::size_t first, std::size_t last);
  // One produce request to the partition's leader: the broker's error code
  // for the partition (kNoError once taken, kLeaderNotAvailable when the
  // metadata names no leader); a leader that cannot be reached throws.
  std::int16_t ProduceOnce(const WireMessages& messages, std::size_t first, std::size_t last,
                           std::int32_t partition);
  std::int32_t ChoosePartition();
  void Drop(const std::string& why);
  std::int32_t NextCorrelation() { return ++correlation_; }

  std::shared_ptr<const Settings::KafkaSettings> settings_;
  std::shared_ptr<system_audit::caches::image_info_cache> image_cache_;
  std::shared_ptr<Messages::OrsaServer::ImageReports> reports_;
  std::string topic_;
  std::string client_id_;
  std::optional<std::string> key_;
  std::wstring host_name_;
  NotificationFilters filters_;

  // Guards the connection and everything a send changes.
  std::mutex send_lock_;
  bool winsock_ = false;
  std::unique_ptr<asyncio::completion_port> port_;
  std::shared_ptr<tool::crypt::certificate_storage> storage_;
  // By "address:port".
  std::map<std::string, std::unique_ptr<Kafka::Connection>> connections_;
  std::optional<Target> target_;
  std::int32_t correlation_ = 0;
  std::string frame_buffer_;
  std::uint32_t round_robin_ = 0;

  mutable std::mutex statistics_lock_;
  KafkaStatistics statistics_;
};

// The broker's "Kafka" entry: the producer over the MessageBroker section's
// Kafka values, the agent's image database and the Application section's
// user description.
std::shared_ptr<IMessageProducer> MakeKafkaMessageProducer(
    SystemMonitorAgent& agent, const Settings::KafkaSettings& settings,
    const std::shared_ptr<Feature>& image_database, const std::string& user_description);

}  // namespace VELTA::BL
