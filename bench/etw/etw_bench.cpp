// ETW delivery across processes: events per second from one and from four
// writing processes into one consumer process (100-byte payloads), with the
// events lost, beside a plain Unix datagram socket pair carrying the same
// bytes in the same batches (the physical limit here); and the writer's cost
// of EventWrite with no session, with a listening consumer, and with a
// consumer that stopped reading.
//
// The bench runs itself as the other processes: etw_bench --etw-role ROLE ...
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/etw_bench_support.h"
#include "platform/base/host_root.h"
#include "platform/etw/etw.h"
#include "platform/etw/stats.h"
#include "platform/etw/test_control.h"

namespace {

constexpr GUID kProvider{
    0x7a6b5c4d, 0x3333, 0x4444, {0x85, 0x55, 0x66, 0x66, 0x77, 0x77, 0x88, 0x88}};
constexpr wchar_t kSession[] = L"Velta Bench Session";
constexpr std::size_t kPayload = 100;
constexpr long kEventsPerWriter = 500000;

using bench::ConsumerProcess;
using bench::PropertiesBlock;
using bench::SelfPath;
using bench::Spawn;

void SetUpRoot() {
  bench::SetUpRoot("velta-etw-bench-");
}

struct Session {
  Session() {
    SetUpRoot();
    PropertiesBlock stop, start;
    ControlTraceW(0, kSession, &stop.props, EVENT_TRACE_CONTROL_STOP);
    StartTraceW(&handle, kSession, &start.props);
    EnableTraceEx2(handle, &kProvider, EVENT_CONTROL_CODE_ENABLE_PROVIDER, 5, 0, 0, 0, nullptr);
  }
  ~Session() {
    PropertiesBlock block;
    ControlTraceW(handle, nullptr, &block.props, EVENT_TRACE_CONTROL_STOP);
  }
  std::uint64_t Lost() { return platform::etw::test::SessionCounters(kSession).events_lost; }
  TRACEHANDLE handle = 0;
};

std::atomic<long> g_received{0};
void CountEvent(EVENT_RECORD*) {
  g_received.fetch_add(1, std::memory_order_relaxed);
}

int RunConsumer(long expected) {
  return bench::RunCountingConsumer(kSession, expected, CountEvent, g_received);
}

int RunWriter(long events) {
  REGHANDLE reg = 0;
  if (EventRegister(&kProvider, nullptr, nullptr, &reg) != ERROR_SUCCESS) return 1;
  std::vector<std::uint8_t> payload(kPayload, 0x42);
  EVENT_DESCRIPTOR d;
  d.Level = 4;
  EVENT_DATA_DESCRIPTOR data;
  EventDataDescCreate(&data, payload.data(), kPayload);
  for (long i = 0; i < events; ++i) EventWrite(reg, &d, 1, &data);
  EventUnregister(reg);  // sends what is left
  return 0;
}

void BM_EtwEventsPerSecond(benchmark::State& state) {
  const int writers = static_cast<int>(state.range(0));
  const long expected = kEventsPerWriter * writers;
  std::uint64_t lost = 0;
  long received = 0;
  double seconds = 0;
  for (auto _ : state) {
    Session session;
    ConsumerProcess consumer({"--etw-role", "consumer", std::to_string(expected)});
    const auto start = std::chrono::steady_clock::now();
    std::vector<pid_t> pids;
    for (int w = 0; w < writers; ++w) {
      pids.push_back(Spawn({SelfPath(), "--etw-role", "writer", std::to_string(kEventsPerWriter)}));
    }
    for (pid_t p : pids) ::waitpid(p, nullptr, 0);
    received = consumer.ReadCount();
    const auto end = std::chrono::steady_clock::now();
    seconds = std::chrono::duration<double>(end - start).count();
    state.SetIterationTime(seconds);
    lost = session.Lost();
  }
  bench::ReportDelivery(state, expected, received, lost, seconds);
}
BENCHMARK(BM_EtwEventsPerSecond)
    ->Arg(1)
    ->Arg(4)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// The same bytes in the same 64 KiB batches over a plain datagram socket,
// blocking, so nothing is lost: what the machine can carry.
void BM_SocketPairBaseline(benchmark::State& state) {
  const int writers = static_cast<int>(state.range(0));
  constexpr std::size_t kRecord = 100 + kPayload;
  constexpr std::size_t kPerBatch = 65536 / kRecord;
  const long batches_per_writer = (kEventsPerWriter + kPerBatch - 1) / kPerBatch;
  long received_events = 0;
  double seconds = 0;
  for (auto _ : state) {
    int sv[2];
    ::socketpair(AF_UNIX, SOCK_DGRAM, 0, sv);
    int size = 4 << 20;
    ::setsockopt(sv[0], SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size));
    const auto start = std::chrono::steady_clock::now();
    std::vector<pid_t> pids;
    for (int w = 0; w < writers; ++w) {
      pid_t pid = ::fork();
      if (pid == 0) {
        std::vector<std::uint8_t> batch(kPerBatch * kRecord, 0x42);
        for (long b = 0; b < batches_per_writer; ++b) {
          if (::send(sv[1], batch.data(), batch.size(), 0) < 0) ::_exit(1);
        }
        ::_exit(0);
      }
      pids.push_back(pid);
    }
    std::vector<std::uint8_t> buffer(65536);
    received_events = 0;
    for (long b = 0; b < batches_per_writer * writers; ++b) {
      ssize_t n = ::recv(sv[0], buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      received_events += static_cast<long>(n / kRecord);
    }
    const auto end = std::chrono::steady_clock::now();
    for (pid_t p : pids) ::waitpid(p, nullptr, 0);
    ::close(sv[0]);
    ::close(sv[1]);
    seconds = std::chrono::duration<double>(end - start).count();
    state.SetIterationTime(seconds);
  }
  state.counters["events_per_s"] = static_cast<double>(received_events) / seconds;
  state.counters["delivered_per_s"] = static_cast<double>(received_events) / seconds;
  state.counters["lost"] = 0;
}
BENCHMARK(BM_SocketPairBaseline)
    ->Arg(1)
    ->Arg(4)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

struct WriterFixture {
  WriterFixture() {
    SetUpRoot();
    EventRegister(&kProvider, nullptr, nullptr, &reg);
    EventDataDescCreate(&data, payload.data(), kPayload);
    d.Level = 4;
  }
  ~WriterFixture() { EventUnregister(reg); }
  REGHANDLE reg = 0;
  std::vector<std::uint8_t> payload = std::vector<std::uint8_t>(kPayload, 0x42);
  EVENT_DESCRIPTOR d;
  EVENT_DATA_DESCRIPTOR data;
};

void BM_EventWrite_NoSession(benchmark::State& state) {
  SetUpRoot();
  WriterFixture w;
  for (auto _ : state) benchmark::DoNotOptimize(EventWrite(w.reg, &w.d, 1, &w.data));
}
BENCHMARK(BM_EventWrite_NoSession);

void BM_EventWrite_Listening(benchmark::State& state) {
  Session session;
  ConsumerProcess consumer({"--etw-role", "consumer", std::to_string(1L << 40)});
  WriterFixture w;
  std::uint64_t failed = 0;
  for (auto _ : state) failed += EventWrite(w.reg, &w.d, 1, &w.data) != ERROR_SUCCESS;
  state.counters["lost"] = static_cast<double>(session.Lost());
  state.counters["backlog_full"] = static_cast<double>(failed);
}
BENCHMARK(BM_EventWrite_Listening);

void BM_EventWrite_StalledConsumer(benchmark::State& state) {
  Session session;
  ConsumerProcess consumer({"--etw-role", "consumer", std::to_string(1L << 40)});
  ::kill(consumer.pid, SIGSTOP);
  WriterFixture w;
  std::uint64_t failed = 0;
  for (auto _ : state) failed += EventWrite(w.reg, &w.d, 1, &w.data) != ERROR_SUCCESS;
  state.counters["lost"] = static_cast<double>(session.Lost());
  state.counters["backlog_full"] = static_cast<double>(failed);
}
BENCHMARK(BM_EventWrite_StalledConsumer);

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "--etw-role") == 0) {
    const long n = std::strtol(argv[3], nullptr, 10);
    if (std::strcmp(argv[2], "consumer") == 0) return RunConsumer(n);
    if (std::strcmp(argv[2], "writer") == 0) return RunWriter(n);
    return 2;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  if (const char* root = std::getenv("VELTA_HOST_ROOT")) std::filesystem::remove_all(root, ec);
  return 0;
}
