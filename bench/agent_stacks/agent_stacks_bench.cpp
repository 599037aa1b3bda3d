// The stack back-trace cache: report/claim pairs per second with 10,000 live
// callers at 1 and 8 threads, and one clean-up pass over 100,000 reports.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <memory>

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

void BM_AddAndTake(benchmark::State& state) {
  StackBackTraceCache& cache = Shared();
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
BENCHMARK(BM_AddAndTake)->Threads(1)->Threads(8)->UseRealTime();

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

BENCHMARK_MAIN();
