// The registry walk of the audit collectors over a host root with 100,000
// values in 10,000 keys, with and without building a registry item per
// record, beside a raw loop of RegQueryInfoKey, RegEnumKeyEx and RegEnumValue
// over the same tree. The walk reads each key's owner besides; the goal is at
// least 0.7 of the raw loop.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../peer_ratio.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/registry/registry.h"
#include "tool/system_audit/ioc/terms/registry_item.h"
#include "tool/system_audit/registry_enumerator.h"

namespace {

namespace reg = platform::registry;
constexpr const wchar_t* kRoot = L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Bench";
constexpr int kGroups = 100;
constexpr int kKeysPerGroup = 100;  // 10,000 keys below the groups
constexpr int kValuesPerKey = 10;   // 100,000 values

struct Tree {
  platform::testing::ScopedHostRoot root;
  Tree() {
    for (int g = 0; g < kGroups; ++g) {
      for (int k = 0; k < kKeysPerGroup; ++k) {
        HKEY key = nullptr;
        const std::wstring path =
            L"SOFTWARE\\Bench\\g" + std::to_wstring(g) + L"\\k" + std::to_wstring(k);
        if (reg::RegCreateKeyEx(HKEY_LOCAL_MACHINE, path, 0, reg::KEY_ALL_ACCESS, &key) != 0)
          std::abort();
        for (int v = 0; v < kValuesPerKey; ++v) {
          const DWORD data = static_cast<DWORD>(g * k + v);
          reg::RegSetValueEx(key, L"v" + std::to_wstring(v), reg::REG_DWORD,
                             reinterpret_cast<const BYTE*>(&data), sizeof data);
        }
        reg::RegCloseKey(key);
      }
    }
  }
};

Tree& Shared() {
  static Tree tree;
  return tree;
}

// The raw loop: every key depth first, its values read by index.
std::size_t RawWalk() {
  std::size_t values = 0;
  HKEY top = nullptr;
  if (reg::RegOpenKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Bench", 0, reg::KEY_READ, &top) != 0)
    std::abort();
  std::vector<HKEY> stack{top};
  while (!stack.empty()) {
    HKEY key = stack.back();
    stack.pop_back();
    reg::RegKeyInfo info;
    reg::RegQueryInfoKey(key, &info);
    std::wstring name;
    DWORD type = 0;
    std::vector<BYTE> data;
    for (DWORD i = 0; reg::RegEnumValue(key, i, &name, &type, &data) == 0; ++i) ++values;
    if (info.values == 0) ++values;  // the walk's record of a key alone
    for (DWORD i = 0; reg::RegEnumKeyEx(key, i, &name) == 0; ++i) {
      HKEY child = nullptr;
      if (reg::RegOpenKeyEx(key, name, 0, reg::KEY_READ, &child) == 0) stack.push_back(child);
    }
    reg::RegCloseKey(key);
  }
  return values;
}

std::size_t Walk(bool terms) {
  std::size_t records = 0;
  system_audit::registry_enumerator::enumerate(
      kRoot, [&](const system_audit::registry_key_info& r) {
        if (terms) {
          const system_audit::ioc::terms::registry_item item(r);
          benchmark::DoNotOptimize(item.attribute(L"RegistryItem/Text"));
        }
        ++records;
        return true;
      });
  return records;
}

void BM_Walk(benchmark::State& state) {
  Shared();
  std::size_t records = 0;
  for (auto _ : state) records = Walk(false);
  state.counters["records/s"] = benchmark::Counter(static_cast<double>(records),
                                                   benchmark::Counter::kIsIterationInvariantRate);
}

void BM_WalkWithTerms(benchmark::State& state) {
  Shared();
  std::size_t records = 0;
  for (auto _ : state) records = Walk(true);
  state.counters["records/s"] = benchmark::Counter(static_cast<double>(records),
                                                   benchmark::Counter::kIsIterationInvariantRate);
}

void BM_RawLoop(benchmark::State& state) {
  Shared();
  std::size_t values = 0;
  for (auto _ : state) values = RawWalk();
  state.counters["records/s"] = benchmark::Counter(static_cast<double>(values),
                                                   benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

int main(int argc, char** argv) {
  velta_bench::PeerRatioReporter reporter(true, "the raw registry loop");
  benchmark::RegisterBenchmark("Walk", BM_Walk)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("WalkWithTerms", BM_WalkWithTerms)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("RawLoop", BM_RawLoop)->Unit(benchmark::kMillisecond);
  reporter.Compare("Walk", "RawLoop");
  reporter.Compare("WalkWithTerms", "RawLoop");
  benchmark::Initialize(&argc, argv);
  Shared();
  // Both sides must count the same records before their times mean anything.
  const std::size_t walked = Walk(false);
  const std::size_t raw = RawWalk();
  std::printf("records: walk %zu, raw loop %zu\n", walked, raw);
  if (walked != raw || walked < static_cast<std::size_t>(kGroups * kKeysPerGroup * kValuesPerKey)) {
    std::fprintf(stderr, "the walk and the raw loop disagree\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
