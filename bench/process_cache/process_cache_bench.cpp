// Look-ups in the running-process cache by unique pid and by (pid, time), with
// 2,000 and 10,000 cached processes while another thread adds and removes
// processes, beside a std::unordered_map of the same records.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/base/testing/host_root_test.h"
#include "tool/system_audit/runtime_process_cache.h"

namespace {

using system_audit::runtime_process_cache;
using system_audit::runtime_process_info;

// No cleanup runs during a measurement.
class IdleTimer : public system_audit::periodic_timer {
 public:
  void start(std::function<void()>, std::uint32_t, std::uint32_t) override {}
};

std::shared_ptr<runtime_process_info> Process(std::uint32_t pid, std::uint64_t upid,
                                              std::uint64_t start) {
  static const std::vector<std::uint8_t> md5(16, 1), sha(32, 2), none;
  return std::make_shared<runtime_process_info>(pid, upid, L"C:\\Program Files\\App\\app.exe",
                                                L"S-1-5-18", md5, sha, L"app.exe", start, 0, none,
                                                0x2000, 1, 0x3E7, 5, 0, 4, 40, L"C:\\p.exe",
                                                L"p.exe", none, 0, 0, L"", L"", none, L"C:\\");
}

struct Population {
  platform::testing::ScopedHostRoot root;
  runtime_process_cache cache{std::make_unique<IdleTimer>()};
  std::unordered_map<std::uint64_t, std::shared_ptr<runtime_process_info>> map;
  std::atomic<bool> stop{false};
  std::thread churn;
  std::size_t count;

  explicit Population(std::size_t n) : count(n) {
    // Pids repeat every 1,000 processes, as a busy host reuses them.
    for (std::size_t i = 0; i < n; ++i) {
      auto p = Process(static_cast<std::uint32_t>(4 * (i % 1000) + 8), 1000 + i, 10'000 * (i + 1));
      cache.add(p);
      map.emplace(p->unique_pid(), p);
    }
    churn = std::thread([this] {
      std::uint64_t upid = 1'000'000'000;
      while (!stop.load(std::memory_order_relaxed)) {
        cache.add(Process(3, upid, 10'000 * (count + 1)));
        cache.remove(upid++);
      }
    });
  }
  ~Population() {
    stop = true;
    churn.join();
  }
};

void BM_ByUniquePid(benchmark::State& state) {
  Population population(static_cast<std::size_t>(state.range(0)));
  std::uint64_t i = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(population.cache.find_by_unique_pid(1000 + (i++ % population.count)));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ByUniquePid)->Arg(2000)->Arg(10000);

void BM_ByPidAndTime(benchmark::State& state) {
  Population population(static_cast<std::size_t>(state.range(0)));
  std::uint64_t i = 0;
  for (auto _ : state) {
    const std::uint64_t k = i++ % population.count;
    benchmark::DoNotOptimize(population.cache.find_by_pid(
        static_cast<std::uint32_t>(4 * (k % 1000) + 8), 10'000 * (k + 1) + 5));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ByPidAndTime)->Arg(2000)->Arg(10000);

void BM_UnorderedMap(benchmark::State& state) {
  Population population(static_cast<std::size_t>(state.range(0)));
  std::uint64_t i = 0;
  for (auto _ : state) {
    auto it = population.map.find(1000 + (i++ % population.count));
    benchmark::DoNotOptimize(it);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnorderedMap)->Arg(2000)->Arg(10000);

}  // namespace
