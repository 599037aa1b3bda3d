// The registry walk of the audit collectors over a host root with 100,000
// values in 10,000 keys, with and without building a registry item per
// record, beside a raw loop of RegQueryInfoKey, RegEnumKeyEx and RegEnumValue
// over the same tree. The walk reads each key's owner besides; the goal is at
// least 0.7 of the raw loop.
// Beside it, a full single-threaded autorun scan with the publisher's options
// over the same host root with the catalogue's machine keys filled (values
// and subkeys naming programs on disk), against a raw enumeration of the same
// keys and values; resolution, file checks and the catalogue's empty places
// are the scan's extra, the goal is at least 0.5 of the raw enumeration.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../peer_ratio.h"
#include "platform/base/environment.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/text.h"
#include "platform/fs/path.h"
#include "platform/registry/registry.h"
#include "tool/system/winreg.h"
#include "tool/system_audit/autoruns/area_scanner.h"
#include "tool/system_audit/autoruns/reg_key_processor.h"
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

// Runs `pass` per iteration and reports the records of one pass per second.
template <typename Pass>
void Counted(benchmark::State& state, Pass pass) {
  std::size_t records = 0;
  for (auto _ : state) records = pass();
  state.counters["records/s"] = benchmark::Counter(static_cast<double>(records),
                                                   benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Walk(benchmark::State& state) {
  Shared();
  Counted(state, [] { return Walk(false); });
}

void BM_WalkWithTerms(benchmark::State& state) {
  Shared();
  Counted(state, [] { return Walk(true); });
}

void BM_RawLoop(benchmark::State& state) {
  Shared();
  Counted(state, RawWalk);
}

// The publisher's options: areas 1 to 17, 20, 18, 19, system root, %Path%
// and the current user.
system_audit::area_scanner::options AutorunOptions() {
  system_audit::area_scanner::options options;
  for (int a = 1; a <= 17; ++a)
    options.areas.push_back(static_cast<system_audit::autoruns::areas::type>(a));
  for (int a : {20, 18, 19})
    options.areas.push_back(static_cast<system_audit::autoruns::areas::type>(a));
  options.flags = 0x40000003;
  return options;
}

constexpr int kAutorunPrograms = 100;
// Entries per filled key: the registry's index enumeration reads a key's
// whole list for each index, so a key of thousands of entries would measure
// that alone.
constexpr int kAutorunEntriesPerKey = 50;

// A catalogue key the scan reads: every value (a_2), or one named value in
// every subkey (a_4).
struct FilledKey {
  HKEY root;
  std::wstring subpath;
  bool per_subkey;
  std::wstring value_name;
};

void SetProgramValue(HKEY key, const std::wstring& name, int n) {
  const auto data = platform::Utf16LeEncode(
      L"C:\\Apps\\p" + std::to_wstring(n % kAutorunPrograms) + L".exe", true);
  reg::RegSetValueEx(key, name, reg::REG_SZ, data.data(), static_cast<DWORD>(data.size()));
}

// The catalogue's machine keys read by value or by subkey, filled with
// entries naming a hundred programs on disk, beside the 100,000 values of
// the walk's tree. The machine's class keys are left out: HKEY_CLASSES_ROOT
// shows them again under other locations.
struct AutorunTree {
  std::vector<FilledKey> keys;
  AutorunTree() {
    Shared();
    platform::SetEnvironmentVariable(L"SystemRoot", L"C:\\Windows");
    platform::SetEnvironmentVariable(L"Path", L"C:\\Windows\\System32");
    for (int p = 0; p < kAutorunPrograms; ++p) {
      const auto host = platform::fs::ToHostPath(L"C:\\Apps\\p" + std::to_wstring(p) + L".exe");
      std::filesystem::create_directories(host.parent_path());
      std::ofstream(host) << "MZ";
    }
    system_audit::area_scanner scanner(AutorunOptions(), {});
    auto processor = std::make_shared<system_audit::autoruns::detail::reg_key_processor>(
        AutorunOptions(), [](void*, const system_audit::autoruns::entry&) { return true; }, nullptr,
        system_audit::autoruns::continue_predicate{});
    std::vector<system_audit::autoruns::detail::area_location> list;
    for (const auto& routine : system_audit::area_scanner::impl::scan_order())
      (scanner.implementation().*routine.prepare)(processor, list);
    for (const auto& location : list) {
      const bool by_value = location.label == L"a_2";
      if ((!by_value && location.label != L"a_4") ||
          !location.key.starts_with(L"HKEY_LOCAL_MACHINE\\") ||
          location.key.find(L"\\Classes") != std::wstring::npos)
        continue;
      const auto [root, subpath] = winreg::find_root_key(location.key);
      keys.push_back({root, subpath, !by_value, location.third});
    }
    int n = 0;
    for (const FilledKey& filled : keys) {
      HKEY key = nullptr;
      if (reg::RegCreateKeyEx(filled.root, filled.subpath, 0, reg::KEY_ALL_ACCESS, &key) != 0)
        std::abort();
      for (int e = 0; e < kAutorunEntriesPerKey; ++e, ++n) {
        if (!filled.per_subkey) {
          SetProgramValue(key, L"v" + std::to_wstring(e), n);
          continue;
        }
        HKEY sub = nullptr;
        if (reg::RegCreateKeyEx(key, L"s" + std::to_wstring(e), 0, reg::KEY_ALL_ACCESS, &sub) != 0)
          std::abort();
        SetProgramValue(sub, filled.value_name, n);
        reg::RegCloseKey(sub);
      }
      reg::RegCloseKey(key);
    }
  }
};

AutorunTree& SharedAutorunTree() {
  static AutorunTree tree;
  return tree;
}

std::size_t AutorunScan() {
  std::size_t records = 0;
  system_audit::area_scanner scanner(AutorunOptions(), {});
  scanner.scan(
      [&](void*, const system_audit::autoruns::entry&) {
        ++records;
        return true;
      },
      nullptr);
  return records;
}

// The same keys opened, their values read by index or their subkeys opened
// and the named value read.
std::size_t AutorunRawLoop() {
  std::size_t values = 0;
  for (const FilledKey& filled : SharedAutorunTree().keys) {
    HKEY key = nullptr;
    if (reg::RegOpenKeyEx(filled.root, filled.subpath, 0, reg::KEY_READ, &key) != 0) continue;
    std::wstring name;
    DWORD type = 0;
    std::vector<BYTE> data;
    if (!filled.per_subkey) {
      for (DWORD i = 0; reg::RegEnumValue(key, i, &name, &type, &data) == 0; ++i) ++values;
    } else {
      for (DWORD i = 0; reg::RegEnumKeyEx(key, i, &name) == 0; ++i) {
        HKEY sub = nullptr;
        if (reg::RegOpenKeyEx(key, name, 0, reg::KEY_READ, &sub) != 0) continue;
        BYTE buffer[520];
        DWORD size = sizeof buffer;
        if (reg::RegQueryValueEx(sub, filled.value_name, &type, buffer, &size) == 0) ++values;
        reg::RegCloseKey(sub);
      }
    }
    reg::RegCloseKey(key);
  }
  return values;
}

void BM_AutorunScan(benchmark::State& state) {
  SharedAutorunTree();
  Counted(state, AutorunScan);
}

void BM_AutorunRawLoop(benchmark::State& state) {
  SharedAutorunTree();
  Counted(state, AutorunRawLoop);
}

}  // namespace

int main(int argc, char** argv) {
  velta_bench::PeerRatioReporter reporter(true, "the raw registry loop");
  benchmark::RegisterBenchmark("Walk", BM_Walk)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("WalkWithTerms", BM_WalkWithTerms)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("RawLoop", BM_RawLoop)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("AutorunScan", BM_AutorunScan)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("AutorunRawLoop", BM_AutorunRawLoop)->Unit(benchmark::kMillisecond);
  reporter.Compare("Walk", "RawLoop");
  reporter.Compare("WalkWithTerms", "RawLoop");
  reporter.Compare("AutorunScan", "AutorunRawLoop");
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
  // Every filled value is reported once by the scan.
  const std::size_t autorun_values = AutorunRawLoop();
  const std::size_t autorun_records = AutorunScan();
  std::printf("autorun values: scan %zu records, raw loop %zu values\n", autorun_records,
              autorun_values);
  if (autorun_records != autorun_values || autorun_values == 0) {
    std::fprintf(stderr, "the autorun scan and the raw loop disagree\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
