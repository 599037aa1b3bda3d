// The HTTP stream analyzer on a recorded stream (small GETs answered by
// 64 KiB and 32 KiB responses and a 304), handed over in the pieces a capture
// of one connection gives: each message in segments of at most 1460 bytes,
// none shared with the next message, as a client that waits for each answer
// sends them: detection on the caller's thread, blocks on the private
// heap, framing on the processor's pool worker, every framed message to an
// application that only counts. Beside it the framer alone on the same
// pieces; the ratio is the cost of the copy and the hand-off to the pool.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/peer_ratio.h"
#include "tool/http/analyzer.h"
#include "tool/http/body_store.h"
#include "tool/http/message.h"
#include "tool/http/processor2.h"

namespace {

constexpr std::size_t kSegment = 1460;
constexpr int kRounds = 16;

using Pieces = std::vector<std::string>;

void AddMessage(Pieces& out, const std::string& message) {
  for (std::size_t at = 0; at < message.size(); at += kSegment)
    out.push_back(message.substr(at, kSegment));
}

Pieces RecordedStream(std::size_t* messages) {
  Pieces out;
  *messages = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < 3; ++i) {
      AddMessage(out, "GET /static/item" + std::to_string(round * 3 + i) +
                          ".png HTTP/1.1\r\nHost: example.test\r\nAccept: */*\r\n"
                          "User-Agent: bench/1.0\r\n\r\n");
      const std::size_t size = i == 0 ? 64 * 1024 : i == 1 ? 32 * 1024 : 0;
      if (size) {
        AddMessage(out,
                   "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                   "Content-Length: " +
                       std::to_string(size) + "\r\n\r\n" + std::string(size, 'b'));
      } else {
        AddMessage(out, "HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\nContent-Length: 0\r\n\r\n");
      }
      *messages += 2;
    }
  }
  return out;
}

const Pieces& Stream(std::size_t* messages = nullptr) {
  static std::size_t count = 0;
  static const Pieces stream = RecordedStream(&count);
  if (messages) *messages = count;
  return stream;
}

std::int64_t StreamBytes() {
  std::int64_t n = 0;
  for (const auto& piece : Stream()) n += static_cast<std::int64_t>(piece.size());
  return n;
}

class CountingApplication : public http::application_process2 {
 public:
  void handle(std::shared_ptr<http::async_request>) override {}
  void handle_processed(std::shared_ptr<http::async_request>) override {}
  void handle_async(std::shared_ptr<http::async_request>) override {}
  void handle_processed_async(std::shared_ptr<http::async_request>) override {
    {
      std::lock_guard lock(mutex);
      ++count;
      if (timed) {
        last = std::chrono::steady_clock::now();
        if (count == 1 + timed_from) first = last;
      }
    }
    counted.notify_one();
  }
  void handle_skipped(std::shared_ptr<http::async_request>) override { ++skipped; }
  std::mutex mutex;
  std::condition_variable counted;
  std::size_t count = 0;
  std::atomic<std::size_t> skipped{0};
  // When timed: when the first and the last message of a pass were counted.
  bool timed = false;
  std::size_t timed_from = 0;
  std::chrono::steady_clock::time_point first, last;
};

// The analyzer's way on one connection: detect until a verdict, then push;
// returns once the application counted `expected` more messages and the
// processor is idle (or idle without them).
class Connection {
 public:
  Connection() { processor_.set_application(&application_); }

  // One pass's phases in microseconds from its start: the first message
  // counted, the last piece pushed, the last message counted, the return.
  struct Phases {
    double first = 0, pushed = 0, last = 0, done = 0;
  };
  Phases AnalyzeTimed(const Pieces& stream, std::size_t expected) {
    {
      std::lock_guard lock(application_.mutex);
      application_.timed = true;
      application_.timed_from = application_.count;
    }
    const auto start = std::chrono::steady_clock::now();
    pushed_ = {};
    Analyze(stream, expected);
    const auto done = std::chrono::steady_clock::now();
    const auto us = [&](std::chrono::steady_clock::time_point t) {
      return std::chrono::duration<double, std::micro>(t - start).count();
    };
    std::lock_guard lock(application_.mutex);
    return {us(application_.first), us(pushed_), us(application_.last), us(done)};
  }

  std::size_t Analyze(const Pieces& stream, std::size_t expected) {
    std::size_t before = 0;
    {
      std::lock_guard lock(application_.mutex);
      before = application_.count;
    }
    for (const std::string& piece : stream) {
      const char* first = piece.data();
      const char* end = first + piece.size();
      if (verdict_ == 0) verdict_ = processor_.detect(first, end);
      if (verdict_ == 3) break;
      processor_.push_data(first, end);
    }
    if (application_.timed) pushed_ = std::chrono::steady_clock::now();
    {
      std::unique_lock lock(application_.mutex);
      while (application_.count - before < expected && processor_.busy())
        application_.counted.wait_for(lock, std::chrono::milliseconds(1));
    }
    while (processor_.busy()) std::this_thread::yield();
    std::lock_guard lock(application_.mutex);
    return application_.count - before;
  }

 private:
  CountingApplication application_;
  http::processor2 processor_{1, nullptr, nullptr, 1};
  int verdict_ = 0;
  std::chrono::steady_clock::time_point pushed_;
};

// The peer: the framer alone over the same pieces.
std::size_t FrameAll(const Pieces& stream) {
  http::analyzer framer;
  std::shared_ptr<http::message> current;
  std::size_t count = 0;
  for (const std::string& piece : stream) {
    framer.append(piece.data(), piece.data() + piece.size());
    for (;;) {
      if (current && !current->complete()) {
        framer.continue_message(*current);
        if (!current->complete()) break;
      }
      current = framer.next_message(false);
      if (!current) break;
      ++count;
    }
  }
  return count;
}

void Check() {
  std::size_t expected = 0;
  const Pieces& stream = Stream(&expected);
  const std::size_t framed = FrameAll(stream);
  Connection connection;
  const std::size_t analyzed = connection.Analyze(stream, expected);
  const std::size_t again = connection.Analyze(stream, expected);
  if (again != expected) {
    std::fprintf(stderr, "a second pass on the connection gave %zu messages\n", again);
    std::exit(1);
  }
  if (framed != expected || analyzed != expected) {
    std::fprintf(stderr, "message counts differ: expected %zu, framer %zu, analyzer %zu\n",
                 expected, framed, analyzed);
    std::exit(1);
  }
}

void BM_Analyzer(benchmark::State& state) {
  std::size_t expected = 0;
  const Pieces& stream = Stream(&expected);
  Connection connection;
  for (auto _ : state) benchmark::DoNotOptimize(connection.Analyze(stream, expected));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * StreamBytes());
}

// What a connection's processor costs to make and end (its queue's wait).
void BM_ProcessorLifetime(benchmark::State& state) {
  for (auto _ : state) {
    http::processor2 processor(1, nullptr, nullptr, 1);
    benchmark::DoNotOptimize(processor.busy());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_FramerAlone(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(FrameAll(Stream()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * StreamBytes());
}

}  // namespace

int main(int argc, char** argv) {
  // Every body fits a memory store: the framing and the hand-off are measured.
  http::set_storage_settings({21, L"C:\\temp\\"});
  Check();
  // HTTP_BENCH_PASSES=n HTTP_BENCH_MODE=analyzer|framer: n passes of one side
  // and their mean wall time, without the benchmark library's own runs (for
  // instruction counts under callgrind, where the library's timing loop would
  // decide the number of passes). HTTP_BENCH_MODE=phases: n analyzer passes
  // and the median of when, from a pass's start, the first message was
  // counted, the last piece pushed, the last message counted and the pass
  // returned, and the fastest pass: what of a pass is the framing thread's
  // work and what its waking and the caller's.
  if (const char* passes = std::getenv("HTTP_BENCH_PASSES")) {
    const int n = std::max(1, std::atoi(passes));
    const char* mode = std::getenv("HTTP_BENCH_MODE");
    const bool analyzer = mode && mode[0] == 'a';
    std::size_t expected = 0;
    const Pieces& stream = Stream(&expected);
    Connection connection;
    if (mode && mode[0] == 'p') {
      std::vector<Connection::Phases> phases;
      for (int i = 0; i < n; ++i) phases.push_back(connection.AnalyzeTimed(stream, expected));
      const auto median = [&](double Connection::Phases::*field) {
        std::vector<double> values;
        for (const auto& p : phases) values.push_back(p.*field);
        std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
        return values[values.size() / 2];
      };
      double fastest = phases.front().done;
      for (const auto& p : phases) fastest = std::min(fastest, p.done);
      std::printf(
          "phases (us, median): first message %.1f, pushed %.1f, last message %.1f, "
          "returned %.1f; fastest pass %.1f\n",
          median(&Connection::Phases::first), median(&Connection::Phases::pushed),
          median(&Connection::Phases::last), median(&Connection::Phases::done), fastest);
      return 0;
    }
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
      if (analyzer) {
        connection.Analyze(stream, expected);
      } else {
        benchmark::DoNotOptimize(FrameAll(stream));
      }
    }
    const std::chrono::duration<double, std::micro> spent =
        std::chrono::steady_clock::now() - start;
    std::printf("%s: %.1f us per pass\n", analyzer ? "analyzer" : "framer", spent.count() / n);
    return 0;
  }
  // Wall time: the analyzer's work runs on the pool's thread.
  velta_bench::PeerRatioReporter reporter(false, "the framer alone on the same pieces");
  benchmark::RegisterBenchmark("Analyzer", BM_Analyzer)->UseRealTime();
  benchmark::RegisterBenchmark("FramerAlone", BM_FramerAlone)->UseRealTime();
  benchmark::RegisterBenchmark("ProcessorLifetime", BM_ProcessorLifetime)->UseRealTime();
  reporter.Compare("Analyzer/real_time", "FramerAlone/real_time");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
