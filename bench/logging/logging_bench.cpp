// Cost of a log statement: a disabled record (global switch off, or channel
// level above the record), and an enabled record written to a file by 1, 8
// and 32 threads, beside spdlog's synchronous file sink doing the same work.
// Before the runs both write one record and the texts are compared; after
// them the ratios (ours / spdlog, higher is better) are printed.
#include <benchmark/benchmark.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/peer_ratio.h"
#include "logging/configurator.h"
#include "logging/logger.h"
#include "platform/base/host_root.h"

namespace {

std::filesystem::path BenchRoot() {
  static const std::filesystem::path root = [] {
    auto dir = std::filesystem::temp_directory_path() / "velta-logging-bench";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "c" / "logs");
    platform::SetHostRoot(dir);
    return dir;
  }();
  return root;
}

logging::logger& Channel() {
  static logging::logger lg = logging::log_manager::default_manager().get_logger("bench");
  return lg;
}

void ConfigureFile() {
  BenchRoot();
  logging::configurator::default_configurator().configure(
      std::wstring(L"logging=on;layout=basic;sub-system=bench;sink=folder(C:\\logs);level=info"));
}

void BM_DisabledRecord_LoggingOff(benchmark::State& state) {
  BenchRoot();
  logging::configurator::default_configurator().configure(std::wstring(L"logging=off"));
  logging::logger& lg = Channel();
  for (auto _ : state) {
    LOGGING_STREAM(lg, logging::priority::debug) << "value " << 42;
  }
}
BENCHMARK(BM_DisabledRecord_LoggingOff);

void BM_DisabledRecord_LevelTooHigh(benchmark::State& state) {
  ConfigureFile();
  logging::logger& lg = Channel();
  for (auto _ : state) {
    LOGGING_STREAM(lg, logging::priority::debug) << "value " << 42;
  }
}
BENCHMARK(BM_DisabledRecord_LevelTooHigh);

void BM_EnabledFileRecord(benchmark::State& state) {
  if (state.thread_index() == 0) ConfigureFile();
  logging::logger& lg = Channel();
  for (auto _ : state) {
    LOGGING_STREAM(lg, logging::priority::info)
        << "MessageBroker: batch " << 42 << " sent to topic telemetry";
  }
  if (state.thread_index() == 0) {
    logging::configurator::default_configurator().configure(std::wstring(L"logging=off"));
  }
}
BENCHMARK(BM_EnabledFileRecord)
    ->Threads(1)
    ->Threads(8)
    ->Threads(32)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

std::shared_ptr<spdlog::logger> SpdLogger() {
  static std::shared_ptr<spdlog::logger> lg = [] {
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(
        (BenchRoot() / "spdlog.log").string(), true);
    auto l = std::make_shared<spdlog::logger>("bench", sink);
    // The same columns as the basic layout: time, pid, tid, level, channel, text.
    l->set_pattern("%H:%M:%S.%e %-5P %-5t %-10l [%n]  %v");
    l->set_level(spdlog::level::info);
    l->flush_on(spdlog::level::info);  // written before the statement returns, like ours
    return l;
  }();
  return lg;
}

void BM_SpdlogFileRecord(benchmark::State& state) {
  auto lg = SpdLogger();
  for (auto _ : state) {
    lg->info("MessageBroker: batch {} sent to topic telemetry", 42);
  }
}
BENCHMARK(BM_SpdlogFileRecord)
    ->Threads(1)
    ->Threads(8)
    ->Threads(32)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

bool EndsWith(const std::string& line, const std::string& tail) {
  return line.size() >= tail.size() &&
         line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
}

// The last record line (headers and footers aside) of the files under dir
// whose names start with prefix.
std::string LastRecord(const std::filesystem::path& dir, const std::string& prefix) {
  std::string last;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().filename().string().rfind(prefix, 0) != 0) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.find("[logger]") == std::string::npos && !line.empty()) last = line;
    }
  }
  return last;
}

// Both loggers write one record of the benchmark; both lines must end in the
// same text under the same channel.
bool BothWriteTheSameRecord() {
  ConfigureFile();
  LOGGING_STREAM(Channel(), logging::priority::info)
      << "MessageBroker: batch " << 42 << " sent to topic telemetry";
  logging::configurator::default_configurator().configure(std::wstring(L"logging=off"));
  SpdLogger()->info("MessageBroker: batch {} sent to topic telemetry", 42);
  const std::string tail = "MessageBroker: batch 42 sent to topic telemetry";
  const std::string ours = LastRecord(BenchRoot() / "c" / "logs", "");
  const std::string theirs = LastRecord(BenchRoot(), "spdlog");
  const auto same = [&](const std::string& line) {
    return EndsWith(line, tail) && line.find(" info ") != std::string::npos &&
           line.find("[bench]") != std::string::npos;
  };
  if (!same(ours) || !same(theirs)) {
    std::fprintf(stderr, "the records differ:\n  ours:   %s\n  spdlog: %s\n", ours.c_str(),
                 theirs.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!BothWriteTheSameRecord()) return 1;
  // Threads run at once: wall time per record is compared.
  velta_bench::PeerRatioReporter reporter(false, "spdlog");
  for (const char* threads : {"1", "8", "32"}) {
    reporter.Compare(std::string("BM_EnabledFileRecord/real_time/threads:") + threads,
                     std::string("BM_SpdlogFileRecord/real_time/threads:") + threads);
  }
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
