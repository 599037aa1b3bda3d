// ETW delivery across processes: events per second from one and from four
// writing processes into one consumer process (100-byte payloads), with the
// events lost, beside a plain Unix datagram socket pair carrying the same
// bytes in the same batches (the physical limit here); and the writer's cost
// of EventWrite with no session, with a listening consumer, and with a
// consumer that stopped reading.
//
// The delivery runs report the median of three runs and print, after all
// runs, each delivered rate as a share of the socket pair's with as many
// writers ("ratio ..."). A paced run offers a fixed rate below what the
// consumer takes and reports what was lost (none is the goal).
//
// The bench runs itself as the other processes: etw_bench --etw-role ROLE ...
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/etw_bench_support.h"
#include "platform/base/testing/process_host_root.h"
#include "platform/etw/etw.h"
#include "platform/etw/stats.h"
#include "platform/etw/test_control.h"

namespace {

constexpr GUID kProvider{
    0x7a6b5c4d, 0x3333, 0x4444, {0x85, 0x55, 0x66, 0x66, 0x77, 0x77, 0x88, 0x88}};
constexpr wchar_t kSession[] = L"Velta Bench Session";
constexpr std::size_t kPayload = 100;
// Enough for a window of a few hundred milliseconds at the rates reached
// here: a shorter one measures the processes' first milliseconds (buffers
// touched for the first time, where the scheduler first puts each process)
// more than the delivery.
constexpr long kEventsPerWriter = 4000000;

using bench::ConsumerProcess;
using bench::PropertiesBlock;
using bench::ReadLine;
using bench::SelfPath;
using bench::Spawn;

void SetUpRoot() {
  platform::testing::UseProcessHostRoot("velta-etw-bench-");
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
// Only the delivering thread counts, and the main thread only reads: a plain
// load and store, not a locked add per event, which the socket pair's
// receiver does not pay either.
void CountEvent(EVENT_RECORD*) {
  g_received.store(g_received.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

int RunConsumer(long expected) {
  return bench::RunCountingConsumer(kSession, expected, CountEvent, g_received);
}

// Every writer of a delivery run, ours and the socket pair's, gets ready and
// then waits here until the parent closes the start pipe's other end: the
// timed window holds the delivery, not the processes' start.
void AwaitStart(int start_fd) {
  char c;
  while (::read(start_fd, &c, 1) < 0 && errno == EINTR) {
  }
  ::close(start_fd);
}

// Writes `events` as fast as it can, or at `per_second` (in 1 ms steps),
// once registered, after "ready" and the start signal on `start_fd`.
int RunWriter(long events, long per_second, int start_fd) {
  REGHANDLE reg = 0;
  if (EventRegister(&kProvider, nullptr, nullptr, &reg) != ERROR_SUCCESS) return 1;
  std::vector<std::uint8_t> payload(kPayload, 0x42);
  EVENT_DESCRIPTOR d;
  d.Level = 4;
  EVENT_DATA_DESCRIPTOR data;
  EventDataDescCreate(&data, payload.data(), kPayload);
  std::printf("ready\n");
  std::fflush(stdout);
  AwaitStart(start_fd);
  const long cpu_before = bench::ThreadCpuNs(CLOCK_THREAD_CPUTIME_ID);
  if (per_second <= 0) {
    for (long i = 0; i < events; ++i) EventWrite(reg, &d, 1, &data);
  } else {
    const long per_step = std::max(1L, per_second / 1000);
    auto next = std::chrono::steady_clock::now();
    for (long i = 0; i < events;) {
      for (long j = 0; j < per_step && i < events; ++j, ++i) EventWrite(reg, &d, 1, &data);
      next += std::chrono::milliseconds(1);
      std::this_thread::sleep_until(next);
    }
  }
  // The writing thread's own processor time for its events, for the parent.
  std::printf("cpu_ns %ld\n", bench::ThreadCpuNs(CLOCK_THREAD_CPUTIME_ID) - cpu_before);
  EventUnregister(reg);  // sends what is left
  return 0;
}

// The common start signal of a delivery run's writers: each holds the read
// end (a writer process inherits it) and waits for its end of file, which
// closing the only write end gives all of them at once.
struct StartPipe {
  StartPipe() {
    int fds[2];
    if (::pipe(fds) != 0 || ::fcntl(fds[1], F_SETFD, FD_CLOEXEC) != 0) std::abort();
    wait_fd = fds[0];
    give_fd = fds[1];
  }
  ~StartPipe() {
    if (give_fd >= 0) ::close(give_fd);
    ::close(wait_fd);
  }
  // Starts every writer; returns the time the window opens.
  std::chrono::steady_clock::time_point Give() {
    const auto now = std::chrono::steady_clock::now();
    ::close(give_fd);
    give_fd = -1;
    return now;
  }
  int wait_fd;
  int give_fd;
};

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// Delivered events per second by run name, every iteration of every
// repetition, for the ratio lines (their median).
std::map<std::string, std::vector<double>>& DeliveredRates() {
  static std::map<std::string, std::vector<double>> rates;
  return rates;
}

// The consumer's processor time per delivered event, by run, every iteration
// of every repetition.
std::map<std::string, std::vector<double>>& ConsumerCpu() {
  static std::map<std::string, std::vector<double>> cpu;
  return cpu;
}

void Remember(std::vector<double>& into, const std::vector<double>& values) {
  into.insert(into.end(), values.begin(), values.end());
}

// Runs `writers` writer processes (at per_second each, 0 for flat out) into
// one consumer process, three times; reports medians.
void RunDelivery(benchmark::State& state, const std::string& key, int writers, long per_writer,
                 long per_second) {
  const long expected = per_writer * writers;
  std::vector<double> offered, delivered, with_start, cpu_ns, writer_ns;
  std::uint64_t lost = 0;
  for (auto _ : state) {
    Session session;
    ConsumerProcess consumer({"--etw-role", "consumer", std::to_string(expected)});
    const auto spawned = std::chrono::steady_clock::now();
    StartPipe go;
    std::vector<pid_t> pids;
    std::vector<int> outs;
    for (int w = 0; w < writers; ++w) {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
      pids.push_back(Spawn({SelfPath(), "--etw-role", "writer", std::to_string(per_writer),
                            std::to_string(per_second), std::to_string(go.wait_fd)},
                           fds[1]));
      ::close(fds[1]);
      outs.push_back(fds[0]);
    }
    for (int fd : outs) {
      if (ReadLine(fd) != "ready") std::abort();
    }
    const auto start = go.Give();
    for (pid_t p : pids) ::waitpid(p, nullptr, 0);
    double writer_cpu = 0;
    for (int fd : outs) {
      const std::string line = ReadLine(fd);
      if (line.starts_with("cpu_ns ")) writer_cpu += std::atof(line.c_str() + 7);
      ::close(fd);
    }
    writer_ns.push_back(writer_cpu / static_cast<double>(expected));
    const long received = consumer.ReadCount();
    const auto end = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(end - start).count();
    state.SetIterationTime(seconds);
    offered.push_back(static_cast<double>(expected) / seconds);
    if (received > 0) cpu_ns.push_back(1000.0 * static_cast<double>(consumer.cpu_us) / received);
    delivered.push_back(static_cast<double>(received) / seconds);
    with_start.push_back(static_cast<double>(received) /
                         std::chrono::duration<double>(end - spawned).count());
    lost += session.Lost();
  }
  state.counters["events_per_s"] = Median(offered);
  state.counters["delivered_per_s"] = Median(delivered);
  // The same deliveries timed from before the writers' processes start.
  state.counters["with_start_per_s"] = Median(with_start);
  state.counters["lost"] = static_cast<double>(lost);
  state.counters["consumer_cpu_ns"] = Median(cpu_ns);
  // Each writing thread's processor time per event it wrote.
  state.counters["writer_cpu_ns"] = Median(writer_ns);
  Remember(DeliveredRates()[key], delivered);
  Remember(ConsumerCpu()[key], cpu_ns);
}

void BM_EtwEventsPerSecond(benchmark::State& state) {
  const int writers = static_cast<int>(state.range(0));
  RunDelivery(state, "etw/" + std::to_string(writers), writers, kEventsPerWriter, 0);
}
BENCHMARK(BM_EtwEventsPerSecond)
    ->Arg(1)
    ->Arg(4)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// One writer offering 500 000 events per second for a second, well below
// what one consumer takes: every event must arrive.
void BM_EtwPacedBelowTheConsumer(benchmark::State& state) {
  RunDelivery(state, "paced", 1, 500000, 500000);
}
BENCHMARK(BM_EtwPacedBelowTheConsumer)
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
  std::vector<double> rates, with_start, cpu_ns;
  for (auto _ : state) {
    int sv[2];
    ::socketpair(AF_UNIX, SOCK_DGRAM, 0, sv);
    int size = 4 << 20;
    ::setsockopt(sv[0], SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size));
    const auto spawned = std::chrono::steady_clock::now();
    StartPipe go;
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) std::abort();
    std::vector<pid_t> pids;
    for (int w = 0; w < writers; ++w) {
      pid_t pid = ::fork();
      if (pid == 0) {
        ::close(go.give_fd);
        ::close(ready[0]);
        std::vector<std::uint8_t> batch(kPerBatch * kRecord, 0x42);
        if (::write(ready[1], "r", 1) != 1) ::_exit(1);
        ::close(ready[1]);
        AwaitStart(go.wait_fd);
        for (long b = 0; b < batches_per_writer; ++b) {
          if (::send(sv[1], batch.data(), batch.size(), 0) < 0) ::_exit(1);
        }
        ::_exit(0);
      }
      pids.push_back(pid);
    }
    ::close(ready[1]);
    for (int w = 0; w < writers; ++w) {
      char c;
      if (::read(ready[0], &c, 1) != 1) std::abort();
    }
    ::close(ready[0]);
    std::vector<std::uint8_t> buffer(65536);
    rusage before{};
    ::getrusage(RUSAGE_THREAD, &before);
    const auto start = go.Give();
    long received_events = 0;
    for (long b = 0; b < batches_per_writer * writers; ++b) {
      ssize_t n = ::recv(sv[0], buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      received_events += static_cast<long>(n / kRecord);
    }
    const auto end = std::chrono::steady_clock::now();
    for (pid_t p : pids) ::waitpid(p, nullptr, 0);
    ::close(sv[0]);
    ::close(sv[1]);
    const double seconds = std::chrono::duration<double>(end - start).count();
    state.SetIterationTime(seconds);
    rates.push_back(static_cast<double>(received_events) / seconds);
    with_start.push_back(static_cast<double>(received_events) /
                         std::chrono::duration<double>(end - spawned).count());
    rusage after{};
    ::getrusage(RUSAGE_THREAD, &after);
    auto us = [](const rusage& u) {
      return u.ru_utime.tv_sec * 1e6 + u.ru_utime.tv_usec + u.ru_stime.tv_sec * 1e6 +
             u.ru_stime.tv_usec;
    };
    if (received_events > 0) cpu_ns.push_back(1000.0 * (us(after) - us(before)) / received_events);
  }
  state.counters["events_per_s"] = Median(rates);
  state.counters["delivered_per_s"] = Median(rates);
  state.counters["with_start_per_s"] = Median(with_start);
  state.counters["lost"] = 0;
  state.counters["consumer_cpu_ns"] = Median(cpu_ns);
  Remember(DeliveredRates()["pair/" + std::to_string(writers)], rates);
  Remember(ConsumerCpu()["pair/" + std::to_string(writers)], cpu_ns);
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
    if (std::strcmp(argv[2], "writer") == 0 && argc >= 6) {
      return RunWriter(n, std::strtol(argv[4], nullptr, 10),
                       static_cast<int>(std::strtol(argv[5], nullptr, 10)));
    }
    return 2;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Delivered into one consumer, as a share of the socket pair with as many
  // writers: medians over every iteration of every repetition.
  for (const char* writers : {"1", "4"}) {
    const auto& rates = DeliveredRates();
    const auto ours = rates.find(std::string("etw/") + writers);
    const auto peer = rates.find(std::string("pair/") + writers);
    if (ours == rates.end() || peer == rates.end()) continue;
    const double peer_rate = Median(peer->second);
    if (peer_rate <= 0) continue;
    std::printf("ratio BM_EtwEventsPerSecond/%s delivered %6.3f of the socket pair (%zu runs)\n",
                writers, Median(ours->second) / peer_rate, ours->second.size());
    // What one consumer takes per second of its own processor time, against
    // the pair's receiver: the capacity a loaded machine leaves out of view.
    const auto our_cpu = ConsumerCpu().find(std::string("etw/") + writers);
    const auto peer_cpu = ConsumerCpu().find(std::string("pair/") + writers);
    if (our_cpu == ConsumerCpu().end() || peer_cpu == ConsumerCpu().end()) continue;
    const double our_ns = Median(our_cpu->second);
    if (our_ns > 0) {
      std::printf("ratio BM_EtwEventsPerSecond/%s consumer capacity %6.3f of the socket pair's\n",
                  writers, Median(peer_cpu->second) / our_ns);
    }
  }
  std::error_code ec;
  if (const char* root = std::getenv("VELTA_HOST_ROOT")) std::filesystem::remove_all(root, ec);
  return 0;
}
