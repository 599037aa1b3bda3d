// The process table under the load the driver puts on it: every file, image
// and thread callback looks its process's entry up by object, from many
// threads at once, while process starts and exits insert and remove entries.
// Lookups per second with 1,000 and 10,000 tracked processes on 1 and 8
// threads, with one thread inserting and removing 20,000 entries a second
// all the while, a hundred times a busy host's process starts ("churn"
// counts its insert-plus-remove pairs per second). Flat out, the churn alone
// decided what the readers got: how often they found the lock free between
// two writes, and the one-thread and eight-thread runs had different churns.
//
// The same with the entries inserted in shuffled order shows what the shape
// of the table's tree costs: entries inserted with ascending ids, as process
// starts bring them, must not make lookups grow with the table.
//
// Beside it, the same work on a std::map under a std::shared_mutex with an
// atomic reference count (the peer): the ratio shows what the kernel-style
// table costs over the plainest shared-lock design.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/peer_ratio.h"
#include "platform/base/testing/process_host_root.h"
#include "platform/kernel/process.h"
#include "platform/kernel/runtime.h"
#include "platform/kernel/test_control.h"
#include "tavsen/process/process_table.h"

namespace {

namespace k = platform::kernel;
namespace test = platform::kernel::test;
using namespace tavsen;

// Processes kept apart from the tracked ones, inserted and removed by churn.
constexpr size_t kChurnProcesses = 256;

void SetUpRoot() {
  platform::testing::UseProcessHostRoot("velta-tavsen-process-bench-");
}

// A start record as the process start fills it (names, hashes, relatives).
struct StartData {
  std::u16string image;
  std::u16string command;
};

TavsenProcessStartRecord RecordOf(const test::ProcessOutcome& outcome, const StartData& data) {
  TavsenProcessStartRecord record;
  record.Process = outcome.process;
  record.ProcessId = outcome.processId;
  record.ProcessCreateTime = k::PsGetProcessCreateTimeQuadPart(outcome.process);
  record.ParentProcessId = 4;
  record.CreatingProcessId = 4;
  TavsenQueryProcessUniqueId(outcome.process, &record.ProcessUniqueId);
  record.ImageName = {static_cast<USHORT>(data.image.size() * 2),
                      static_cast<USHORT>(data.image.size() * 2),
                      const_cast<char16_t*>(data.image.data())};
  record.CommandLine = {static_cast<USHORT>(data.command.size() * 2),
                        static_cast<USHORT>(data.command.size() * 2),
                        const_cast<char16_t*>(data.command.data())};
  record.HasSha256 = true;
  for (int i = 0; i < 32; ++i) record.Sha256[i] = static_cast<UCHAR>(outcome.processId + i);
  record.Md5Length = 16;
  return record;
}

// The peer: the same key, a shared lock, an atomic count per entry.
struct PeerEntry {
  std::atomic<long> references{1};
  PEPROCESS process;
};
struct PeerTable {
  std::shared_mutex lock;
  std::map<std::pair<ULONG64, LONGLONG>, PeerEntry*> entries;

  static std::pair<ULONG64, LONGLONG> KeyOf(PEPROCESS process) {
    return {reinterpret_cast<ULONG64>(k::PsGetProcessId(process)),
            k::PsGetProcessCreateTimeQuadPart(process)};
  }
  PeerEntry* Lookup(PEPROCESS process) {
    std::shared_lock guard(lock);
    auto it = entries.find(KeyOf(process));
    if (it == entries.end()) return nullptr;
    it->second->references.fetch_add(1);
    return it->second;
  }
  static void Release(PeerEntry* entry) {
    if (entry->references.fetch_sub(1) == 1) delete entry;
  }
  void Insert(PEPROCESS process) {
    auto* entry = new PeerEntry;
    entry->process = process;
    std::unique_lock guard(lock);
    auto [it, inserted] = entries.emplace(KeyOf(process), entry);
    if (!inserted) delete entry;
  }
  void Remove(PEPROCESS process) {
    PeerEntry* entry = nullptr;
    {
      std::unique_lock guard(lock);
      auto it = entries.find(KeyOf(process));
      if (it == entries.end()) return;
      entry = it->second;
      entries.erase(it);
    }
    Release(entry);
  }
  ~PeerTable() {
    for (auto& [key, entry] : entries) Release(entry);
  }
};

// One machine with `count` tracked processes and a churn thread that runs
// while a benchmark does. The entries go in in start order (ids ascending, as
// process starts bring them) or shuffled.
class Machine {
 public:
  Machine(size_t count, bool shuffled) : count_(count), shuffled_(shuffled) {
    SetUpRoot();
    kernel_ = std::make_unique<k::Kernel>();
    if (TavsenInitializeProcessTable() < 0) std::abort();
    for (size_t i = 0; i < count + kChurnProcesses; ++i) {
      test::ProcessStart start;
      start.parentId = 4;
      start.imagePath = u"\\Device\\HarddiskVolume1\\p" + Digits(i) + u".exe";
      start.commandLine = u"p" + Digits(i) + u".exe --run";
      auto outcome = test::StartProcess(start);
      if (outcome.status < 0) std::abort();
      data_.push_back({start.imagePath, start.commandLine});
      outcomes_.push_back(outcome);
    }
    std::vector<size_t> order(count);
    for (size_t i = 0; i < count; ++i) order[i] = i;
    if (shuffled) std::shuffle(order.begin(), order.end(), std::mt19937(1));
    for (size_t i : order) {
      Insert(i);
      peer_.Insert(outcomes_[i].process);
    }
  }
  ~Machine() {
    StopChurn();
    TavsenTeardownProcessTable();
    kernel_.reset();
  }

  size_t count() const { return count_; }
  bool shuffled() const { return shuffled_; }
  PEPROCESS Tracked(size_t i) const { return outcomes_[i % count_].process; }
  PeerTable& peer() { return peer_; }
  long ChurnPairs() const { return churn_.load(std::memory_order_relaxed); }

  void StartChurn(bool peer) {
    StopChurn();
    stop_ = false;
    churner_ = std::thread([this, peer] {
      size_t next = 0;
      auto due = std::chrono::steady_clock::now();
      while (!stop_.load(std::memory_order_relaxed)) {
        const size_t i = count_ + next++ % kChurnProcesses;
        if (peer) {
          peer_.Insert(outcomes_[i].process);
          peer_.Remove(outcomes_[i].process);
        } else {
          // The exit hands the reference of its lookup to the removal.
          Insert(i);
          TavsenProcessEntry* entry = nullptr;
          if (TavsenLookupProcessEntry(outcomes_[i].process, &entry) >= 0) {
            TavsenRemoveProcessEntry(entry);
          }
        }
        churn_.fetch_add(1, std::memory_order_relaxed);
        due += std::chrono::microseconds(50);
        std::this_thread::sleep_until(due);
      }
    });
  }
  void StopChurn() {
    stop_ = true;
    if (churner_.joinable()) churner_.join();
  }

 private:
  static std::u16string Digits(size_t value) {
    std::string text = std::to_string(value);
    return std::u16string(text.begin(), text.end());
  }
  void Insert(size_t i) {
    auto record = RecordOf(outcomes_[i], data_[i]);
    TavsenProcessEntry* entry = nullptr;
    if (TavsenInsertProcessEntry(&record, &entry) < 0) std::abort();
    TavsenReleaseProcessEntry(entry, 1);
    TavsenFreeStartRecordBuffers(&record);
  }

  size_t count_;
  bool shuffled_;
  std::unique_ptr<k::Kernel> kernel_;
  std::vector<StartData> data_;
  std::vector<test::ProcessOutcome> outcomes_;
  PeerTable peer_;
  std::thread churner_;
  std::atomic<bool> stop_{true};
  std::atomic<long> churn_{0};
};

std::unique_ptr<Machine> g_machine;

// Builds the machine for the run's table size and insertion order (kept
// between runs that share them: starting 10,000 processes takes a while) and
// starts the churn. The peer's map does not care for the order.
template <bool Peer, bool Shuffled>
void SetUpRun(const benchmark::State& state) {
  const auto count = static_cast<size_t>(state.range(0));
  if (!g_machine || g_machine->count() != count || (!Peer && g_machine->shuffled() != Shuffled)) {
    g_machine.reset();
    g_machine = std::make_unique<Machine>(count, Shuffled);
  }
  g_machine->StartChurn(Peer);
}
void TearDownRun(const benchmark::State&) {
  g_machine->StopChurn();
}

template <bool Peer>
void Lookup(benchmark::State& state) {
  Machine& machine = *g_machine;
  // Each thread walks the tracked processes from its own place with a
  // stride that is odd, so the threads touch different entries.
  size_t i = static_cast<size_t>(state.thread_index()) * 7919;
  const long churnStart = machine.ChurnPairs();
  long misses = 0;
  for (auto _ : state) {
    PEPROCESS process = machine.Tracked(i);
    i += 2654435761u;
    if constexpr (Peer) {
      PeerEntry* entry = machine.peer().Lookup(process);
      if (entry) {
        benchmark::DoNotOptimize(entry->process);
        PeerTable::Release(entry);
      } else {
        ++misses;
      }
    } else {
      TavsenProcessEntry* entry = nullptr;
      if (TavsenLookupProcessEntry(process, &entry) >= 0) {
        benchmark::DoNotOptimize(entry->ProcessUniqueId);
        TavsenReleaseProcessEntry(entry, 1);
      } else {
        ++misses;
      }
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (misses) state.SkipWithError("a tracked process was not found");
  if (state.thread_index() == 0) {
    state.counters["churn"] = benchmark::Counter(
        static_cast<double>(machine.ChurnPairs() - churnStart), benchmark::Counter::kIsRate);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Registered size by size, ours then the peer, so each machine is built once.
  velta_bench::PeerRatioReporter reporter(false, "the shared-mutex map");
  for (int size : {1000, 10000}) {
    const struct {
      const char* name;
      void (*run)(benchmark::State&);
      void (*setUp)(const benchmark::State&);
    } sides[] = {{"TableLookupByObject", Lookup<false>, SetUpRun<false, false>},
                 {"TableLookupShuffledInsert", Lookup<false>, SetUpRun<false, true>},
                 {"PeerSharedMutexMap", Lookup<true>, SetUpRun<true, true>}};
    for (const auto& side : sides) {
      benchmark::RegisterBenchmark(side.name, side.run)
          ->Arg(size)
          ->Threads(1)
          ->Threads(8)
          ->UseRealTime()
          ->Setup(side.setUp)
          ->Teardown(TearDownRun);
    }
    for (const char* threads : {"1", "8"}) {
      const std::string suffix = "/" + std::to_string(size) + "/real_time/threads:" + threads;
      reporter.Compare("TableLookupByObject" + suffix, "PeerSharedMutexMap" + suffix);
      reporter.Compare("TableLookupShuffledInsert" + suffix, "PeerSharedMutexMap" + suffix);
    }
    // What 8 threads gain over one.
    for (const char* run : {"TableLookupByObject", "TableLookupShuffledInsert", "PeerSharedMutexMap"}) {
      const std::string prefix = std::string(run) + "/" + std::to_string(size) + "/real_time/threads:";
      reporter.Compare(prefix + "8", prefix + "1", "its one-thread run");
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  g_machine.reset();
  return 0;
}
