// A file scan of the YARA classifier (open through the file substitute, the
// rule set's lock, the records of every reported rule) beside YARA's own scan
// of the same bytes already in memory, with the same rules. The goal is at
// least 0.9 of YARA's figure.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../peer_ratio.h"
#include "platform/base/handle.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/fs/file_handle.h"
#include "tool/system_audit/yara_classifier.h"

// Last: YARA's ERROR_* macros clash with the Win32 codes.
#include <yara.h>
#undef ERROR_SUCCESS
#undef scan_context

namespace {

// 32 MiB, or 33,554,432 bytes. Both loops multiply their iterations by it for the throughput, and
// the planted texts take their offsets from it.
constexpr std::size_t kBytes = 32u << 20;

// A small rule set of the usual shapes: plain, no-case and wide texts, hex
// strings with wildcards and jumps, one expression.
constexpr const char* kRules = R"(
rule text_markers { strings: $a = "This program cannot" $b = "CreateRemoteThread" condition: any of them }
rule nocase_marker { strings: $a = "powershell -enc" nocase condition: $a }
rule wide_marker { strings: $a = "mimikatz" wide ascii condition: $a }
rule hex_wildcards { strings: $a = { 4D 5A ?? ?? 50 45 00 00 } condition: $a }
rule hex_jump { strings: $a = { E8 [4] 83 C4 ?? 5D C3 } condition: $a }
rule url_expression { strings: $a = /https?:\/\/[a-z0-9.]{4,32}\/gate\.php/ condition: $a }
rule ransom_note { meta: family = "demo" score = 80 strings: $a = "YOUR FILES ARE ENCRYPTED" $b = "bitcoin wallet" condition: all of them }
rule never_there { strings: $a = "zq9-not-in-the-data-zq9" condition: $a }
)";

// Holds the inputs of both sides: the same bytes as a file under the host root and as a string in
// memory, and the same rule text compiled once by the classifier and once by YARA directly. The
// root is declared first, so it is destroyed last, after the classifier.
struct Fixture {
  platform::testing::ScopedHostRoot root;
  std::string bytes;
  std::string path = "C:\\bench\\sample.bin";
  system_audit::yara::classifier classifier;
  YR_RULES* peer_rules = nullptr;

  Fixture() {
    // YARA has to be initialised before a compiler can be created below.
    if (yr_initialize() != 0) std::abort();
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    bytes.resize(kBytes);
    // A xorshift generator with a fixed seed, so every run scans the same bytes. The seed must not
    // be zero, because the generator would then produce only zeros. The top byte of each state is
    // kept.
    for (auto& byte : bytes) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      byte = static_cast<char>(state >> 56);
    }
    // Replaces as many bytes as it writes, so the size stays at kBytes and later offsets do not
    // move.
    const auto plant = [&](std::size_t at, const std::string& text) {
      bytes.replace(at, text.size(), text);
    };
    // The three texts satisfy text_markers, ransom_note (which needs both of its strings) and
    // url_expression. The check in main for at least 3 matches relies on them.
    plant(1000, "This program cannot be run in DOS mode");
    plant(kBytes / 3, "YOUR FILES ARE ENCRYPTED. Pay to this bitcoin wallet");
    plant(kBytes / 2, "http://evil.example/gate.php");
    const auto folder = root.path() / "c" / "bench";
    std::filesystem::create_directories(folder);
    // Each stream is a temporary that closes at the end of its statement, so the rules are fully
    // written before they are opened below.
    std::ofstream(folder / "sample.bin", std::ios::binary) << bytes;
    std::ofstream(folder / "rules.yar") << kRules;

    auto compiler = classifier.create_compiler();
    namespace fs = platform::fs;
    HANDLE file = fs::CreateFileW(L"C:\\bench\\rules.yar", fs::GENERIC_READ, fs::FILE_SHARE_READ,
                                  nullptr, fs::OPEN_EXISTING, 0, nullptr);
    // The handle stays open until the rules have been read through it. The classifier takes the
    // compiled rules only after that.
    classifier.add_rules(compiler.get(), file, "rules.yar");
    platform::CloseHandle(file);
    classifier.take_rules(compiler.get());

    YR_COMPILER* peer = nullptr;
    // Any non-zero result stops the chain and aborts, so the peer never scans with a partial rule
    // set.
    if (yr_compiler_create(&peer) != 0 || yr_compiler_add_string(peer, kRules, nullptr) != 0 ||
        yr_compiler_get_rules(peer, &peer_rules) != 0)
      std::abort();
    yr_compiler_destroy(peer);
  }
};

// Built on the first call. The comparison in main makes that call, which keeps data generation and
// rule compilation out of the timed loops.
Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

// YARA also reports other events here, so only matches are counted. Continuing lets the scan go
// through all the rules.
int CountMatching(YR_SCAN_CONTEXT*, int message, void*, void* user_data) {
  if (message == CALLBACK_MSG_RULE_MATCHING) ++*static_cast<int*>(user_data);
  return CALLBACK_CONTINUE;
}

int ScanFile() {
  // A fresh context for each scan, so the count covers this scan's results alone.
  system_audit::yara::scan_context context(0, 0, 0, "", "");
  if (!Shared().classifier.scan_file(Shared().path, context)) std::abort();
  return static_cast<int>(context.results.size());
}

int ScanMem() {
  int matching = 0;
  const auto& bytes = Shared().bytes;
  // The flags and the timeout are both 0, which means a default scan with no time limit.
  if (yr_rules_scan_mem(Shared().peer_rules, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                        bytes.size(), 0, CountMatching, &matching, 0) != 0)
    std::abort();
  return matching;
}

void BM_ScanFile(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ScanFile());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

void BM_ScanMem(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ScanMem());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

}  // namespace

int main(int argc, char** argv) {
  velta_bench::PeerRatioReporter reporter(true, "yr_rules_scan_mem");
  benchmark::RegisterBenchmark("ScanFile", BM_ScanFile)->Unit(benchmark::kMillisecond)->MinTime(2);
  benchmark::RegisterBenchmark("ScanMem", BM_ScanMem)->Unit(benchmark::kMillisecond)->MinTime(2);
  // The library appends "/min_time:2.000" to the names because of MinTime(2). These strings must
  // change together with that value.
  reporter.Compare("ScanFile/min_time:2.000", "ScanMem/min_time:2.000");
  benchmark::Initialize(&argc, argv);
  // Both sides must report the same rules before their times mean anything.
  const int ours = ScanFile();
  const int peer = ScanMem();
  std::printf("matching rules: scan_file %d, yr_rules_scan_mem %d\n", ours, peer);
  // Equal counts are not enough: two scans that both found nothing would agree, hence the lower
  // bound of 3.
  if (ours != peer || ours < 3) {
    std::fprintf(stderr, "the two scans disagree\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
