/*
 * Delivers serialized telemetry documents to a Kafka topic and reports success once the broker has
 * acknowledged them or they were dropped as too large. SendAll cuts the list into batches, Produce
 * chooses a partition and retries leader errors, and ProduceOnce sends one request to the
 * partition's leader through Exchange. target_ keeps the leaders and broker addresses of the last
 * metadata read and connections_ the open links; both are used under send_lock_. Exceptions that
 * reach SendAll close the connections and clear target_, while a broker's error code clears
 * target_ alone. The counters have a lock of their own, so they can be read during a send.
 */
#include "velta/telemetry/producers/kafka/kafka_message_producer.h"

#include <algorithm>
#include <cwctype>
#include <stdexcept>
#include <thread>

#include "logging/logger.h"
#include "platform/base/text.h"
#include "platform/base/time.h"
#include "platform/net/addrinfo.h"
#include "platform/net/winsock.h"
#include "tool/asyncio/completion_port.h"
#include "tool/certificates/certificates.h"
#include "tool/kafka/default_certificate_storage.h"
#include "tool/kafka/response.h"
#include "tool/system/system_version.h"
#include "tool/system_audit/image_info_cache.h"
#include "velta/agent.h"
#include "velta/agent_settings.h"
#include "velta/broker/message_broker.h"
#include "velta/detail/settings_log.h"
#include "velta/image_track_changes.h"
#include "velta/orsa/filter_loading.h"
#include "velta/orsa/image_reports.h"
#include "velta/orsa/serializer.h"

namespace VELTA::BL {

namespace {

constexpr char kDefaultClientId[] = "velta";
constexpr wchar_t kAuthorityName[] = L"Project VELTA";
constexpr char kHostNameKey[] = "@HostName";
// Each record's overhead in a batch beyond key and value: its varints.
constexpr std::size_t kRecordOverhead = 24;
// Bounds how late a closed connection or a passed deadline is noticed while Exchange waits.
constexpr std::chrono::milliseconds kAnswerSlice{50};
constexpr std::chrono::milliseconds kLeaderBackoff{100};

// The cast to unsigned char matters: a negative char passed to towlower would become a huge wide
// value. Bytes are compared singly, so this suits ASCII names such as kHostNameKey.
bool EqualsNoCase(const std::string& a, const char* b) {
  const std::string other(b);
  if (a.size() != other.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::towlower(static_cast<unsigned char>(a[i])) !=
        std::towlower(static_cast<unsigned char>(other[i])))
      return false;
  }
  return true;
}

// The dotted IPv4 text of a broker's name or address.
std::string ResolveIpv4(const std::wstring& host) {
  std::vector<platform::net::AddrInfo> answers;
  platform::net::AddrInfoHints hints;
  hints.family = platform::net::AF_INET_W;
  hints.socktype = platform::net::SOCK_STREAM_W;
  const int rc = platform::net::GetAddrInfoW(host, hints, &answers);
  if (rc != 0) {
    throw std::runtime_error("unable to resolve '" + platform::WideToUtf8(host) +
                             "', error=" + std::to_string(rc));
  }
  for (const auto& a : answers) {
    if (a.family == platform::net::AF_INET_W && a.address.size() == 4) {
      return std::to_string(a.address[0]) + "." + std::to_string(a.address[1]) + "." +
             std::to_string(a.address[2]) + "." + std::to_string(a.address[3]);
    }
  }
  throw std::runtime_error("no IPv4 address for '" + platform::WideToUtf8(host) + "'");
}

// One storage for every producer of the process: each storage deletes the
// key containers of its certificates when it goes, and a producer replaced
// by a settings change goes after its successor has connected.
std::shared_ptr<tool::crypt::certificate_storage> SharedCertificateStorage() {
  // The weak pointer lets the storage go with its last producer, while a producer created before
  // that joins it. The lock covers both the check and the creation, so two producers starting
  // together cannot make two storages.
  static std::mutex lock;
  static std::weak_ptr<kafka::default_certificate_storage> held;
  std::lock_guard guard(lock);
  std::shared_ptr<kafka::default_certificate_storage> storage = held.lock();
  if (!storage) {
    storage = std::make_shared<kafka::default_certificate_storage>(kAuthorityName);
    held = storage;
  }
  return storage;
}

// FILETIME (100 ns since 1601) to milliseconds since 1970.
std::int64_t NowMilliseconds() {
  constexpr std::uint64_t kUnixEpoch = 116444736000000000ull;
  const std::uint64_t now = platform::GetSystemTimeAsFileTime();
  // 15,000,000 ticks past the epoch give 1500 ms. A clock set before 1970 gives 0, since the
  // unsigned subtraction would otherwise wrap to a huge time.
  return now > kUnixEpoch ? static_cast<std::int64_t>((now - kUnixEpoch) / 10000) : 0;
}

}  // namespace

namespace Kafka {

// Sends a frame and returns the object that its answer will fill. One request may be outstanding
// per connection, and the caller waits on the returned object after the lock is released.
std::shared_ptr<kafka::response> Connection::Request(const std::string& frame) {
  std::lock_guard lock(mutex_);
  if (!socket_ || !socket_->is_connected()) {
    throw std::runtime_error("Conncetion with kafka broker was not established");
  }
  // After a time-out the old answer stays incomplete, so this connection refuses further requests.
  // That is why the callers of Exchange close a connection on failure and do not try it again.
  if (response_ && !response_->is_complete() && !response_->is_failed()) {
    throw std::runtime_error("previous responce was not completed");
  }
  // Replaced before the write, because an answer may arrive as soon as the broker has the request.
  response_ = std::make_shared<kafka::response>();
  const auto* first = reinterpret_cast<const std::uint8_t*>(frame.data());
  int error = 0;
  const std::size_t sent = socket_->write(first, first + frame.size(), error);
  // A partly written frame leaves the broker in the middle of a message, so nothing sent after it
  // on this connection could be understood.
  if (error != 0 || sent != frame.size()) {
    throw std::runtime_error("the request was not written whole, error=" + std::to_string(error));
  }
  return response_;
}

// Writes a frame without preparing an answer object: response_ is left as it was, and no check is
// made for an outstanding request.
void Connection::Post(const std::string& frame) {
  std::lock_guard lock(mutex_);
  if (!socket_ || !socket_->is_connected()) {
    throw std::runtime_error("Conncetion with kafka broker was not established");
  }
  const auto* first = reinterpret_cast<const std::uint8_t*>(frame.data());
  int error = 0;
  const std::size_t sent = socket_->write(first, first + frame.size(), error);
  if (error != 0 || sent != frame.size()) {
    throw std::runtime_error("the request was not written whole, error=" + std::to_string(error));
  }
}

// Returns a certificate context that the caller must free, or null with the reason in why.
platform::crypto::PCCERT_CONTEXT SubjectCertificateStorage::Find(std::string& why) const {
  namespace pc = platform::crypto;
  if (subject_.empty()) {
    why = "no subject is set (ClientCertificateSubject)";
    return nullptr;
  }
  // The subject is tried as written and then without a leading "CN=" in either case: "CN=agent1"
  // is searched as "CN=agent1" and then as "agent1". The length test keeps a bare "CN=" from
  // adding an empty search text.
  std::vector<std::wstring> texts = {subject_};
  if (subject_.size() > 3 && std::towlower(subject_[0]) == L'c' &&
      std::towlower(subject_[1]) == L'n' && subject_[2] == L'=')
    texts.push_back(subject_.substr(3));
  for (const std::wstring& text : texts) {
    pc::PCCERT_CONTEXT found = certificates::find_in_store(
        L"MY", pc::CERT_SYSTEM_STORE_LOCAL_MACHINE, pc::CERT_FIND_SUBJECT_STR_W, text.c_str());
    if (found == nullptr) continue;
    // The first match decides. If its private key cannot be used, the context is freed and the
    // search ends, even when a second text is left to try.
    const DWORD key = certificates::private_key_error(found);
    if (key == 0) return found;
    pc::CertFreeCertificateContext(found);
    why = "the certificate of subject '" + platform::WideToUtf8(subject_) +
          "' has no private key here, error=" + std::to_string(key);
    return nullptr;
  }
  why = "no certificate of subject '" + platform::WideToUtf8(subject_) +
        "' in the local machine's store MY";
  return nullptr;
}

platform::crypto::PCCERT_CONTEXT SubjectCertificateStorage::get(const std::string& name) {
  return get(platform::Utf8ToWide(name));
}

// The requested name is ignored: the subject from the settings decides. Failure is an exception
// here, so a caller that gets a value has a context to free.
platform::crypto::PCCERT_CONTEXT SubjectCertificateStorage::get(const std::wstring&) {
  std::string why;
  platform::crypto::PCCERT_CONTEXT found = Find(why);
  if (found == nullptr) {
    VELTA_BL_LOG(200) << "KafkaMessageProducer: " << why;
    throw std::runtime_error(why);
  }
  return found;
}

// A missing socket or a failing query counts as finished, which makes Connect open a new
// connection instead of reusing this one.
bool Connection::Finished() {
  std::lock_guard lock(mutex_);
  if (!socket_) return true;
  try {
    return socket_->is_finished();
  } catch (const std::exception&) {
    return true;
  }
}

}  // namespace Kafka

// The cache parameter is moved into image_cache_, so filters_ is built from the member and not
// from the emptied parameter.
KafkaMessageProducer::KafkaMessageProducer(
    SystemMonitorAgent& agent, std::shared_ptr<const Settings::KafkaSettings> settings,
    std::shared_ptr<system_audit::caches::image_info_cache> image_cache,
    std::string user_description)
    : settings_(std::move(settings)),
      image_cache_(std::move(image_cache)),
      filters_(agent, image_cache_, "KafkaMessageProducer") {
  reports_ = std::make_shared<Messages::OrsaServer::ImageReports>(
      Messages::OrsaServer::MakeLookupImageStore(image_cache_));
  topic_ = platform::WideToUtf8(settings_->Topic);
  client_id_ = user_description.empty() ? kDefaultClientId : user_description;
  // A Kafka string has a signed 16-bit length, so 32767 bytes is the most the client id can have.
  if (client_id_.size() > 0x7FFF) client_id_.resize(0x7FFF);
  host_name_ = winapi::get_computer_name(platform::ComputerNameDnsHostname);
  // key_ stays unset without UseMessageKey, and ChoosePartition then takes partitions in turn. The
  // text "@HostName" in any letter case stands for this machine's DNS host name; other text is
  // used literally.
  if (settings_->UseMessageKey) {
    key_ = EqualsNoCase(settings_->MessageKey, kHostNameKey) ? platform::WideToUtf8(host_name_)
                                                             : settings_->MessageKey;
  }
  VELTA_BL_LOG(500) << "KafkaMessageProducer was created: servers=" << settings_->Servers.size()
                    << ", topic=" << topic_ << ", tls=" << (settings_->UseTls ? "true" : "false")
                    << ", compression=" << (settings_->UseCompression ? "true" : "false")
                    << ", strategy="
                    << platform::WideToUtf8(
                           Settings::KafkaPartitioningStrategyToString(settings_->PartitioningStrategy))
                    << ", partition=" << settings_->Partition;
  // The producer's sockets need Windows Sockets started, as any user of them.
  platform::net::WSADATA data{};
  // The result is remembered so that the destructor calls WSACleanup only for a startup that
  // succeeded.
  winsock_ = platform::net::WSAStartup(0x0202, &data) == 0;
  if (!winsock_) {
    VELTA_BL_LOG(200) << "KafkaMessageProducer: WSAStartup failed";
  }
  // Connections receive this port as a raw pointer, so it has to outlive them.
  port_ = std::make_unique<asyncio::completion_port>(2, 1);
}

// Taking send_lock_ waits for a running SendAll to finish. The teardown order is connections,
// port, Windows Sockets, each step removing what depends on the next.
KafkaMessageProducer::~KafkaMessageProducer() {
  std::lock_guard lock(send_lock_);
  // The connections leave the port before the port goes.
  CloseAll();
  port_.reset();
  if (winsock_) platform::net::WSACleanup();
}

EventList KafkaMessageProducer::FilterMessages(const EventList& events) {
  return filters_.Filter(events);
}

// Each document becomes one wire message and later one Kafka record. The host name in the
// documents is the fully qualified one, unlike the DNS host name that may serve as the message
// key.
WireMessages KafkaMessageProducer::Serialize(const EventList& events) {
  Messages::OrsaServer::HostFacts host;
  host.hostName = winapi::get_computer_name(platform::ComputerNameDnsFullyQualified);
  WireMessages wire;
  for (auto& document : Messages::OrsaServer::SerializeEach(reports_, host, events))
    wire.push_back(std::move(document.text));
  // Nothing is marked: the claims of the last document end with the serializer.
  return wire;
}

KafkaStatistics KafkaMessageProducer::GetStatistics() const {
  std::lock_guard lock(statistics_lock_);
  return statistics_;
}

// The callers hold send_lock_. References returned by Connect are dead after this.
void KafkaMessageProducer::CloseAll() {
  for (auto& [name, connection] : connections_) connection->close();
  connections_.clear();
}

// Clearing target_ along with the connections makes the next SendAll begin with ReadMetadata,
// which connects anew. storage_ is kept, so the certificates need not be prepared again.
void KafkaMessageProducer::Drop(const std::string& why) {
  VELTA_BL_LOG(200) << "KafkaMessageProducer: " << why << "; the connection is closed";
  target_.reset();
  CloseAll();
}

// Sends one frame and blocks until its answer is complete, returning the body. Failures are thrown
// with what as their prefix, and the caller then has to close the connection.
std::string KafkaMessageProducer::Exchange(Kafka::Connection& connection, const std::string& frame,
                                           const char* what) {
  std::shared_ptr<kafka::response> answer = connection.Request(frame);
  // A Timeout of 0 becomes 1 ms, but the first slice is waited out before the deadline is checked,
  // so the broker still gets about 50 ms. A Timeout of 120 is likewise noticed at about 150 ms,
  // after the third slice.
  const DWORD timeout = std::max<std::uint32_t>(settings_->Timeout, 1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
  // In slices, so that a broker that closes the connection is noticed at once.
  while (!answer->wait(static_cast<DWORD>(kAnswerSlice.count()))) {
    if (connection.Finished()) {
      // The last bytes may have come with the close.
      if (answer->wait(0)) break;
      throw std::runtime_error(std::string(what) + ": the broker closed the connection after " +
                               std::to_string(answer->received()) + " bytes of its answer");
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      throw std::runtime_error(std::string(what) + ": no answer within " +
                               std::to_string(timeout) + " ms");
    }
  }
  // The end of the wait does not by itself mean a usable answer, so failure and completeness are
  // both checked before the body is read.
  if (answer->is_failed() || !answer->is_complete()) {
    throw std::runtime_error(std::string(what) + ": answer refused: " + answer->failure());
  }
  return answer->body();
}

// Returns an open connection to the broker, reusing one or making it. The reference points into
// connections_ and holds until that entry is erased or CloseAll runs. An entry is stored after the
// ApiVersions exchange has succeeded, so a reused connection needs no second check.
Kafka::Connection& KafkaMessageProducer::Connect(const std::string& address, std::uint16_t port) {
  const std::string name = address + ":" + std::to_string(port);
  if (const auto open = connections_.find(name); open != connections_.end()) {
    if (open->second->is_connected() && !open->second->Finished()) return *open->second;
    open->second->close();
    connections_.erase(open);
  }
  // The storage is made on the first TLS connection and kept for later ones. If the client
  // certificate is not found, storage_ stays unset, so the next attempt searches again and can
  // pick up a certificate installed meanwhile.
  if (settings_->UseTls && !storage_) {
    if (settings_->UseClientCertificate) {
      auto chosen = std::make_shared<Kafka::SubjectCertificateStorage>(
          settings_->ClientCertificateSubject);
      std::string why;
      // This lookup checks early that the certificate and its key can be used. Its context is
      // freed below, and get() finds the certificate again when asked.
      platform::crypto::PCCERT_CONTEXT found = chosen->Find(why);
      if (found == nullptr) {
        VELTA_BL_LOG(200) << "KafkaMessageProducer: the client certificate of the settings "
                             "cannot be used: "
                          << why << "; no broker is connected without it";
        throw std::runtime_error("no client certificate");
      }
      platform::crypto::CertFreeCertificateContext(found);
      storage_ = std::move(chosen);
    } else {
      storage_ = SharedCertificateStorage();
    }
  }
  auto connection = std::make_unique<Kafka::Connection>(port_.get(), storage_);
  // Here a Timeout of 0 selects the default connect wait, whereas Exchange treats it as 1 ms.
  connection->set_connect_wait(settings_->Timeout != 0
                                   ? std::chrono::milliseconds(settings_->Timeout)
                                   : kDefaultConnectWait);
  const bool connected = settings_->UseTls ? connection->connect_tls(address, port, {})
                                           : connection->connect(address, port);
  if (!connected) throw std::runtime_error("no connection to " + name);
  {
    // Counted once the transport is up, so a broker that then fails the version check is included.
    std::lock_guard lock(statistics_lock_);
    ++statistics_.connects;
  }
  try {
    const std::int32_t versions_id = NextCorrelation();
    const Kafka::ApiVersionsAnswer versions = Kafka::ReadApiVersions(
        Exchange(*connection, Kafka::ApiVersionsRequest(versions_id, client_id_), "ApiVersions"),
        versions_id);
    if (versions.error != Kafka::kNoError) {
      throw std::runtime_error("ApiVersions: " + Kafka::ErrorName(versions.error));
    }
    // Both are required because the requests are built for exactly these versions.
    if (!versions.Supports(Kafka::kApiProduce, Kafka::kProduceVersion) ||
        !versions.Supports(Kafka::kApiMetadata, Kafka::kMetadataVersion)) {
      throw std::runtime_error("the broker does not speak Produce v3 and Metadata v1");
    }
  } catch (const std::exception&) {
    // The connection is not in connections_ yet, so CloseAll could not reach it; it is closed here
    // before the error goes on.
    connection->close();
    throw;
  }
  // The reference is taken before the move, which leaves the local pointer null. The object itself
  // stays where it is.
  Kafka::Connection& made = *connection;
  connections_[name] = std::move(connection);
  return made;
}

// Asks the configured servers in order and fills target_ from the first usable one. A server's
// failure is logged and the next is tried. target_ is cleared first, so a false return leaves it
// unset.
bool KafkaMessageProducer::ReadMetadata() {
  target_.reset();
  if (topic_.empty()) {
    VELTA_BL_LOG(200) << "KafkaMessageProducer: no topic is set";
    return false;
  }
  for (const auto& server : settings_->Servers) {
    if (!server) continue;
    const std::string name = platform::WideToUtf8(server->Address);
    // Declared outside the try block so that the handler can find this server's connection by
    // address. It is still empty when the port or the name was refused, and then there is nothing
    // to close.
    std::string address;
    try {
      if (server->Port == 0 || server->Port > 0xFFFF) {
        throw std::runtime_error("port " + std::to_string(server->Port) + " is not usable");
      }
      address = ResolveIpv4(server->Address);
      const auto port = static_cast<std::uint16_t>(server->Port);
      Kafka::Connection& connection = Connect(address, port);
      const std::int32_t metadata_id = NextCorrelation();
      const Kafka::MetadataAnswer metadata = Kafka::ReadMetadata(
          Exchange(connection, Kafka::MetadataRequest(metadata_id, client_id_, topic_), "Metadata"),
          metadata_id);
      const Kafka::TopicInfo* topic = metadata.Find(topic_);
      if (topic == nullptr) throw std::runtime_error("the broker does not know the topic");
      if (topic->error != Kafka::kNoError || topic->partitions.empty()) {
        throw std::runtime_error("topic " + topic_ + ": " + Kafka::ErrorName(topic->error));
      }
      Target target;
      target.partitions = static_cast<std::int32_t>(topic->partitions.size());
      // Indexed by partition number, with -1 for no known leader. For three partitions the valid
      // indexes are 0 to 2, and an entry outside that range is skipped below.
      target.leaders.assign(topic->partitions.size(), -1);
      for (const Kafka::PartitionInfo& partition : topic->partitions) {
        if (partition.index < 0 || partition.index >= target.partitions) continue;
        // A partition without a leader (LEADER_NOT_AVAILABLE) keeps -1.
        if (partition.error == Kafka::kNoError) target.leaders[partition.index] = partition.leader;
      }
      // Metadata names every broker by id and host, and a leader is one of these ids. A broker
      // that cannot be resolved does not spoil the read: it is stored with an empty address, which
      // ProduceOnce reports as kLeaderNotAvailable if that broker leads the partition.
      for (const Kafka::BrokerNode& node : metadata.brokers) {
        Node at;
        if (node.port > 0 && node.port <= 0xFFFF) {
          try {
            at.address = ResolveIpv4(platform::Utf8ToWide(node.host));
            at.port = static_cast<std::uint16_t>(node.port);
          } catch (const std::exception& e) {
            VELTA_BL_LOG(300) << "KafkaMessageProducer: broker " << node.id << " (" << node.host
                              << "): " << e.what();
          }
        }
        target.nodes[node.id] = at;
      }
      VELTA_BL_LOG(400) << "KafkaMessageProducer: metadata of " << name << ":" << port
                        << ", topic=" << topic_ << ", partitions=" << target.partitions
                        << ", brokers=" << target.nodes.size();
      target_ = std::move(target);
      return true;
    } catch (const std::exception& e) {
      VELTA_BL_LOG(200) << "KafkaMessageProducer: broker " << name << ":" << server->Port
                        << " not usable: " << e.what() << "; the connection is closed";
      // Only this server's connection is closed; links to other brokers stay open for the next
      // attempt.
      if (!address.empty()) {
        const auto at = connections_.find(address + ":" + std::to_string(server->Port));
        if (at != connections_.end()) {
          at->second->close();
          connections_.erase(at);
        }
      }
    }
  }
  VELTA_BL_LOG(200) << "KafkaMessageProducer: no broker of the settings could be used";
  return false;
}

// Needs target_ to be set. It runs once per Produce call, so the records of a batch share a
// partition unless the batch is split for size.
std::int32_t KafkaMessageProducer::ChoosePartition() {
  if (settings_->PartitioningStrategy == Settings::KafkaPartitioningStrategy::UserSpecific) {
    const std::uint32_t partition = settings_->Partition;
    // Partitions count from 0, so with three of them a configured 3 is refused. The exception
    // fails the send instead of moving the records to another partition.
    if (partition >= static_cast<std::uint32_t>(target_->partitions)) {
      throw std::runtime_error("partition " + std::to_string(partition) + " of topic " + topic_ +
                               " does not exist (" + std::to_string(target_->partitions) +
                               " partitions)");
    }
    return static_cast<std::int32_t>(partition);
  }
  // The partition count goes into the result, so a key may land elsewhere after the topic has
  // grown.
  if (key_) return Kafka::KeyPartition(*key_, target_->partitions);
  // With three partitions, counter values 6, 7 and 8 give 0, 1 and 2.
  return static_cast<std::int32_t>(round_robin_++ % static_cast<std::uint32_t>(target_->partitions));
}

// Sends the records from first up to but not including last, and returns true once they are
// settled. Refusals by the broker return false, while connection and protocol errors pass through
// as exceptions for SendAll to handle.
bool KafkaMessageProducer::Produce(const WireMessages& messages, std::size_t first,
                                   std::size_t last) {
  std::optional<std::int32_t> partition;
  // Attempts count from 0, so there are at most kLeaderRetries + 1 tries. The pauses between them
  // grow: 100 ms, 200 ms, 300 ms and so on, with send_lock_ held throughout.
  for (int attempt = 0;; ++attempt) {
    if (!target_ && !ReadMetadata()) return false;
    // The same partition on every try, unless the topic has fewer now.
    if (!partition || *partition >= target_->partitions) partition = ChoosePartition();
    const std::int16_t error = ProduceOnce(messages, first, last, *partition);
    if (error == Kafka::kNoError) return true;
    const bool leader_moved = error == Kafka::kNotLeaderOrFollower ||
                              error == Kafka::kLeaderNotAvailable ||
                              error == Kafka::kUnknownTopicOrPartition;
    // The leader may have moved: the metadata is read again, now or next time.
    target_.reset();
    // Errors other than the three leader errors are not retried here. target_ is already cleared,
    // so the next send starts from fresh metadata either way.
    if (!leader_moved || attempt >= kLeaderRetries) {
      VELTA_BL_LOG(200) << "KafkaMessageProducer: the broker refused " << last - first
                        << " records of topic " << topic_ << " partition " << *partition << ": "
                        << Kafka::ErrorName(error)
                        << (leader_moved ? " after " + std::to_string(kLeaderRetries) +
                                               " new reads of the metadata"
                                         : std::string());
      return false;
    }
    {
      std::lock_guard lock(statistics_lock_);
      ++statistics_.leader_retries;
    }
    VELTA_BL_LOG(300) << "KafkaMessageProducer: partition " << *partition << " of topic "
                      << topic_ << ": " << Kafka::ErrorName(error)
                      << "; the metadata is read again (try " << attempt + 2 << " of "
                      << kLeaderRetries + 1 << ")";
    // A leader election takes a moment: the tries are spaced as a client's
    // retry back-off.
    std::this_thread::sleep_for(kLeaderBackoff * (attempt + 1));
  }
}

// Returns a broker error code for Produce to judge, and kNoError also when an oversized record was
// dropped. Transport failures and unusable answers are thrown.
std::int16_t KafkaMessageProducer::ProduceOnce(const WireMessages& messages, std::size_t first,
                                               std::size_t last, std::int32_t partition) {
  const std::int32_t leader = target_->leaders[static_cast<std::size_t>(partition)];
  const auto node = target_->nodes.find(leader);
  if (leader < 0 || node == target_->nodes.end() || node->second.address.empty()) {
    return Kafka::kLeaderNotAvailable;
  }
  // A leader that cannot be reached fails the send: its cluster takes far
  // longer to choose another than a retry waits, and each try could wait a
  // whole connect time-out.
  Kafka::Connection* connection = &Connect(node->second.address, node->second.port);
  Kafka::RecordSet records;
  records.key = key_;
  records.gzip = settings_->UseCompression;
  records.timestamp_ms = NowMilliseconds();
  // The span views the caller's strings without copying them, so messages must stay unchanged
  // until the frame is built.
  records.values = std::span<const std::string>(messages.data() + first, last - first);
  const std::int32_t id = NextCorrelation();
  // The request carries the time-out as a signed 32-bit number, so larger settings are capped at
  // its maximum.
  const std::uint32_t timeout = std::min<std::uint32_t>(settings_->Timeout, 0x7FFFFFFF);
  // The buffer of the previous request is handed over for reuse. If the exchange throws, that
  // memory is lost with the frame and a later request allocates again.
  std::string frame =
      Kafka::ProduceRequest(id, client_id_, topic_, partition, Kafka::kAcksAll,
                            static_cast<std::int32_t>(timeout), records, std::move(frame_buffer_));
  const std::string body = Exchange(*connection, frame, "Produce");
  const std::size_t frame_size = frame.size();
  // Large frames keep their room for the next request.
  frame_buffer_ = std::move(frame);
  const Kafka::ProduceAnswer answer = Kafka::ReadProduce(body, id);
  {
    // Requests and bytes are counted after the answer has been parsed, so a request that ended in
    // an exception is not included. The block ends the lock before the calls to Produce below,
    // which take it themselves.
    std::lock_guard lock(statistics_lock_);
    ++statistics_.produce_requests;
    statistics_.bytes_sent += frame_size;
  }
  const Kafka::PartitionAnswer* result = answer.Find(topic_, partition);
  if (result == nullptr) throw std::runtime_error("Produce: no answer for the partition");
  if (result->error == Kafka::kMessageTooLarge || result->error == Kafka::kRecordListTooLarge) {
    // Refused for its size, a record would be refused at every try and hold
    // back the topic's queue behind it: the records go alone, and one that
    // is too large alone is dropped.
    if (last - first > 1) {
      // Three records refused together become three Produce calls, each with its own partition
      // choice and leader retries. The recursion stops there, since a single record takes the drop
      // path. Those calls may replace target_ and close connections, so node and connection must
      // not be used after them.
      for (std::size_t i = first; i < last; ++i) {
        // The code returned here is not a leader error, so the outer Produce gives up at once and
        // does not send the whole batch again.
        if (!Produce(messages, i, i + 1)) return Kafka::kMessageTooLarge;
      }
      return Kafka::kNoError;
    }
    VELTA_BL_LOG(200) << "KafkaMessageProducer: a record of " << messages[first].size()
                      << " bytes is dropped: the broker refused it as "
                      << Kafka::ErrorName(result->error);
    // A drop is reported as success so that the caller does not offer the record again;
    // records_dropped and the log keep the trace of it.
    std::lock_guard lock(statistics_lock_);
    ++statistics_.records_dropped;
    return Kafka::kNoError;
  }
  if (result->error != Kafka::kNoError) return result->error;
  VELTA_BL_LOG(500) << "KafkaMessageProducer: " << records.values.size() << " records to topic "
                    << topic_ << " partition " << partition << " at offset "
                    << result->base_offset << " on broker " << leader;
  std::lock_guard lock(statistics_lock_);
  statistics_.records_sent += records.values.size();
  return Kafka::kNoError;
}

// Sends the whole list or returns false, holding send_lock_ so that one send runs at a time.
// Batches before a failure may already be stored by the broker, so false does not mean that
// nothing arrived. An empty list succeeds without a connection.
bool KafkaMessageProducer::SendAll(const WireMessages& messages) {
  if (messages.empty()) return true;
  std::lock_guard lock(send_lock_);
  bool sent = false;
  try {
    if (target_ || ReadMetadata()) {
      std::size_t first = 0;
      sent = true;
      while (sent && first < messages.size()) {
        // Sizes are counted before compression. With no key, a 976-byte message counts as 1000, so
        // a limit of 2500 would put two in a request: 2000 fits and 3000 does not.
        std::size_t last = first;
        std::size_t bytes = 0;
        const std::size_t key = key_ ? key_->size() : 0;
        // At least one record per request, however large.
        do {
          bytes += messages[last].size() + key + kRecordOverhead;
          ++last;
        } while (last < messages.size() &&
                 bytes + messages[last].size() + key + kRecordOverhead <= kMaxRequestRecords);
        sent = Produce(messages, first, last);
        first = last;
      }
    }
  } catch (const std::exception& e) {
    // Exceptions end here and become a false return. The state of the connections is unknown at
    // this point, so they are closed and the next send starts over.
    Drop(std::string("send failed: ") + e.what());
    sent = false;
  }
  if (!sent) {
    std::lock_guard statistics(statistics_lock_);
    // The failure counter takes the length of the whole list, including batches that went through
    // before the failing one.
    statistics_.records_failed += messages.size();
  }
  if (sent) {
    // GetStatistics takes statistics_lock_ itself, so the lock must not be held here.
    const KafkaStatistics s = GetStatistics();
    VELTA_BL_LOG(400) << "KafkaMessageProducer: statistics requests=" << s.produce_requests
                      << ", sent=" << s.records_sent << ", failed=" << s.records_failed
                      << ", connects=" << s.connects << ", leader retries=" << s.leader_retries
                      << ", bytes=" << s.bytes_sent;
  }
  return sent;
}

bool KafkaMessageProducer::Send(const std::string& message) {
  return SendAll(WireMessages{message});
}

std::shared_ptr<IMessageProducer> MakeKafkaMessageProducer(
    SystemMonitorAgent& agent, const Settings::KafkaSettings& settings,
    const std::shared_ptr<Feature>& image_database, const std::string& user_description) {
  std::shared_ptr<system_audit::caches::image_info_cache> cache;
  // A null database or a feature of another type gives a null cast result, and the producer is
  // then built with a null cache.
  if (auto* database = dynamic_cast<ImageTrackChangesDatabase*>(image_database.get()))
    cache = database->shared_cache();
  // The settings are copied, so the producer does not depend on the lifetime of the caller's
  // object.
  return std::make_shared<KafkaMessageProducer>(
      agent, std::make_shared<const Settings::KafkaSettings>(settings), std::move(cache),
      user_description);
}

}  // namespace VELTA::BL
