// Cost of a log statement: a disabled record (global switch off, or channel
// level above the record), and an enabled record written to a file by 1, 8
// and 32 threads, beside spdlog's synchronous file sink doing the same work.
#include <benchmark/benchmark.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <memory>
#include <string>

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

}  // namespace
