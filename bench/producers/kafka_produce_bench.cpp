// The Kafka producer's send of a batch of 1,024 mixed events (the central
// server's document of each, one record each) to the fake broker of
// peers/kafka_broker on loopback, beside a raw socket that writes the same
// request bytes and reads the same answers. The broker runs unchecked: it
// reads each request whole and answers it, so both sides pay it alike.
// Our send builds the record batches (CRC-32C), writes them through the
// agent's socket and waits for each answer on the completion port. Wall time;
// the ratio (raw / ours) follows.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/peer_ratio.h"
#include "platform/base/host_root.h"
#include "platform/base/testing/child_process.h"
#include "platform/net/winsock.h"
#include "velta/agent.h"
#include "velta/orsa/image_reports.h"
#include "velta/orsa/serializer.h"
#include "velta/orsa/testing/fuzz_events.h"
#include "velta/orsa/testing/memory_image_store.h"
#include "velta/telemetry/producers/kafka/kafka_message_producer.h"

namespace {

namespace net = platform::net;
namespace Kafka = VELTA::BL::Kafka;
// Both benchmarks share one Setup, built on first use: it starts the broker as a child process,
// makes the documents, creates the producer and cuts the same documents into ready request frames.
// The producer side then hands the whole batch to SendAll in each pass, encoding included, while
// the raw side only writes the finished frames and reads an answer after each. Both report the
// same item and byte totals, so their rates compare directly. main pairs the two results by
// benchmark name.
constexpr std::size_t kEvents = 1024;
constexpr char kTopic[] = "events";

// Mixed events from a fixed stream of bytes, as documents; 1,024 of them.
VELTA::WireMessages MakeDocuments() {
  // The fixed seed yields the same bytes, and so the same events, on every run.
  std::mt19937 random(20261228);
  auto reports = std::make_shared<VELTA::Messages::OrsaServer::ImageReports>(
      std::make_shared<VELTA::Messages::OrsaServer::testing::MemoryImageStore>());
  VELTA::WireMessages wire;
  // One buffer may yield too few events or more than are needed, so new buffers are drawn until
  // the batch is full, and the size is tested again before each push.
  while (wire.size() < kEvents) {
    std::vector<std::uint8_t> bytes(4096);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    VELTA::Messages::OrsaServer::HostFacts host;
    host.hostName = L"host.example.com";
    host.localIpv4 = [] { return std::wstring(L"10.0.0.9"); };
    VELTA::Messages::OrsaServer::Serializer serializer(reports, host);
    for (const auto& event :
         VELTA::Messages::OrsaServer::testing::EventsFromBytes(bytes.data(), bytes.size())) {
      // A batch of one event, so that one document becomes one record.
      std::string document = serializer.SerializeBatch({event});
      if (!document.empty() && wire.size() < kEvents) wire.push_back(std::move(document));
    }
  }
  return wire;
}

struct Setup {
  Setup() {
    // An array and not a pointer to the literal, because mkdtemp writes the chosen name over the
    // X's.
    char folder[] = "/tmp/kafka-bench-XXXXXX";
    if (!mkdtemp(folder)) std::abort();
    root = folder;
    platform::SetHostRoot(root);
    net::WSADATA data{};
    net::WSAStartup(0x0202, &data);
    broker = std::make_unique<platform::testing::ChildProcess>(std::vector<std::string>{
        "/usr/bin/python3", KAFKA_BROKER, "--records", (root / "records.jsonl").string(),
        "--topic", std::string(kTopic) + ":1", "--unchecked"});
    // The broker prints its port as its first line, so reading that line also waits until it has
    // started. No line within 30 seconds ends the run.
    const auto line = broker->ReadLine(std::chrono::seconds(30));
    if (!line) std::abort();
    port = static_cast<std::uint16_t>(std::stoi(*line));
    wire = MakeDocuments();
    // Document bytes only: keys, record headers and request framing are left out of the reported
    // throughput.
    for (const auto& w : wire) bytes += w.size();

    VELTA::Settings::KafkaSettings settings;
    auto server = std::make_shared<VELTA::Settings::ServerAddress>();
    server->Address = L"127.0.0.1";
    server->Port = port;
    settings.Servers.push_back(server);
    settings.Topic = L"events";
    settings.UseMessageKey = true;
    settings.MessageKey = "bench-host";
    agent = std::make_unique<VELTA::BL::SystemMonitorAgent>();
    // The producer is given a reference to the agent, so the agent is made first and the
    // destructor drops the producer before it.
    producer = std::make_unique<VELTA::BL::KafkaMessageProducer>(
        *agent, std::make_shared<const VELTA::Settings::KafkaSettings>(settings), nullptr, "bench");

    // The raw side: the requests the producer writes for the batch, cut as
    // it cuts them.
    std::size_t first = 0;
    // Each request takes the next number, so no two frames carry the same id.
    std::int32_t id = 1000;
    while (first < wire.size()) {
      std::size_t last = first;
      std::size_t size = 0;
      // Takes the first document whatever its size, so a document above the limit travels alone
      // and the outer loop still moves on. The 10 equals the length of the key bench-host: a
      // document of 500 bytes counts as 534.
      do {
        size += wire[last].size() + 10 + 24;
        ++last;
      } while (last < wire.size() && size + wire[last].size() + 10 + 24 <=
                                         VELTA::BL::KafkaMessageProducer::kMaxRequestRecords);
      Kafka::RecordSet records;
      records.key = "bench-host";
      // A view into wire, not a copy; the batch is encoded below while wire is unchanged.
      records.values = std::span<const std::string>(wire.data() + first, last - first);
      records.timestamp_ms = 1766900000000;
      // With acks from all replicas requested, the broker answers each request, which RawExchange
      // relies on when it waits for a reply.
      frames.push_back(Kafka::ProduceRequest(id++, "bench", kTopic, 0, Kafka::kAcksAll, 100000,
                                             Kafka::WriteRecordBatch(records)));
      first = last;
    }
    raw = net::socket(net::AF_INET_WS, net::SOCK_STREAM_WS, net::IPPROTO_TCP_WS);
    net::SOCKADDR_IN to{};
    to.sin_family = net::AF_INET_WS;
    // Swaps the two bytes into network order: port 9092 is 0x2384 and becomes 0x8423, the cast
    // dropping the bits above 16.
    to.sin_port = static_cast<USHORT>((port >> 8) | (port << 8));
    to.sin_addr.S_addr = 0x0100007F;  // 127.0.0.1 in network order
    if (net::connect(raw, reinterpret_cast<net::SOCKADDR*>(&to), sizeof to) != 0) std::abort();
  }
  // The clients go before the broker they are connected to, and the folder goes last because the
  // broker was given a record file inside it. The error code overload keeps remove_all from
  // throwing out of a destructor.
  ~Setup() {
    net::closesocket(raw);
    producer.reset();
    agent.reset();
    broker.reset();
    platform::SetHostRoot(std::nullopt);
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }

  // Sends one frame and reads its whole answer. False means that the connection closed or failed
  // part way, after which the stream is no longer at a frame boundary.
  bool RawExchange(const std::string& frame) {
    std::size_t sent = 0;
    while (sent < frame.size()) {
      // A stream socket may accept only part of the data, so the loop goes on from what was taken.
      const int n = net::send(raw, frame.data() + sent, static_cast<int>(frame.size() - sent), 0);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    auto take = [&](char* into, std::size_t size) {
      std::size_t got = 0;
      while (got < size) {
        // One answer can arrive in several pieces; zero means the peer has closed.
        const int n = net::recv(raw, into + got, static_cast<int>(size - got), 0);
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
      }
      return true;
    };
    unsigned char head[4];
    if (!take(reinterpret_cast<char*>(head), 4)) return false;
    // The length prefix is big-endian: 00 00 01 2C gives 300 bytes to follow. Unsigned bytes keep
    // values from 0x80 up from turning negative.
    const std::size_t size = (std::size_t{head[0]} << 24) | (std::size_t{head[1]} << 16) |
                             (std::size_t{head[2]} << 8) | head[3];
    // The string is a member so that its capacity is reused from one answer to the next.
    answer.resize(size);
    return take(answer.data(), size);
  }

  std::filesystem::path root;
  std::unique_ptr<platform::testing::ChildProcess> broker;
  std::uint16_t port = 0;
  VELTA::WireMessages wire;
  std::size_t bytes = 0;
  std::unique_ptr<VELTA::BL::SystemMonitorAgent> agent;
  std::unique_ptr<VELTA::BL::KafkaMessageProducer> producer;
  std::vector<std::string> frames;
  net::SOCKET raw = net::INVALID_SOCKET;
  std::string answer;
};

Setup& Shared() {
  // Built on the first call, which both benchmarks make ahead of their timed loops.
  static Setup setup;
  return setup;
}

void BM_KafkaProduce1024(benchmark::State& state) {
  Setup& setup = Shared();
  for (auto _ : state) {
    if (!setup.producer->SendAll(setup.wire)) {
      state.SkipWithError("the producer's send failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kEvents));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(setup.bytes));
  // Counted from the raw side's frames, not from what SendAll wrote.
  state.counters["requests"] = static_cast<double>(setup.frames.size());
}
BENCHMARK(BM_KafkaProduce1024)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RawSocketWrite1024(benchmark::State& state) {
  Setup& setup = Shared();
  for (auto _ : state) {
    for (const std::string& frame : setup.frames) {
      if (!setup.RawExchange(frame)) {
        state.SkipWithError("the raw exchange failed");
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kEvents));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(setup.bytes));
}
BENCHMARK(BM_RawSocketWrite1024)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  velta_bench::PeerRatioReporter reporter(false, "a raw socket write of the same bytes");
  // UseRealTime adds /real_time to the reported names, so the suffix must be given here too.
  reporter.Compare("BM_KafkaProduce1024/real_time", "BM_RawSocketWrite1024/real_time");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
