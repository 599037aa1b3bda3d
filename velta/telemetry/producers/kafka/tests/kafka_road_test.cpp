// The road of a process start from the simulated machine to a Kafka broker,
// with the real programs of build/<preset>/bin: a host root prepared by
// hostctl, the sensor driver in tavsen-host, the service in the foreground
// with the "Kafka" topic configured over the control interface, and the fake
// broker of peers/kafka_broker checking every request. A process started
// through the kernel host arrives as one record of the settings' topic; the
// processes started while the broker is down wait in the topic's persistent
// queue and arrive once each, in start order, when it is back. Over TLS the
// broker checks the service's "ovl" client certificate against the
// authority the service issues it with.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include "platform/crypto/cert_store.h"
#include "tool/certificates/certificates.h"
#include "tool/kafka/default_certificate_storage.h"
#include "tool/tls/testing/openssl_peer.h"
#include "velta/orsa/tests/road_fixture.h"

namespace {

using namespace velta::road_testing;

constexpr wchar_t kTopic[] = L"velta-events";

class KafkaRoadTest : public CentralServerRoadTest {
 protected:
  void TearDown() override {
    broker_.reset();
    CentralServerRoadTest::TearDown();
  }

  void StartBroker(int port, const std::vector<std::string>& extra = {}) {
    broker_.reset();
    std::vector<std::string> argv = {"/usr/bin/python3", KAFKA_BROKER,     "--records",
                                     (peer_ / "kafka.jsonl").string(), "--port",
                                     std::to_string(port), "--topic",  "velta-events:2"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    broker_ = std::make_unique<platform::testing::ChildProcess>(argv);
    const auto line = broker_->ReadLine(std::chrono::seconds(30));
    ASSERT_TRUE(line.has_value());
    broker_port_ = std::stoi(*line);
  }

  // The broker's certificate (the fixture's "server" one for 127.0.0.1)
  // trusted in the machine's ROOT store, and the authority of the "ovl"
  // certificate made before the service needs it, so that the broker can
  // check the client against it: the arguments of a TLS broker.
  std::vector<std::string> PrepareTls() {
    namespace pc = platform::crypto;
    const std::string pem = ReadAll(peer_ / "server.pem");
    pc::PCCERT_CONTEXT server =
        certificates::load_certificate(std::vector<std::uint8_t>(pem.begin(), pem.end()));
    EXPECT_NE(server, nullptr);
    if (server == nullptr) return {};
    certificates::add_to_store(server, pc::CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
    pc::CertFreeCertificateContext(server);
    {
      kafka::default_certificate_storage storage(L"Project VELTA");
    }
    pc::PCCERT_CONTEXT authority =
        certificates::find_in_store(L"ROOT", pc::CERT_SYSTEM_STORE_LOCAL_MACHINE,
                                    pc::CERT_FIND_SUBJECT_STR_W, L"Project VELTA");
    EXPECT_NE(authority, nullptr);
    if (authority == nullptr) return {};
    tls::testing::WritePem(authority, (peer_ / "authority.pem").string());
    pc::CertFreeCertificateContext(authority);
    return {"--cert",      (peer_ / "server.pem").string(), "--key", (peer_ / "server.key").string(),
            "--client-ca", (peer_ / "authority.pem").string()};
  }

  // Section 4: the "Kafka" topic to the fake broker, batches every `period`
  // seconds (the spill writes events that wait beyond half a second to the
  // topic's queue: with batches rarer than that, most events take that road,
  // as with the default of 30 s).
  void ConfigureKafka(bool tls = false, std::uint32_t period = 1) {
    ChangeSection<VELTA::Settings::MessageBrokerSettings>(4, [&](auto& broker) {
      VELTA::Settings::KafkaSettings kafka = broker.Kafka.Get();
      auto address = std::make_shared<VELTA::Settings::ServerAddress>();
      address->Address = L"127.0.0.1";
      address->Port = static_cast<std::uint32_t>(broker_port_);
      kafka.Servers.clear();
      kafka.Servers.push_back(address);
      kafka.Topic = kTopic;
      kafka.Timeout = 10000;
      kafka.UseTls = tls;
      broker.Kafka = VELTA::Settings::LockableValue<VELTA::Settings::KafkaSettings>(kafka);
      broker.EnableKafka = VELTA::Settings::LockableValue<bool>(true);
      broker.SendPacketPeriod = VELTA::Settings::LockableValue<std::uint32_t>(period);
    });
    ASSERT_TRUE(platform::testing::WaitUntil(
        [&] {
          const std::string trace = Trace();
          const std::size_t created = trace.find("KafkaMessageProducer was created");
          return created != std::string::npos &&
                 trace.find("CreateProcessNotification started", created) != std::string::npos;
        },
        std::chrono::seconds(120)))
        << TraceTail();
  }

  // The records of the broker's file, each with its value read as JSON.
  struct Record {
    JsonNode line;
    JsonNode value;
  };
  std::vector<Record> KafkaRecords() const {
    std::vector<Record> out;
    std::istringstream in(ReadAll(peer_ / "kafka.jsonl"));
    for (std::string text; std::getline(in, text);) {
      Record r;
      if (VELTA::Messages::OrsaServer::ReadJson(platform::Utf8ToWide(text), r.line, 8) !=
          VELTA::Messages::OrsaServer::JsonReadResult::kRead)
        continue;
      if (Text(MemberOf(r.line, "kind")) != "record") continue;
      VELTA::Messages::OrsaServer::ReadJson(platform::Utf8ToWide(Text(MemberOf(r.line, "value"))),
                                            r.value, 64);
      out.push_back(std::move(r));
    }
    return out;
  }
  std::string Violations() const {
    std::string all;
    std::istringstream in(ReadAll(peer_ / "kafka.jsonl"));
    for (std::string text; std::getline(in, text);)
      if (text.find("\"kind\": \"violation\"") != std::string::npos) all += text + "\n";
    return all;
  }
  // The places (record indexes) of the process events of this pid.
  static std::vector<std::size_t> Places(const std::vector<Record>& records, long long pid) {
    std::vector<std::size_t> places;
    for (std::size_t i = 0; i < records.size(); ++i) {
      const JsonNode* events = MemberOf(records[i].value, "events");
      if (events == nullptr) continue;
      for (const JsonNode& event : events->items)
        if (Number(MemberOf(event, "messageType")) == 3 &&
            Number(MemberOf(event, "systemProcessId")) == pid)
          places.push_back(i);
    }
    return places;
  }
  bool Arrived(const std::vector<long long>& pids) const {
    const auto records = KafkaRecords();
    for (long long pid : pids)
      if (Places(records, pid).empty()) return false;
    return true;
  }

  std::unique_ptr<platform::testing::ChildProcess> broker_;
  int broker_port_ = 0;
};

TEST_F(KafkaRoadTest, StartedProcessesArriveAsRecordsOfTheTopicAndAnOutageLosesNone) {
  ASSERT_NO_FATAL_FAILURE(StartBroker(0));
  ASSERT_NO_FATAL_FAILURE(StartService());
  ASSERT_NO_FATAL_FAILURE(ConfigureTrace());
  ASSERT_NO_FATAL_FAILURE(ConfigureKafka(false, 5));

  const long long first = StartProcess("road.exe --kafka-first");
  ASSERT_GT(first, 0);
  ASSERT_TRUE(platform::testing::WaitUntil([&] { return Arrived({first}); },
                                           std::chrono::seconds(120)))
      << TraceTail();
  auto records = KafkaRecords();
  const auto places = Places(records, first);
  ASSERT_EQ(places.size(), 1u);
  const Record& record = records[places[0]];
  EXPECT_EQ(Text(MemberOf(record.line, "topic")), "velta-events");
  const JsonNode* events = MemberOf(record.value, "events");
  ASSERT_NE(events, nullptr);
  bool command_line = false;
  for (const JsonNode& event : events->items)
    command_line = command_line || Text(MemberOf(event, "commandLine")) == "road.exe --kafka-first";
  EXPECT_TRUE(command_line) << Text(MemberOf(record.line, "value"));
  EXPECT_EQ(Violations(), "");

  // The broker goes away: the starts meanwhile are stored in the topic's
  // queue, by a failed delivery or by the broker's spill of the events that
  // waited (which writes no "Added" line): the marker's batch has ended.
  broker_.reset();
  const std::vector<long long> pids = StartProcesses(3, "meanwhile");
  for (long long pid : pids) ASSERT_GT(pid, 0);
  ASSERT_NO_FATAL_FAILURE(WaitForQueued("Kafka"));
  ASSERT_NO_FATAL_FAILURE(StartBroker(broker_port_));
  ASSERT_TRUE(platform::testing::WaitUntil([&] { return Arrived(pids); },
                                           std::chrono::seconds(120)))
      << TraceTail();
  records = KafkaRecords();
  std::vector<std::size_t> order;
  for (long long pid : pids) {
    const auto at = Places(records, pid);
    ASSERT_EQ(at.size(), 1u) << "process " << pid;
    order.push_back(at[0]);
  }
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << ::testing::PrintToString(order);
  EXPECT_EQ(Places(records, first).size(), 1u);
  EXPECT_EQ(Violations(), "");
  const int stopped = service_->Stop();
  EXPECT_TRUE(WIFEXITED(stopped) && WEXITSTATUS(stopped) == 0) << TraceTail();
}

TEST_F(KafkaRoadTest, OverTlsTheBrokerRecordsTheStartsFromTheOvlCertificate) {
  const std::vector<std::string> tls = PrepareTls();
  ASSERT_FALSE(tls.empty());
  ASSERT_NO_FATAL_FAILURE(StartBroker(0, tls));
  ASSERT_NO_FATAL_FAILURE(StartService());
  ASSERT_NO_FATAL_FAILURE(ConfigureTrace());
  ASSERT_NO_FATAL_FAILURE(ConfigureKafka(true));

  std::vector<long long> pids;
  for (int i = 0; i < 2; ++i) pids.push_back(StartProcess("road.exe --kafka-tls" + std::to_string(i)));
  for (long long pid : pids) ASSERT_GT(pid, 0);
  ASSERT_TRUE(platform::testing::WaitUntil([&] { return Arrived(pids); },
                                           std::chrono::seconds(120)))
      << TraceTail();
  const auto records = KafkaRecords();
  for (long long pid : pids) {
    const auto places = Places(records, pid);
    ASSERT_EQ(places.size(), 1u) << "process " << pid;
    const Record& record = records[places[0]];
    EXPECT_EQ(Text(MemberOf(record.line, "topic")), "velta-events");
    EXPECT_EQ(Text(MemberOf(record.line, "peer_cn")), "ovl");
  }
  EXPECT_EQ(Violations(), "");
  const int stopped = service_->Stop();
  EXPECT_TRUE(WIFEXITED(stopped) && WEXITSTATUS(stopped) == 0) << TraceTail();
}

}  // namespace
