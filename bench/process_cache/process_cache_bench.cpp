// Look-ups in the running-process cache by unique pid and by (pid, time), with
// 2,000 and 10,000 cached processes while another thread adds and removes
// 20,000 processes a second, on 1 and 8 threads, beside a std::unordered_map of the same
// records.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench/peer_ratio.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/registry/registry.h"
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

// The server profile, under which an exit erases its process at once. Without
// it (and with no cleanup) every process the churn removes stayed cached,
// 20,000 more a second, and each run looked up a bigger cache than the last.
bool SetServerProfile() {
  namespace reg = platform::registry;
  HKEY key = nullptr;
  if (reg::RegCreateKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\LumetricaLab\\VELTA\\4.0\\Environment", 0,
                          reg::KEY_ALL_ACCESS, &key) != ERROR_SUCCESS)
    std::abort();
  const DWORD data = 0;
  reg::RegSetValueEx(key, L"ServerProfile", reg::REG_DWORD, reinterpret_cast<const BYTE*>(&data),
                     sizeof data);
  reg::RegCloseKey(key);
  return true;
}

struct Population {
  platform::testing::ScopedHostRoot root;
  bool server = SetServerProfile();
  runtime_process_cache cache{std::make_unique<IdleTimer>()};
  std::unordered_map<std::uint64_t, std::shared_ptr<runtime_process_info>> map;
  std::atomic<bool> stop{false};
  std::thread churn;
  std::size_t count;

  explicit Population(std::size_t n) : count(n) {
    if (!cache.remove_without_timeout()) std::abort();
    // Pids repeat every 1,000 processes, as a busy host reuses them.
    for (std::size_t i = 0; i < n; ++i) {
      auto p = Process(static_cast<std::uint32_t>(4 * (i % 1000) + 8), 1000 + i, 10'000 * (i + 1));
      cache.add(p);
      map.emplace(p->unique_pid(), p);
    }
  }
  // The cache's runs have another thread adding and removing processes,
  // 20,000 of each per second: a hundred times a busy host's process starts.
  // (Flat out, the churn alone decides what one reader gets: how often it
  // finds the lock free between two writes.)
  void StartChurn() {
    stop = false;
    churn = std::thread([this] {
      std::uint64_t upid = 1'000'000'000;
      auto next = std::chrono::steady_clock::now();
      while (!stop.load(std::memory_order_relaxed)) {
        cache.add(Process(3, upid, 10'000 * (count + 1)));
        cache.remove(upid++);
        next += std::chrono::microseconds(50);
        std::this_thread::sleep_until(next);
      }
    });
  }
  void StopChurn() {
    stop = true;
    churn.join();
  }
};

// One population per size, shared by the threads of a run: thread 0 starts
// and stops the churn outside the timed loop (the loop's start and end are
// barriers for every thread).
Population& PopulationOf(std::size_t n) {
  static std::map<std::size_t, std::unique_ptr<Population>> populations;
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  auto& p = populations[n];
  if (!p) p = std::make_unique<Population>(n);
  return *p;
}

template <class Lookup>
void RunLookups(benchmark::State& state, bool churn, Lookup lookup) {
  Population& population = PopulationOf(static_cast<std::size_t>(state.range(0)));
  if (churn && state.thread_index() == 0) population.StartChurn();
  std::uint64_t i = static_cast<std::uint64_t>(state.thread_index()) * 7919;
  for (auto _ : state) lookup(population, i++ % population.count);
  state.SetItemsProcessed(state.iterations());
  if (churn && state.thread_index() == 0) population.StopChurn();
}

void BM_ByUniquePid(benchmark::State& state) {
  RunLookups(state, true, [](Population& p, std::uint64_t k) {
    benchmark::DoNotOptimize(p.cache.find_by_unique_pid(1000 + k));
  });
}

void BM_ByPidAndTime(benchmark::State& state) {
  RunLookups(state, true, [](Population& p, std::uint64_t k) {
    benchmark::DoNotOptimize(
        p.cache.find_by_pid(static_cast<std::uint32_t>(4 * (k % 1000) + 8), 10'000 * (k + 1) + 5));
  });
}

void BM_UnorderedMap(benchmark::State& state) {
  RunLookups(state, false, [](Population& p, std::uint64_t k) {
    auto it = p.map.find(1000 + k);
    benchmark::DoNotOptimize(it);
  });
}

}  // namespace

// "ratio" lines: the unordered_map's time over the cache's with as many
// threads, and each run at 8 threads against its own one-thread run (the
// throughput it gains).
int main(int argc, char** argv) {
  velta_bench::PeerRatioReporter reporter(false, "an unordered_map");
  for (auto* bm : {BM_ByUniquePid, BM_ByPidAndTime, BM_UnorderedMap}) {
    const char* name = bm == BM_ByUniquePid    ? "BM_ByUniquePid"
                       : bm == BM_ByPidAndTime ? "BM_ByPidAndTime"
                                               : "BM_UnorderedMap";
    benchmark::RegisterBenchmark(name, bm)
        ->Arg(2000)
        ->Arg(10000)
        ->Threads(1)
        ->Threads(8)
        ->UseRealTime();
  }
  for (const char* n : {"/2000", "/10000"}) {
    for (const char* threads : {"/real_time/threads:1", "/real_time/threads:8"}) {
      for (const char* ours : {"BM_ByUniquePid", "BM_ByPidAndTime"}) {
        reporter.Compare(std::string(ours) + n + threads,
                         std::string("BM_UnorderedMap") + n + threads);
      }
    }
    for (const char* ours : {"BM_ByUniquePid", "BM_ByPidAndTime", "BM_UnorderedMap"}) {
      reporter.Compare(std::string(ours) + n + "/real_time/threads:8",
                       std::string(ours) + n + "/real_time/threads:1", "its one-thread run");
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
