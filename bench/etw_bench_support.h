// Pieces the ETW benchmarks share: a bare consumer of a session, a real-time
// session's properties block,
// this program run again as another process (a consumer that reports on a
// pipe), and that consumer's counting loop.
#pragma once

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/etw/etw.h"
#include "platform/etw/stats.h"
#include "platform/etw/test_control.h"

namespace bench {

inline std::string SelfPath() {
  return std::filesystem::read_symlink("/proc/self/exe").string();
}

// Runs this program again with args; its stdout goes to out_fd when given.
inline pid_t Spawn(const std::vector<std::string>& args, int out_fd = -1) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (out_fd >= 0) ::dup2(out_fd, 1);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

// One line another process wrote on fd (without its end of line).
inline std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

// A bare consumer of a real-time session, the peer the tracer and the
// handlers are measured beside: from its construction, once `consumers`
// consumers (itself included) are on the session, to `Close` it counts the
// events on a thread of its own, only those of `provider` when one is given.
class BareConsumer {
 public:
  BareConsumer(const wchar_t* session, std::size_t consumers, const GUID* provider = nullptr)
      : provider_(provider) {
    EVENT_TRACE_LOGFILEW logfile;
    logfile.LoggerName = session;
    logfile.ProcessTraceMode = PROCESS_TRACE_MODE_REAL_TIME | PROCESS_TRACE_MODE_EVENT_RECORD;
    logfile.EventRecordCallback = &OnEvent;
    logfile.BufferCallback = [](EVENT_TRACE_LOGFILEW*) -> ULONG { return 1; };
    logfile.Context = this;
    handle_ = OpenTraceW(&logfile);
    thread_ = std::thread([this] { ProcessTrace(&handle_, 1, nullptr, nullptr); });
    platform::etw::test::WaitForConsumers(session, consumers);
  }
  ~BareConsumer() { Close(); }
  BareConsumer(const BareConsumer&) = delete;
  BareConsumer& operator=(const BareConsumer&) = delete;

  void Close() {
    if (!thread_.joinable()) return;
    CloseTrace(handle_);
    thread_.join();
  }
  long count() const { return count_.load(std::memory_order_relaxed); }
  void Reset() { count_ = 0; }

 private:
  static void OnEvent(EVENT_RECORD* record) {
    auto* self = static_cast<BareConsumer*>(record->UserContext);
    if (self->provider_ == nullptr || record->EventHeader.ProviderId == *self->provider_)
      self->count_.fetch_add(1, std::memory_order_relaxed);
  }

  const GUID* provider_;
  std::atomic<long> count_{0};
  TRACEHANDLE handle_ = 0;
  std::thread thread_;
};

// A properties block with room for the session name.
struct PropertiesBlock {
  PropertiesBlock() {
    props.Wnode.BufferSize = sizeof(*this);
    props.LogFileMode = EVENT_TRACE_REAL_TIME_MODE;
  }
  EVENT_TRACE_PROPERTIES props;
  char16_t name[64] = {};
};

// This program run as a consumer (args after the program path); it prints
// "ready", then "count N" (see RunCountingConsumer).
struct ConsumerProcess {
  explicit ConsumerProcess(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    std::vector<std::string> all{SelfPath()};
    all.insert(all.end(), args.begin(), args.end());
    pid = Spawn(all, fds[1]);
    ::close(fds[1]);
    out = fds[0];
    ReadLine();  // "ready"
  }
  ~ConsumerProcess() {
    ::kill(pid, SIGCONT);
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    ::close(out);
  }
  std::string ReadLine() { return bench::ReadLine(out); }
  // The events it received, from its "count N cpu_us T" line (T kept in cpu_us).
  long ReadCount() {
    const std::string line = ReadLine();
    if (line.size() <= 6) return 0;
    char* end = nullptr;
    const long count = std::strtol(line.c_str() + 6, &end, 10);
    if (end && std::strncmp(end, " cpu_us ", 8) == 0) cpu_us = std::strtol(end + 8, nullptr, 10);
    return count;
  }
  pid_t pid;
  int out;
  long cpu_us = 0;  // the consumer's processor time, once ReadCount has run
};

// Offered events per second (delivered or counted lost), delivered events
// per second and the events lost, as the bench's counters.
inline void ReportDelivery(benchmark::State& state, long offered, long received, std::uint64_t lost,
                           double seconds) {
  state.counters["events_per_s"] = static_cast<double>(offered) / seconds;
  state.counters["delivered_per_s"] = static_cast<double>(received) / seconds;
  state.counters["lost"] = static_cast<double>(lost);
}

// The processor time a thread has taken so far.
inline long ThreadCpuNs(clockid_t clock) {
  timespec t{};
  ::clock_gettime(clock, &t);
  return t.tv_sec * 1000000000L + t.tv_nsec;
}

// Consumes the session, counting through `callback` into `received`, until
// received and lost add up to `expected` (or 20 s), then prints the count.
inline int RunCountingConsumer(const wchar_t* session, long expected,
                               PEVENT_RECORD_CALLBACK callback, const std::atomic<long>& received) {
  EVENT_TRACE_LOGFILEW logfile;
  logfile.LoggerName = session;
  logfile.ProcessTraceMode = PROCESS_TRACE_MODE_REAL_TIME | PROCESS_TRACE_MODE_EVENT_RECORD;
  logfile.EventRecordCallback = callback;
  TRACEHANDLE handle = OpenTraceW(&logfile);
  std::thread runner([&] { ProcessTrace(&handle, 1, nullptr, nullptr); });
  platform::etw::test::WaitForConsumers(session);
  clockid_t delivery{};
  ::pthread_getcpuclockid(runner.native_handle(), &delivery);
  const long cpu_before = ThreadCpuNs(delivery);
  std::printf("ready\n");
  std::fflush(stdout);
  // The session's counters page is read in place: asking the session store
  // every millisecond would compete with the delivery it measures.
  const auto state = platform::etw::test::SessionCounters(session);
  platform::etw::SessionCounters* counters = platform::etw::Counters(state.session.incarnation);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    const long lost = counters ? static_cast<long>(counters->events_lost.load()) : 0;
    if (received.load() + lost >= expected) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a bench, not a test
  }
  // With the processor time the delivering thread took meanwhile: what one
  // consumer can take per core, whatever else the machine runs.
  const long cpu_us = (ThreadCpuNs(delivery) - cpu_before) / 1000;
  std::printf("count %ld cpu_us %ld\n", received.load(), cpu_us);
  std::fflush(stdout);
  CloseTrace(handle);
  runner.join();
  return 0;
}

}  // namespace bench
