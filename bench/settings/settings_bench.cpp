// Settings manager: GetSettings latency (p50, p99) from the cache and from the
// section file, on 1 and 16 threads; the clone-and-merge cost of a section
// with 10k filter rules under a policy that enforces the whole list. Each row
// has its peer beside it: the uncached read against reading the same section
// and policy files and parsing them with libxml2, the clone-and-merge against
// a plain deep copy of the rules; the ratios are printed after the runs.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../peer_ratio.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/testing/throw_hook.h"
#include "platform/fs/path.h"
#include "settings/store/section_table.h"
#include "tool/system/velta_error.h"
#include "tool/system/work_queue.h"
#include "velta/detail/section_files.h"
#include "velta/detail/settings_manager.h"
#include "velta/detail/settings_signals.h"

// Every C++ exception thrown in the process passes here: counted, then handed
// to the runtime's own __cxa_throw, so the read rows can report exceptions per
// read (the normal path should throw none).
namespace {
std::atomic<std::uint64_t> g_thrown{0};
std::atomic<std::uint64_t> g_stats{0};
}  // namespace

VELTA_DEFINE_THROW_HOOK(g_thrown.fetch_add(1, std::memory_order_relaxed))

// Every stat-family call made through the C library is counted the same way
// (path resolution is the reader's main source of them).
#define VELTA_COUNT_STAT(name, params, args)                                  \
  extern "C" int name params {                                                \
    using Next = int(*) params;                                               \
    static const auto next = reinterpret_cast<Next>(dlsym(RTLD_NEXT, #name)); \
    g_stats.fetch_add(1, std::memory_order_relaxed);                          \
    return next args;                                                         \
  }
VELTA_COUNT_STAT(stat, (const char* path, struct stat* buf), (path, buf))
VELTA_COUNT_STAT(lstat, (const char* path, struct stat* buf), (path, buf))
VELTA_COUNT_STAT(fstatat, (int dir, const char* path, struct stat* buf, int flags),
                 (dir, path, buf, flags))
VELTA_COUNT_STAT(statx, (int dir, const char* path, int flags, unsigned mask, struct statx* buf),
                 (dir, path, flags, mask, buf))
#undef VELTA_COUNT_STAT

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
// policy for it, and the SelfDefence section without a policy.
struct Store {
  Store() {
    BL::SettingsManager manager(&agent, false);
    manager.SetSettings(ApplicationSettings());
    manager.SetSettings(SelfDefenceSettings());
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
  const std::uint64_t thrownBefore = g_thrown.load();
  const std::uint64_t statsBefore = g_stats.load();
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
  // Other threads' throws land in the same count: per-read figures are exact
  // on one thread and an average on several.
  state.counters["throws"] = benchmark::Counter(
      static_cast<double>(g_thrown.load() - thrownBefore) / static_cast<double>(state.threads()),
      benchmark::Counter::kAvgIterations);
  state.counters["stats"] = benchmark::Counter(
      static_cast<double>(g_stats.load() - statsBefore) / static_cast<double>(state.threads()),
      benchmark::Counter::kAvgIterations);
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

// The same for a section whose policy file is missing: the read of the
// policy finds no file (its folder exists) and answers "Policy was not found".
void BM_GetSettingsUncachedWithoutPolicy(benchmark::State& state) {
  auto& store = SharedStore();
  Measure(state, [&] {
    BL::SettingsManager manager(&store.agent, false);
    benchmark::DoNotOptimize(manager.GetSettings(23));
  });
}
BENCHMARK(BM_GetSettingsUncachedWithoutPolicy)->UseRealTime();

// The host files an uncached read of the Application section opens: its
// section file and its policy file.
std::vector<std::filesystem::path> ApplicationFiles() {
  SharedStore();
  return {platform::fs::ToHostPath(BL::detail::SectionFilePath(1)),
          platform::fs::ToHostPath(BL::detail::PolicyFilePath(1))};
}

std::string ReadWhole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Reads and parses one file; the root element's name, empty on failure.
std::string ParseRoot(const std::filesystem::path& path) {
  const std::string bytes = ReadWhole(path);
  xmlDocPtr doc = xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOBLANKS);
  std::string root;
  if (doc != nullptr) {
    if (const xmlNode* element = xmlDocGetRootElement(doc)) {
      root = reinterpret_cast<const char*>(element->name);
    }
    xmlFreeDoc(doc);
  }
  return root;
}

// The peer of the uncached read: the same two files read whole and parsed.
void BM_RawReadAndParse(benchmark::State& state) {
  static const std::vector<std::filesystem::path> files = ApplicationFiles();
  Measure(state, [&] {
    for (const auto& file : files) benchmark::DoNotOptimize(ParseRoot(file));
  });
}
BENCHMARK(BM_RawReadAndParse)->Threads(1)->Threads(16)->UseRealTime();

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

// The peer of the clone-and-merge: the same 10k rules copied one by one.
void BM_PlainCopy10kRules(benchmark::State& state) {
  std::vector<std::shared_ptr<ExecImageMatchRule>> rules;
  for (int i = 0; i < 10000; ++i) {
    auto rule = std::make_shared<ExecImageMatchRule>();
    rule->Process.Path = L"C:\\Program Files\\Vendor\\app" + std::to_wstring(i) + L".exe";
    rules.push_back(rule);
  }
  for (auto _ : state) {
    std::vector<std::shared_ptr<ExecImageMatchRule>> copy;
    copy.reserve(rules.size());
    for (const auto& rule : rules) copy.push_back(std::make_shared<ExecImageMatchRule>(*rule));
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_PlainCopy10kRules)->Unit(benchmark::kMillisecond);

// Both sides of each pair must see the same thing before they are timed: the
// manager answers the Application section with the policy's mode, the peer
// finds both files and parses them to elements of the same name.
bool SidesAgree() {
  BL::SettingsManager manager(&SharedStore().agent, false);
  const auto holder = manager.GetSettings(1);
  const auto* settings =
      holder ? dynamic_cast<const SettingsHolder<ApplicationSettings>*>(holder.get()) : nullptr;
  if (settings == nullptr || settings->Get().Mode.Get() != 3) {
    std::fprintf(stderr, "the manager does not answer the section with its policy\n");
    return false;
  }
  const auto files = ApplicationFiles();
  const std::string sectionRoot = ParseRoot(files[0]);
  if (sectionRoot.empty() || sectionRoot != ParseRoot(files[1])) {
    std::fprintf(stderr, "the peer does not parse both files to one section\n");
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // The clone-and-merge row and its peer free tens of megabytes per
  // iteration. Under glibc's dynamic trim threshold, whether that memory goes
  // back to the kernel (to be faulted in again on the next iteration) depends
  // on what ran earlier in the process: the peer alone took 30 ms, right after
  // the clone row 8 ms. Every row keeps its heap, so each ratio compares the
  // work of both sides, not the allocator's trimming.
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  benchmark::Initialize(&argc, argv);
  if (!SidesAgree()) return EXIT_FAILURE;
  // The read rows run on 16 threads too: wall time is compared.
  velta_bench::PeerRatioReporter reporter(false, "the peer");
  for (const char* threads : {"1", "16"}) {
    reporter.Compare(std::string("BM_GetSettingsUncached/real_time/threads:") + threads,
                     std::string("BM_RawReadAndParse/real_time/threads:") + threads);
  }
  reporter.Compare("BM_CloneAndMerge10kRules", "BM_PlainCopy10kRules");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
