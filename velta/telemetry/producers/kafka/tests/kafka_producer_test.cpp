// The Kafka producer against the fake broker of peers/kafka_broker on
// loopback: what the broker accepts and records, its refusals and broken
// answers, TLS with the "ovl" certificate, and the broker's delivery through
// a broker outage with the topic's persistent queue.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "logging/testing/capture_sink.h"
#include "platform/base/testing/child_process.h"
#include "platform/base/testing/wait.h"
#include "platform/base/text.h"
#include "platform/crypto/cert_store.h"
#include "platform/crypto/wincrypt.h"
#include "platform/fs/file.h"
#include "platform/net/winsock.h"
#include "tool/asyncio/completion_port.h"
#include "tool/certificates/certificates.h"
#include "tool/certificates/default_client_certificate.h"
#include "tool/kafka/default_certificate_storage.h"
#include "tool/kafka/kafka_log.h"
#include "tool/system/system_version.h"
#include "tool/tls/testing/openssl_peer.h"
#include "velta/broker/tests/broker_fixture.h"
#include "velta/detail/settings_log.h"
#include "velta/detail/storage_api.h"
#include "velta/messages/process_messages.h"
#include "velta/orsa/json_reader.h"
#include "velta/orsa/tests/serializer_fixture.h"
#include "velta/telemetry/producers/kafka/kafka_message_producer.h"

namespace VELTA::BL::testing {
namespace {

namespace pc = platform::crypto;
using Messages::OrsaServer::JsonNode;
using Messages::OrsaServer::MemberOf;
using Messages::OrsaServer::testing::kEventTime;
using Messages::OrsaServer::testing::MakeImage;
using Messages::OrsaServer::testing::MakeProcess;
using platform::testing::WaitUntil;

const int kWinsockStarted = [] {
  platform::net::WSADATA data{};
  return platform::net::WSAStartup(0x0202, &data);
}();

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The fake broker (or cluster of brokers, one port each) as a child process;
// a restart on the same ports and records file goes on with the records it
// kept.
class FakeBroker {
 public:
  FakeBroker(std::string records, std::vector<std::string> extra)
      : records_(std::move(records)), extra_(std::move(extra)) {
    Start();
  }
  void Start() {
    std::vector<std::string> argv = {"/usr/bin/python3", KAFKA_BROKER, "--records", records_};
    for (int port : ports_) {
      argv.push_back("--port");
      argv.push_back(std::to_string(port));
    }
    argv.insert(argv.end(), extra_.begin(), extra_.end());
    child_ = std::make_unique<platform::testing::ChildProcess>(argv);
    if (auto line = child_->ReadLine(std::chrono::seconds(20))) {
      ports_.clear();
      std::istringstream in(*line);
      for (int port = 0; in >> port;) ports_.push_back(port);
    }
  }
  void Stop() { child_.reset(); }
  void Restart() {
    Stop();
    Start();
  }
  std::uint16_t port(std::size_t node = 0) const {
    return node < ports_.size() ? static_cast<std::uint16_t>(ports_[node]) : 0;
  }
  // A change of the cluster's view ("move events 1 2", "stale", ...).
  void Command(const std::string& line) {
    ASSERT_TRUE(child_->Send(line));
    EXPECT_EQ(child_->ReadLine(std::chrono::seconds(20)), std::optional<std::string>("ok"))
        << line;
  }

  // The lines of the records file of one kind ("record" or "violation").
  std::vector<JsonNode> Lines(const std::string& kind) const {
    std::vector<JsonNode> out;
    std::istringstream in(ReadFile(records_));
    std::string line;
    while (std::getline(in, line)) {
      JsonNode node;
      if (Messages::OrsaServer::ReadJson(platform::Utf8ToWide(line), node, 8) !=
          Messages::OrsaServer::JsonReadResult::kRead) {
        ADD_FAILURE() << "not JSON: " << line;
        continue;
      }
      const JsonNode* k = MemberOf(node, "kind");
      if (k != nullptr && k->text == kind) out.push_back(std::move(node));
    }
    return out;
  }
  std::vector<JsonNode> Records() const { return Lines("record"); }
  std::string Violations() const {
    std::string all;
    for (const JsonNode& v : Lines("violation")) all += MemberOf(v, "text")->text + "\n";
    return all;
  }

 private:
  std::string records_;
  std::vector<std::string> extra_;
  std::unique_ptr<platform::testing::ChildProcess> child_;
  std::vector<int> ports_;
};

// A listening socket whose backlog is full: the system drops the SYNs of
// every further connect, which then never ends by itself, as towards an
// address that swallows its packets.
class Blackhole {
 public:
  Blackhole() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(at);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&at), size) != 0 ||
        ::listen(listener_, 0) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &size) != 0)
      return;
    port_ = ntohs(at.sin_port);
    // Connections the backlog holds, until one is left waiting.
    for (int i = 0; i < 8 && !full_; ++i) {
      const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      fillers_.push_back(filler);
      ::connect(filler, reinterpret_cast<sockaddr*>(&at), sizeof(at));
      pollfd p{filler, POLLOUT, 0};
      full_ = ::poll(&p, 1, 1000) == 0;
    }
  }
  ~Blackhole() {
    for (int filler : fillers_) ::close(filler);
    ::close(listener_);
  }
  Blackhole(const Blackhole&) = delete;
  Blackhole& operator=(const Blackhole&) = delete;
  bool full() const { return full_; }
  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  std::vector<int> fillers_;
  std::uint16_t port_ = 0;
  bool full_ = false;
};

std::string Lines(const logging::testing::CaptureSink& sink) {
  std::string all;
  for (const std::string& line : sink.lines()) all += line + "\n";
  return all;
}

std::string Text(const JsonNode& node, const char* name) {
  const JsonNode* member = MemberOf(node, name);
  return member ? member->text : std::string("<missing>");
}

class KafkaProducerTest : public BrokerTest {
 protected:
  void SetUp() override {
    BrokerTest::SetUp();
    detail::SettingsLogger();
    kafka::kafka_log();
    // The agent's first section announcements set the channels' levels:
    // capture once they have run.
    auto done = std::make_shared<std::atomic<bool>>(false);
    agent_->GetWorkQueue().Post([done] { done->store(true); });
    ASSERT_TRUE(WaitUntil([&] { return done->load(); }));
    bl_ = std::make_unique<logging::testing::ScopedCapture>("bl");
    const std::wstring data = GetDataFolder();
    WriteText(data + L"filters.xsd", ReadFile(FILTERS_SCHEMA));
    for (const wchar_t* kind : {L"process", L"dll", L"registry", L"file", L"network",
                                L"logonsession", L"consoleinput", L"detects"}) {
      for (const wchar_t* side : {L".include.filters.xml", L".exclude.filters.xml"})
        WriteText(data + kind + side, "<?xml version='1.0'?>\n<Filters>\n</Filters>\n");
    }
  }
  void TearDown() override {
    producer_.reset();
    bl_.reset();
    BrokerTest::TearDown();
  }
  static void WriteText(const std::wstring& path, const std::string& text) {
    const auto slash = path.rfind(L'\\');
    ASSERT_EQ(platform::fs::CreateDirectories(path.substr(0, slash)), 0u);
    ASSERT_EQ(platform::fs::WriteFileBytes(path, text.data(), text.size()), 0u);
  }
  std::string RecordsPath(const char* name = "records.jsonl") const {
    return (host_root() / name).string();
  }
  static Settings::KafkaSettings Settings(std::vector<std::uint16_t> ports,
                                          const wchar_t* topic = L"events") {
    Settings::KafkaSettings s;
    for (std::uint16_t port : ports) {
      auto server = std::make_shared<Settings::ServerAddress>();
      server->Address = L"127.0.0.1";
      server->Port = port;
      s.Servers.push_back(server);
    }
    s.Topic = topic;
    s.Timeout = 20000;
    return s;
  }
  KafkaMessageProducer& Make(const Settings::KafkaSettings& settings, std::string user = "") {
    producer_.reset();
    producer_ = std::make_shared<KafkaMessageProducer>(
        *agent_, std::make_shared<const Settings::KafkaSettings>(settings), nullptr,
        std::move(user));
    return *producer_;
  }
  // Process starts of images named C:\Apps\<first + i>.exe.
  static EventList Starts(int first, int count) {
    EventList events;
    for (int i = 0; i < count; ++i) {
      const int n = first + i;
      auto image = MakeImage(static_cast<std::uint8_t>(n),
                             L"C:\\Apps\\app" + std::to_wstring(n) + L".exe");
      events.push_back(std::make_shared<Messages::ProcessCreation>(
          kEventTime, MakeProcess(static_cast<std::uint64_t>(1000 + n),
                                  static_cast<std::uint32_t>(100 + n), image)));
    }
    return events;
  }
  // The image numbers the records' documents name, in the broker's order.
  static std::vector<int> Apps(const std::vector<JsonNode>& records) {
    std::vector<int> apps;
    for (const JsonNode& r : records) {
      const std::string value = Text(r, "value");
      const auto at = value.find("app");
      apps.push_back(at == std::string::npos ? -1 : std::atoi(value.c_str() + at + 3));
    }
    return apps;
  }
  logging::testing::CaptureSink& bl() { return bl_->sink(); }

  // A self-signed certificate for the broker, trusted in the machine's ROOT
  // store; its files are broker.pem and broker.key.
  void MakeBrokerCertificate() {
    ASSERT_TRUE(tls::testing::MakeSelfSignedPem(Peer("broker.pem"), Peer("broker.key")));
    const std::string pem = ReadFile(Peer("broker.pem"));
    pc::PCCERT_CONTEXT broker_certificate =
        certificates::load_certificate(std::vector<std::uint8_t>(pem.begin(), pem.end()));
    ASSERT_NE(broker_certificate, nullptr);
    certificates::add_to_store(broker_certificate, pc::CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
    pc::CertFreeCertificateContext(broker_certificate);
  }
  std::string Peer(const char* name) const { return (host_root() / name).string(); }
  std::shared_ptr<KafkaMessageProducer> MakeShared(const Settings::KafkaSettings& settings) {
    return std::make_shared<KafkaMessageProducer>(
        *agent_, std::make_shared<const Settings::KafkaSettings>(settings), nullptr, "");
  }

  std::unique_ptr<logging::testing::ScopedCapture> bl_;
  std::shared_ptr<KafkaMessageProducer> producer_;
};

TEST_F(KafkaProducerTest, EveryEventBecomesOneRecordOfTheTopicKeyedByTheHostName) {
  FakeBroker broker(RecordsPath(), {"--topic", "events:3"});
  ASSERT_NE(broker.port(), 0);
  KafkaMessageProducer& producer = Make(Settings({broker.port()}), "desk 12");
  const EventList events = Starts(1, 3);
  const EventList kept = producer.FilterMessages(events);
  ASSERT_EQ(kept.size(), 3u);
  const WireMessages wire = producer.Serialize(kept);
  ASSERT_EQ(wire.size(), 3u);
  EXPECT_TRUE(producer.ServerUuid().empty());
  EXPECT_TRUE(producer.ServerVersion().empty());
  ASSERT_TRUE(producer.SendAll(wire));
  ASSERT_TRUE(producer.Send(wire[0]));

  const auto records = broker.Records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(broker.Violations(), "");
  const std::string host =
      platform::WideToUtf8(winapi::get_computer_name(platform::ComputerNameDnsHostname));
  const std::string partition = std::to_string(Kafka::KeyPartition(host, 3));
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(Text(records[i], "topic"), "events");
    EXPECT_EQ(Text(records[i], "key"), host);
    EXPECT_EQ(Text(records[i], "partition"), partition);
    EXPECT_EQ(Text(records[i], "offset"), std::to_string(i));
    EXPECT_EQ(Text(records[i], "codec"), "none");
    EXPECT_EQ(Text(records[i], "client_id"), "desk 12");
    EXPECT_EQ(Text(records[i], "value"), wire[i % 3]);
  }
  EXPECT_EQ(Apps(records), (std::vector<int>{1, 2, 3, 1}));
  // The document of a start names its image path as the serializer writes it.
  EXPECT_NE(wire[1].find("C:\\\\Apps\\\\app2.exe"), std::string::npos);
  const KafkaStatistics s = producer.GetStatistics();
  EXPECT_EQ(s.produce_requests, 2u);
  EXPECT_EQ(s.records_sent, 4u);
  EXPECT_EQ(s.records_failed, 0u);
  EXPECT_EQ(s.connects, 1u);
}

TEST_F(KafkaProducerTest, PartitionKeyAndCompressionFollowTheSettings) {
  struct Case {
    const char* name;
    Settings::KafkaPartitioningStrategy strategy;
    std::uint32_t partition;
    bool key;
    std::string message_key;
    bool gzip;
    std::vector<std::string> partitions;  // of three sends, one record each
    std::string expected_key;
  };
  const Case cases[] = {
      {"user partition, gzip", Settings::KafkaPartitioningStrategy::UserSpecific, 2, true,
       "fixed", true, {"2", "2", "2"}, "fixed"},
      {"no key: round robin", Settings::KafkaPartitioningStrategy::Automatic, 0, false, "",
       false, {"0", "1", "2"}, ""},
      {"key hash", Settings::KafkaPartitioningStrategy::Automatic, 0, true, "a-little-bit-long-string",
       false, std::vector<std::string>(3, std::to_string(Kafka::KeyPartition(
                                              "a-little-bit-long-string", 3))),
       "a-little-bit-long-string"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = RecordsPath(("records" + std::to_string(n++) + ".jsonl").c_str());
    FakeBroker broker(path, {"--topic", "events:3"});
    Settings::KafkaSettings s = Settings({broker.port()});
    s.PartitioningStrategy = c.strategy;
    s.Partition = c.partition;
    s.UseMessageKey = c.key;
    s.MessageKey = c.message_key;
    s.UseCompression = c.gzip;
    KafkaMessageProducer& producer = Make(s);
    const WireMessages wire = producer.Serialize(Starts(1, 3));
    for (const std::string& m : wire) ASSERT_TRUE(producer.Send(m));
    const auto records = broker.Records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(broker.Violations(), "");
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(Text(records[i], "partition"), c.partitions[i]);
      EXPECT_EQ(Text(records[i], "codec"), c.gzip ? "gzip" : "none");
      EXPECT_EQ(Text(records[i], "value"), wire[i]);
      if (c.key) {
        EXPECT_EQ(Text(records[i], "key"), c.expected_key);
      } else {
        EXPECT_EQ(MemberOf(records[i], "key")->kind, JsonNode::kNull);
      }
    }
  }
}

TEST_F(KafkaProducerTest, AManyRecordSendIsCutIntoRequestsTheBrokerTakesInOrder) {
  FakeBroker broker(RecordsPath(), {"--topic", "events:1"});
  KafkaMessageProducer& producer = Make(Settings({broker.port()}));
  // Three values fill a request: three requests for seven.
  WireMessages wire;
  for (int i = 0; i < 7; ++i) wire.push_back(std::to_string(i) + std::string(290 * 1024, 'x'));
  ASSERT_TRUE(producer.SendAll(wire));
  const auto records = broker.Records();
  ASSERT_EQ(records.size(), 7u);
  for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(Text(records[i], "value"), wire[i]);
  EXPECT_EQ(producer.GetStatistics().produce_requests, 3u);
  EXPECT_EQ(broker.Violations(), "");
}

// A record the broker refuses for its size would be refused at every try
// and hold back the topic's queue: the others go alone, it is dropped.
TEST_F(KafkaProducerTest, ARecordTooLargeForTheBrokerIsDroppedAndTheOthersGoAlone) {
  FakeBroker broker(RecordsPath(), {"--topic", "events:1", "--max-message", "2000"});
  KafkaMessageProducer& producer = Make(Settings({broker.port()}));
  ASSERT_TRUE(producer.SendAll({"small one", std::string(3000, 'x'), "small two"}));
  const auto records = broker.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(Text(records[0], "value"), "small one");
  EXPECT_EQ(Text(records[1], "value"), "small two");
  EXPECT_EQ(producer.GetStatistics().records_dropped, 1u);
  EXPECT_EQ(bl().Count("200 KafkaMessageProducer: a record of 3000 bytes is dropped: the broker "
                       "refused it as MESSAGE_TOO_LARGE"),
            1u);
}

TEST_F(KafkaProducerTest, ServersThatCannotBeUsedArePassedOverForTheNextOfTheSettings) {
  FakeBroker broker(RecordsPath(), {"--topic", "events:1"});
  KafkaMessageProducer& producer = Make(Settings({1, 0, broker.port()}));
  ASSERT_TRUE(producer.Send("one"));
  EXPECT_EQ(broker.Records().size(), 1u);
  EXPECT_EQ(bl().Count("not usable: port 0 is not usable"), 1u);
}

TEST_F(KafkaProducerTest, RefusalsFailTheSendAndNothingIsKept) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Settings::KafkaSettings (*settings)(std::uint16_t port);
    const char* log;
  };
  const Case cases[] = {
      {"unknown topic", {"--topic", "other:1"},
       [](std::uint16_t port) { return Settings({port}); }, "topic events: UNKNOWN_TOPIC_OR_PARTITION"},
      {"missing partition", {"--topic", "events:2"},
       [](std::uint16_t port) {
         auto s = Settings({port});
         s.PartitioningStrategy = Settings::KafkaPartitioningStrategy::UserSpecific;
         s.Partition = 5;
         return s;
       },
       "partition 5 of topic events does not exist (2 partitions)"},
      {"no topic set", {"--topic", "events:1"},
       [](std::uint16_t port) { return Settings({port}, L""); }, "no topic is set"},
      {"an older broker", {"--topic", "events:1", "--produce-versions", "0:2"},
       [](std::uint16_t port) { return Settings({port}); },
       "the broker does not speak Produce v3 and Metadata v1"},
      {"leader moved", {"--topic", "events:1", "--damage", "error"},
       [](std::uint16_t port) { return Settings({port}); }, ": NOT_LEADER_OR_FOLLOWER"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBroker broker(RecordsPath(("r" + std::to_string(n++)).c_str()), c.args);
    KafkaMessageProducer& producer = Make(c.settings(broker.port()));
    EXPECT_FALSE(producer.SendAll({"a", "b"}));
    EXPECT_GE(bl().Count(c.log), 1u);
    EXPECT_EQ(broker.Records().size(), 0u);
    EXPECT_EQ(producer.GetStatistics().records_failed, 2u);
    EXPECT_EQ(broker.Violations(), "");
  }
}

TEST_F(KafkaProducerTest, BrokenAnswersAreBoundedCloseTheConnectionAndTheNextSendConnectsAgain) {
  struct Case {
    const char* damage;
    const char* log;
  };
  const Case cases[] = {
      {"correlation", "correlation id "},
      {"truncated", "Produce: the broker closed the connection after "},
      {"huge", "refused size 1073741824"},
      {"garbage", "send failed: "},
      {"silent", "Produce: no answer within 500 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.damage);
    FakeBroker broker(RecordsPath(c.damage), {"--topic", "events:1", "--damage", c.damage});
    Settings::KafkaSettings s = Settings({broker.port()});
    s.Timeout = 500;
    KafkaMessageProducer& producer = Make(s);
    logging::testing::ScopedCapture kafka_channel("kafka");
    EXPECT_FALSE(producer.Send("first"));
    EXPECT_EQ(bl().Count("send failed: "), 1u) << c.damage;
    EXPECT_GE(bl().Count(c.log) + kafka_channel->Count(c.log), 1u) << Lines(bl());
    EXPECT_FALSE(producer.Send("second"));
    // Each send met a new connection: nothing later on a broken one lines up.
    EXPECT_EQ(producer.GetStatistics().connects, 2u);
    // Sinks go by name: the old capture leaves before the next comes.
    bl_.reset();
    bl_ = std::make_unique<logging::testing::ScopedCapture>("bl");
  }
}

TEST_F(KafkaProducerTest, RequestsNeedAConnectionAndOneAnswerAtATime) {
  FakeBroker broker(RecordsPath(), {"--topic", "events:1", "--damage", "silent"});
  asyncio::completion_port port(2, 1);
  Kafka::Connection connection(&port, nullptr);
  const std::vector<std::string> values = {"v"};
  const std::string produce = Kafka::ProduceRequest(
      1, "c", "events", 0, Kafka::kAcksAll, 1000,
      Kafka::WriteRecordBatch(Kafka::RecordSet{std::nullopt, values, 0, false}));
  try {
    connection.Request(produce);
    ADD_FAILURE() << "a request without a connection";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Conncetion with kafka broker was not established");
  }
  ASSERT_TRUE(connection.connect("127.0.0.1", broker.port()));
  auto first = connection.Request(produce);
  try {
    connection.Request(produce);
    ADD_FAILURE() << "a second request while the first is unanswered";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "previous responce was not completed");
  }
  // The silent broker still kept the first one.
  ASSERT_TRUE(WaitUntil([&] { return broker.Records().size() == 1; }));
  EXPECT_FALSE(first->is_complete());
  connection.close();
}

TEST_F(KafkaProducerTest, OverTlsTheBrokerChecksTheOvlCertificateOfTheAuthority) {
  const auto root = host_root();
  const std::string authority_pem = (root / "authority.pem").string();
  const std::string broker_pem = (root / "broker.pem").string();
  const std::string broker_key = (root / "broker.key").string();
  {
    kafka::default_certificate_storage storage(L"Project VELTA");
    pc::PCCERT_CONTEXT authority =
        certificates::find_in_store(L"ROOT", pc::CERT_SYSTEM_STORE_LOCAL_MACHINE,
                                    pc::CERT_FIND_SUBJECT_STR_W, L"Project VELTA");
    ASSERT_NE(authority, nullptr);
    tls::testing::WritePem(authority, authority_pem);
    pc::CertFreeCertificateContext(authority);
  }
  ASSERT_TRUE(tls::testing::MakeSelfSignedPem(broker_pem, broker_key));
  const std::string pem = ReadFile(broker_pem);
  pc::PCCERT_CONTEXT broker_certificate =
      certificates::load_certificate(std::vector<std::uint8_t>(pem.begin(), pem.end()));
  ASSERT_NE(broker_certificate, nullptr);
  certificates::add_to_store(broker_certificate, pc::CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
  pc::CertFreeCertificateContext(broker_certificate);

  FakeBroker broker(RecordsPath(), {"--topic", "events:1", "--cert", broker_pem, "--key",
                                    broker_key, "--client-ca", authority_pem});
  Settings::KafkaSettings s = Settings({broker.port()});
  s.UseTls = true;
  KafkaMessageProducer& producer = Make(s);
  const WireMessages wire = producer.Serialize(Starts(4, 2));
  ASSERT_TRUE(producer.SendAll(wire));
  const auto records = broker.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(Text(records[0], "peer_cn"), "ovl");
  EXPECT_EQ(Apps(records), (std::vector<int>{4, 5}));
  EXPECT_EQ(broker.Violations(), "");

  // A settings change makes a successor while the old producer still
  // lives; the old one going must leave the successor's certificate usable
  // for its next connection.
  auto successor = std::make_shared<KafkaMessageProducer>(
      *agent_, std::make_shared<const Settings::KafkaSettings>(s), nullptr, "");
  ASSERT_TRUE(successor->Send("from the successor"));
  producer_.reset();
  broker.Restart();
  ASSERT_TRUE(successor->Send("after a new connection"));
  EXPECT_EQ(broker.Records().size(), 4u);
  EXPECT_EQ(Text(broker.Records()[3], "peer_cn"), "ovl");
  successor.reset();
}

// The broker's own delivery over a real topic queue: what a broker outage
// refuses is stored and goes out first, in order, once it is back.
TEST_F(KafkaProducerTest, ABrokerOutageLosesNothingAndTheStoredRecordsGoFirst) {
  FakeBroker broker(RecordsPath(), {"--topic", "events:1"});
  MessageBroker& delivery = MakeBroker();
  Settings::KafkaSettings s = Settings({broker.port()});
  s.Timeout = 2000;
  auto producer = std::make_shared<KafkaMessageProducer>(
      *agent_, std::make_shared<const Settings::KafkaSettings>(s), nullptr, "");
  std::atomic<bool> cancel{false};

  delivery.ProcessQueue("Kafka", *producer, Starts(1, 2), cancel);
  ASSERT_EQ(Apps(broker.Records()), (std::vector<int>{1, 2}));

  broker.Stop();
  delivery.ProcessQueue("Kafka", *producer, Starts(3, 3), cancel);
  delivery.ProcessQueue("Kafka", *producer, Starts(6, 1), cancel);
  EXPECT_EQ(log().Count("300 Added 3 messages to persistent queue topic=Kafka"), 1u);
  EXPECT_EQ(log().Count("Added 1 messages to persisten"), 1u);

  broker.Restart();
  delivery.ProcessQueue("Kafka", *producer, Starts(7, 2), cancel);
  EXPECT_EQ(Apps(broker.Records()), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_FALSE(delivery.queue().Front("Kafka").has_value());
  EXPECT_EQ(broker.Violations(), "");
  producer.reset();
}

}  // namespace
}  // namespace VELTA::BL::testing

namespace VELTA::BL::testing {
namespace {

// A cluster of three brokers behind one address of the settings: each
// partition's records go to the broker that leads it, and a leader that
// moved is found again through the metadata.
TEST_F(KafkaProducerTest, EachPartitionGoesToItsLeaderAndAMovedLeaderIsFoundAgain) {
  FakeBroker cluster(RecordsPath(), {"--brokers", "3", "--topic", "events:3"});
  ASSERT_NE(cluster.port(2), 0);
  Settings::KafkaSettings s = Settings({cluster.port(0)});
  s.UseMessageKey = false;  // round robin: partitions 0, 1, 2, 0, ...
  KafkaMessageProducer& producer = Make(s);
  for (const char* value : {"p0", "p1", "p2"}) ASSERT_TRUE(producer.Send(value));
  auto records = cluster.Records();
  ASSERT_EQ(records.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(Text(records[i], "partition"), std::to_string(i));
    EXPECT_EQ(Text(records[i], "node"), std::to_string(i));
  }
  // One connection per broker; the first one also read the metadata.
  EXPECT_EQ(producer.GetStatistics().connects, 3u);
  EXPECT_EQ(cluster.Lines("connection").size(), 3u);
  EXPECT_TRUE(cluster.Lines("refused").empty());

  // Partition 1 moves to broker 2: broker 1 refuses it, the metadata read
  // again names its new leader, and the records go there.
  cluster.Command("move events 1 2");
  for (const char* value : {"q0", "q1", "q2"}) ASSERT_TRUE(producer.Send(value));
  records = cluster.Records();
  ASSERT_EQ(records.size(), 6u);
  EXPECT_EQ(Text(records[4], "value"), "q1");
  EXPECT_EQ(Text(records[4], "partition"), "1");
  EXPECT_EQ(Text(records[4], "node"), "2");
  EXPECT_EQ(Text(records[4], "offset"), "1");
  const auto refused = cluster.Lines("refused");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(Text(refused[0], "node"), "1");
  EXPECT_EQ(Text(refused[0], "partition"), "1");
  const KafkaStatistics statistics = producer.GetStatistics();
  EXPECT_EQ(statistics.leader_retries, 1u);
  EXPECT_EQ(statistics.connects, 3u);
  EXPECT_EQ(statistics.records_failed, 0u);
  EXPECT_EQ(bl().Count("300 KafkaMessageProducer: partition 1 of topic events: "
                       "NOT_LEADER_OR_FOLLOWER; the metadata is read again (try 2 of 4)"),
            1u);
  EXPECT_EQ(cluster.Violations(), "");
}

// Metadata that keeps naming a broker that is not the leader, no leader at
// all, or a leader that is down: the tries end, the send fails and the
// topic's queue keeps the records until the cluster names a usable leader.
TEST_F(KafkaProducerTest, ALeaderTheMetadataDoesNotFindFailsTheSendBoundedAndNothingIsLost) {
  struct Case {
    const char* name;
    std::vector<std::string> before;
    std::vector<std::string> after;
    const char* leader;
    const char* log;
    std::uint64_t retries;
  };
  const Case cases[] = {
      {"stale metadata", {"stale", "move events 0 1"}, {"fresh"}, "1",
       "200 KafkaMessageProducer: the broker refused 2 records of topic events partition 0: "
       "NOT_LEADER_OR_FOLLOWER after 3 new reads of the metadata", 3},
      {"no leader", {"unavailable events 0"}, {"move events 0 2"}, "2",
       "200 KafkaMessageProducer: the broker refused 2 records of topic events partition 0: "
       "LEADER_NOT_AVAILABLE after 3 new reads of the metadata", 3},
      // Its cluster takes longer to choose another than a retry would wait.
      {"the leader is down", {"move events 0 2", "down 2"}, {"move events 0 1"}, "1",
       "200 KafkaMessageProducer: send failed: no connection to 127.0.0.1:", 1},
  };
  MessageBroker& delivery = MakeBroker();
  std::atomic<bool> cancel{false};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBroker cluster(RecordsPath(("cluster" + std::to_string(n++)).c_str()),
                       {"--brokers", "3", "--topic", "events:1"});
    Settings::KafkaSettings s = Settings({cluster.port(0)});
    s.Timeout = 5000;
    auto producer = MakeShared(s);
    delivery.ProcessQueue("Kafka", *producer, Starts(1, 1), cancel);
    for (const std::string& line : c.before) cluster.Command(line);
    delivery.ProcessQueue("Kafka", *producer, Starts(2, 2), cancel);
    EXPECT_EQ(bl().Count(c.log), 1u) << Lines(bl());
    EXPECT_EQ(producer->GetStatistics().leader_retries, c.retries);
    EXPECT_EQ(Apps(cluster.Records()), (std::vector<int>{1}));
    EXPECT_EQ(log().Count("300 Added 2 messages to persistent queue topic=Kafka"),
              static_cast<std::size_t>(n));

    for (const std::string& line : c.after) cluster.Command(line);
    delivery.ProcessQueue("Kafka", *producer, Starts(4, 1), cancel);
    const auto records = cluster.Records();
    EXPECT_EQ(Apps(records), (std::vector<int>{1, 2, 3, 4}));
    for (std::size_t i = 1; i < records.size(); ++i)
      EXPECT_EQ(Text(records[i], "node"), c.leader);
    EXPECT_FALSE(delivery.queue().Front("Kafka").has_value());
    EXPECT_EQ(cluster.Violations(), "");
    producer.reset();
    bl_.reset();
    bl_ = std::make_unique<logging::testing::ScopedCapture>("bl");
  }
}

// A broker whose address takes no connection: the connect ends after the
// settings' time-out, the events wait in the topic's queue, and the next
// server of the settings gets them.
TEST_F(KafkaProducerTest, ABrokerThatNeverTakesTheConnectionIsLeftAfterTheTimeoutForTheNext) {
  Blackhole hole;
  ASSERT_TRUE(hole.full()) << "the backlog took every connection";
  FakeBroker broker(RecordsPath(), {"--topic", "events:1"});
  MessageBroker& delivery = MakeBroker();
  std::atomic<bool> cancel{false};
  logging::testing::ScopedCapture kafka_channel("kafka");

  Settings::KafkaSettings only = Settings({hole.port()});
  only.Timeout = 1500;
  auto first = MakeShared(only);
  const auto started = std::chrono::steady_clock::now();
  delivery.ProcessQueue("Kafka", *first, Starts(1, 2), cancel);
  // Without a wait of its own the connect lasts as long as the system
  // retries its SYNs (two minutes and more).
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  EXPECT_EQ(log().Count("Added 2 messages to persisten"), 1u);
  EXPECT_EQ(kafka_channel->Count("200 unable to connect '127.0.0.1', no connection within 1500 ms"),
            1u)
      << Lines(kafka_channel.sink());
  first.reset();

  Settings::KafkaSettings both = Settings({hole.port(), broker.port()});
  both.Timeout = 1500;
  auto second = MakeShared(both);
  delivery.ProcessQueue("Kafka", *second, Starts(3, 1), cancel);
  EXPECT_EQ(Apps(broker.Records()), (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(delivery.queue().Front("Kafka").has_value());
  EXPECT_EQ(kafka_channel->Count("no connection within 1500 ms"), 2u);
  EXPECT_EQ(broker.Violations(), "");
  second.reset();
}

// "UseClientCertificate": the certificate of the settings' subject in the
// machine's personal store is the one presented; the broker trusts that one
// alone, so the default "ovl" certificate is refused, and a subject the
// store does not hold connects nothing at all.
TEST_F(KafkaProducerTest, TheCertificateOfTheSettingsSubjectIsPresentedAndWithoutItNothingConnects) {
  const certificates::certificate_ptr mine = certificates::find_or_create_client_certificate(
      L"velta kafka client", [](int, const std::string&) {});
  ASSERT_TRUE(mine);
  tls::testing::WritePem(mine.get(), Peer("client.pem"));
  ASSERT_NO_FATAL_FAILURE(MakeBrokerCertificate());
  FakeBroker broker(RecordsPath(), {"--topic", "events:1", "--cert", Peer("broker.pem"), "--key",
                                    Peer("broker.key"), "--client-ca", Peer("client.pem")});
  struct Case {
    const char* name;
    bool use_client_certificate;
    const wchar_t* subject;
    bool sent;
    const char* log;
  };
  const Case cases[] = {
      {"its name", true, L"velta kafka client", true, nullptr},
      {"its X.500 form", true, L"CN=velta kafka client", true, nullptr},
      {"the default certificate", false, L"velta kafka client", false,
       "TLS connection with broker has been refused"},
      {"a subject the store does not hold", true, L"nobody of this store", false,
       "200 KafkaMessageProducer: the client certificate of the settings cannot be used: no "
       "certificate of subject 'nobody of this store' in the local machine's store MY; no broker "
       "is connected without it"},
      {"no subject", true, L"", false,
       "the client certificate of the settings cannot be used: no subject is set"},
  };
  std::size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logging::testing::ScopedCapture kafka_channel("kafka");
    Settings::KafkaSettings s = Settings({broker.port()});
    s.UseTls = true;
    s.UseClientCertificate = c.use_client_certificate;
    s.ClientCertificateSubject = c.subject;
    s.Timeout = 5000;
    const std::size_t connections = broker.Lines("connection").size();
    KafkaMessageProducer& producer = Make(s);
    EXPECT_EQ(producer.Send(c.name), c.sent);
    if (c.sent) {
      const auto records = broker.Records();
      ASSERT_EQ(records.size(), ++sent);
      EXPECT_EQ(Text(records.back(), "peer_cn"), "velta kafka client");
      EXPECT_EQ(Text(records.back(), "value"), c.name);
    } else {
      EXPECT_EQ(broker.Records().size(), sent);
      EXPECT_EQ(broker.Lines("connection").size(), connections);
      EXPECT_GE(bl().Count(c.log) + kafka_channel->Count(c.log), 1u)
          << Lines(bl()) << Lines(kafka_channel.sink());
    }
    if (!c.use_client_certificate || c.sent) continue;
    // Not even a TCP connection is made without the certificate.
    EXPECT_EQ(kafka_channel->Count("unable to connect"), 0u);
    EXPECT_EQ(producer.GetStatistics().connects, 0u);
  }
  producer_.reset();
  EXPECT_EQ(broker.Violations(), "");
}

}  // namespace
}  // namespace VELTA::BL::testing
