// Settings manager: GetSettings latency (p50, p99) from the cache and from the
// section file, on 1 and 16 threads; the clone-and-merge cost of a section
// with 10k filter rules under a policy that enforces the whole list.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/base/testing/host_root_test.h"
#include "settings/store/section_table.h"
#include "tool/system/velta_error.h"
#include "tool/system/work_queue.h"
#include "velta/detail/settings_manager.h"
#include "velta/detail/settings_signals.h"

namespace {

using namespace VELTA;
using namespace VELTA::Settings;

class Notifier : public BL::SettingsEventNotifier {
 public:
  void WriteSettingsChangedEvent(const BL::SettingsChangeRecord&) override {}
  void WritePolicyActivatedEvent(const BL::SettingsChangeRecord&) override {}
  void WritePolicyActivationFailedEvent(const BL::SettingsChangeRecord&) override {}
  void WritePolicyDeactivatedEvent(const BL::SettingsChangeRecord&) override {}
  void WritePolicyDeactivationFailedEvent(const BL::SettingsChangeRecord&) override {}
};

class Agent : public BL::SettingsManagerAgent {
 public:
  Agent() { queue_.start(); }
  ~Agent() override { queue_.stop(WorkQueue::StopMode::kDiscard); }
  std::unique_ptr<BL::ImpersonationScope> ImpersonateServiceToken() override {
    return std::make_unique<BL::ImpersonationScope>();
  }
  BL::SettingsSignalCommutator& GetSignalCommutator() override { return commutator_; }
  WorkQueue& GetWorkQueue() override { return queue_; }
  BL::SettingsEventNotifier& GetEventNotifier() override { return notifier_; }

 private:
  BL::SettingsSignalCommutator commutator_;
  WorkQueue queue_;
  Notifier notifier_;
};

// One store for the whole run: a host root with the Application section and a
// policy for it.
struct Store {
  Store() {
    BL::SettingsManager manager(&agent, false);
    manager.SetSettings(ApplicationSettings());
    PolicyHolder<ApplicationPolicy> policy;
    policy.Get().Mode.Value = 3;
    policy.Get().Mode.Mandatory = true;
    manager.SetPolicy(policy);
  }
  platform::testing::ScopedHostRoot root;
  Agent agent;
};

Store& SharedStore() {
  static Store store;
  return store;
}

void ReportPercentiles(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] =
      benchmark::Counter(micros[micros.size() / 2], benchmark::Counter::kAvgThreads);
  state.counters["p99_us"] =
      benchmark::Counter(micros[std::min(micros.size() - 1, micros.size() * 99 / 100)],
                         benchmark::Counter::kAvgThreads);
}

template <class Call>
void Measure(benchmark::State& state, Call&& call) {
  std::vector<double> micros;
  micros.reserve(1 << 16);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    call();
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  ReportPercentiles(state, micros);
}

BL::SettingsManager& SharedManager() {
  static BL::SettingsManager manager(&SharedStore().agent, false);
  return manager;
}

void BM_GetSettingsCached(benchmark::State& state) {
  auto& manager = SharedManager();
  manager.GetSettings(1);  // fills the cache
  Measure(state, [&] { benchmark::DoNotOptimize(manager.GetSettings(1)); });
}
BENCHMARK(BM_GetSettingsCached)->Threads(1)->Threads(16)->UseRealTime();

void BM_GetSettingsUncached(benchmark::State& state) {
  auto& store = SharedStore();
  // A new manager has an empty cache: every call reads and parses the file.
  Measure(state, [&] {
    BL::SettingsManager manager(&store.agent, false);
    benchmark::DoNotOptimize(manager.GetSettings(1));
  });
}
BENCHMARK(BM_GetSettingsUncached)->Threads(1)->Threads(16)->UseRealTime();

void BM_CloneAndMerge10kRules(benchmark::State& state) {
  SettingsHolder<CreateProcessNotificationSettings> section;
  for (int i = 0; i < 10000; ++i) {
    auto rule = std::make_shared<ExecImageMatchRule>();
    rule->Process.Path = L"C:\\Program Files\\Vendor\\app" + std::to_wstring(i) + L".exe";
    section.Get().ExcludeFilterRules.Local.push_back(rule);
  }
  PolicyHolder<CreateProcessNotificationPolicy> policy;
  policy.Get().ExcludeFilterRules.Mandatory = true;
  policy.Get().ExcludeFilterRules.KeepLocal = true;
  for (auto _ : state) {
    auto copy = section.Clone();
    copy->ApplyPolicy(policy);
    benchmark::DoNotOptimize(copy);
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_CloneAndMerge10kRules)->Unit(benchmark::kMillisecond);

}  // namespace
