// The stack back-trace cache: report/claim pairs per second with 10,000 live
// callers at 1 and 8 threads, and one clean-up pass over 100,000 reports;
// beside the pairs, an unordered_map of per-caller queues under one mutex
// doing the same adds and takes (the plainest form; "ratio" lines).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "bench/peer_ratio.h"
#include "velta/stack_trace_cache.h"

namespace {

using VELTA::BL::StackBackTraceCache;
using VELTA::BL::StackBackTraceRecord;

constexpr std::uint32_t kCallers = 10'000;

StackBackTraceRecord Report(std::uint32_t caller, std::uint64_t created) {
  StackBackTraceRecord r;
  r.caller_pid = 1000 + caller;
  r.caller_creation_time = 133'000'000'000'000'000ull + caller;
  r.created_creation_time = created;
  r.image_path = L"C:\\Windows\\System32\\cmd.exe";
  r.arguments = L"/c echo";
  r.frames = L"ntdll!A+0x10|kernel32!B+0x20|app!C+0x30";
  return r;
}

// Every caller keeps one report waiting, so the map holds 10,000 keys while
// the pairs come and go.
StackBackTraceCache& Shared() {
  static StackBackTraceCache* cache = [] {
    auto* made = new StackBackTraceCache(true);
    for (std::uint32_t c = 0; c < kCallers; ++c) made->Add(Report(c, 1));
    return made;
  }();
  return *cache;
}

// Report and claim pairs, each thread from its own place among the callers.
template <class Cache>
void AddAndTake(benchmark::State& state, Cache& cache) {
  std::uint32_t caller = static_cast<std::uint32_t>(state.thread_index()) * 1237;
  std::uint64_t time = 1'000 + static_cast<std::uint64_t>(state.thread_index());
  StackBackTraceRecord out;
  for (auto _ : state) {
    caller = (caller + 7919) % kCallers;
    const StackBackTraceRecord report = Report(caller, time);
    cache.Add(report);
    // The waiting report (time 1) is older, so it is the one taken; the new
    // one waits in its place.
    benchmark::DoNotOptimize(
        cache.Take(report.caller_pid, report.caller_creation_time, time, &out));
    time += 64;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_AddAndTake(benchmark::State& state) {
  AddAndTake(state, Shared());
}
BENCHMARK(BM_AddAndTake)->Threads(1)->Threads(8)->UseRealTime();

// The peer: each caller's reports in arrival order (the bench adds them in
// creation order), the oldest taken when it is old enough.
class PlainStacks {
 public:
  void Add(StackBackTraceRecord record) {
    std::lock_guard lock(mutex_);
    map_[KeyOf(record.caller_pid, record.caller_creation_time)].push_back(std::move(record));
  }
  bool Take(std::uint32_t pid, std::uint64_t creation_time, std::uint64_t created_time,
            StackBackTraceRecord* out) {
    std::lock_guard lock(mutex_);
    const auto it = map_.find(KeyOf(pid, creation_time));
    if (it == map_.end() || it->second.empty() ||
        it->second.front().created_creation_time > created_time)
      return false;
    *out = std::move(it->second.front());
    it->second.pop_front();
    if (it->second.empty()) map_.erase(it);
    return true;
  }

 private:
  static std::uint64_t KeyOf(std::uint32_t pid, std::uint64_t creation_time) {
    return creation_time * 31 + pid;
  }
  std::mutex mutex_;
  std::unordered_map<std::uint64_t, std::deque<StackBackTraceRecord>> map_;
};

PlainStacks& SharedPlain() {
  static PlainStacks* plain = [] {
    auto* made = new PlainStacks;
    for (std::uint32_t c = 0; c < kCallers; ++c) made->Add(Report(c, 1));
    return made;
  }();
  return *plain;
}

void BM_PeerAddAndTake(benchmark::State& state) {
  AddAndTake(state, SharedPlain());
}
BENCHMARK(BM_PeerAddAndTake)->Threads(1)->Threads(8)->UseRealTime();

void BM_CleanUp100k(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    StackBackTraceCache cache(true);
    for (std::uint32_t i = 0; i < 100'000; ++i)
      cache.Add(Report(i % kCallers, i % 2 == 0 ? 0 : StackBackTraceCache::kMaxAge));
    state.ResumeTiming();
    benchmark::DoNotOptimize(cache.CleanUp(StackBackTraceCache::kMaxAge));
  }
}
BENCHMARK(BM_CleanUp100k)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  velta_bench::PeerRatioReporter reporter(false, "an unordered_map of queues under one mutex");
  for (const char* threads : {"1", "8"}) {
    const std::string suffix = std::string("/real_time/threads:") + threads;
    reporter.Compare("BM_AddAndTake" + suffix, "BM_PeerAddAndTake" + suffix);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
