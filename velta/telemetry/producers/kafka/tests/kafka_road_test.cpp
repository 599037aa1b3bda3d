// The road of a process start from the simulated machine to a Kafka broker,
// with the real programs of build/<preset>/bin: a host root prepared by
// hostctl, the sensor driver in tavsen-host, the service in the foreground
// with the "Kafka" topic configured over the control interface, and the fake
// broker of peers/kafka_broker checking every request. A process started
// through the kernel host arrives as one record of the settings' topic; the
// processes started while the broker is down wait in the topic's persistent
// queue and arrive once each, in start order, when it is back.
#include <gtest/gtest.h>

#include <sys/wait.h>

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

  void StartBroker(int port) {
    broker_.reset();
    broker_ = std::make_unique<platform::testing::ChildProcess>(std::vector<std::string>{
        "/usr/bin/python3", KAFKA_BROKER, "--records", (peer_ / "kafka.jsonl").string(), "--port",
        std::to_string(port), "--topic", "velta-events:2"});
    const auto line = broker_->ReadLine(std::chrono::seconds(30));
    ASSERT_TRUE(line.has_value());
    broker_port_ = std::stoi(*line);
  }

  // Section 4: the "Kafka" topic to the fake broker, batches every second.
  void ConfigureKafka() {
    ChangeSection<VELTA::Settings::MessageBrokerSettings>(4, [&](auto& broker) {
      VELTA::Settings::KafkaSettings kafka = broker.Kafka.Get();
      auto address = std::make_shared<VELTA::Settings::ServerAddress>();
      address->Address = L"127.0.0.1";
      address->Port = static_cast<std::uint32_t>(broker_port_);
      kafka.Servers.clear();
      kafka.Servers.push_back(address);
      kafka.Topic = kTopic;
      kafka.Timeout = 10000;
      broker.Kafka = VELTA::Settings::LockableValue<VELTA::Settings::KafkaSettings>(kafka);
      broker.EnableKafka = VELTA::Settings::LockableValue<bool>(true);
      broker.SendPacketPeriod = VELTA::Settings::LockableValue<std::uint32_t>(1);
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
  ASSERT_NO_FATAL_FAILURE(ConfigureKafka());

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
  // queue. Every store says " to persisten..." with the topic: a refused
  // batch ("Added N messages to persistent queue"), a batch behind stored
  // ones ("... to persisten queue") and the spill of events that waited
  // while a delivery hung on the broker ("Spill: N event(s) as M message(s)
  // to persistent queue", or "... of a batch in delivery ...").
  broker_.reset();
  std::vector<long long> pids;
  for (int i = 0; i < 3; ++i) pids.push_back(StartProcess("road.exe --meanwhile" + std::to_string(i)));
  ASSERT_TRUE(platform::testing::WaitUntil(
      [&] {
        const std::string trace = Trace();
        return Count(trace, " to persistent queue topic=Kafka") +
                   Count(trace, " to persisten queue topic=Kafka") >
               0;
      },
      std::chrono::seconds(120)))
      << TraceTail();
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

}  // namespace
