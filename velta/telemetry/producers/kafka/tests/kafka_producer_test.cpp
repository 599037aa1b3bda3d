// The Kafka producer against the fake broker of peers/kafka_broker on
// loopback: what the broker accepts and records, its refusals and broken
// answers, TLS with the "ovl" certificate, and the broker's delivery through
// a broker outage with the topic's persistent queue.
#include <gtest/gtest.h>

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

// The fake broker as a child process; a restart on the same port and records
// file goes on with the records it kept.
class FakeBroker {
 public:
  FakeBroker(std::string records, std::vector<std::string> extra, int port = 0)
      : records_(std::move(records)), extra_(std::move(extra)) {
    Start(port);
  }
  void Start(int port) {
    std::vector<std::string> argv = {"/usr/bin/python3", KAFKA_BROKER, "--records", records_,
                                     "--port", std::to_string(port)};
    argv.insert(argv.end(), extra_.begin(), extra_.end());
    child_ = std::make_unique<platform::testing::ChildProcess>(argv);
    if (auto line = child_->ReadLine(std::chrono::seconds(20))) port_ = std::stoi(*line);
  }
  void Stop() { child_.reset(); }
  void Restart() {
    Stop();
    Start(port_);
  }
  std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }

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
  int port_ = 0;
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
