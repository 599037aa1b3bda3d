// The system-critical-objects verifier with the shipped component: CheckFile
// and CheckProcess per second on 1 and 8 threads while a maintenance thread
// rebuilds the component environment with ResetLocator every second, as a
// bases update does ("resets" counts the rebuilds during a run).
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "component/tests/recording_tracer.h"
#include "component/tests/test_locator.h"
#include "platform/base/testing/process_host_root.h"
#include "velta/sco_verifier.h"

namespace {

using VELTA::BL::ScoFile;
using VELTA::BL::ScoProcess;
using VELTA::BL::SystemCriticalObjectsVerifier;

namespace fs = std::filesystem;

// The product's folders under a host root of the bench's own, with the
// shipped component in the data folder and its list in the bases.
void SetUpRoot() {
  static bool done = false;
  if (done) return;
  done = true;
  const fs::path& root = platform::testing::UseProcessHostRoot("velta-sco-bench-");
  const auto data = root / "c" / "ProgramData" / "Velta" / "Data";
  const auto bases = root / "c" / "ProgramData" / "Velta" / "Bases" / "Current";
  fs::create_directories(data);
  fs::create_directories(bases);
  for (const auto& dir : {data, bases}) ::chmod(dir.c_str(), 0755);
  fs::copy_file(fs::path(SCO_MODULE_DIR) / "sys_critical_obj.dll", data / "sys_critical_obj.dll");
  ::chmod((data / "sys_critical_obj.dll").c_str(), 0644);
  fs::copy_file(SCO_LIST_FILE, bases / "sco_critical.lst");
}

class Bench {
 public:
  Bench() {
    SetUpRoot();
    VELTA::BL::ScoVerifierEnvironment environment;
    environment.create_locator = [this] {
      std::lock_guard lock(locatorsMutex_);
      locators_.push_back(
          ozu::objptr<ozu::testing::TestLocator>::Attach(new ozu::testing::TestLocator));
      // Objects made over the locator keep its tracer.
      locators_.back()->tracer =
          ozu::objptr<ozu::ITracer>::Attach(new ozu::testing::RecordingTracer);
      return ozu::objptr<ozu::IServiceLocator>(locators_.back().get());
    };
    environment.data_folder = L"C:\\ProgramData\\Velta\\Data\\";
    environment.bases_folder = L"C:\\ProgramData\\Velta\\Bases\\Current\\";
    environment.system_root = L"C:\\Windows";
    verifier_ = std::make_unique<SystemCriticalObjectsVerifier>(environment);
    if (!verifier_->HasComponent()) std::abort();
  }
  ~Bench() {
    StopResets();
    verifier_.reset();
    for (auto& locator : locators_) locator->Shutdown();
  }

  SystemCriticalObjectsVerifier& verifier() { return *verifier_; }
  long Resets() const { return resets_.load(); }

  void StartResets() {
    StopResets();
    stop_ = false;
    resetter_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      while (!wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stop_; })) {
        verifier_->ResetLocator();
        resets_.fetch_add(1);
      }
    });
  }
  void StopResets() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    if (resetter_.joinable()) resetter_.join();
  }

 private:
  std::unique_ptr<SystemCriticalObjectsVerifier> verifier_;
  std::mutex locatorsMutex_;
  std::vector<ozu::objptr<ozu::testing::TestLocator>> locators_;
  std::thread resetter_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = true;
  std::atomic<long> resets_{0};
};

Bench* g_bench = nullptr;

void SetUpRun(const benchmark::State&) {
  if (!g_bench) g_bench = new Bench;
  g_bench->StartResets();
}
void TearDownRun(const benchmark::State&) {
  g_bench->StopResets();
}

const ScoFile kLsass{L"C:\\Windows\\System32\\lsass.exe", {}};
const ScoFile kUserFile{L"C:\\Users\\anna\\Downloads\\tool.exe", {}};

// Checks with flag 4 (ask the component); every answer is checked, so a
// component lost during a reset shows as an error instead of a fast path.
template <bool Process>
void Check(benchmark::State& state) {
  auto& verifier = g_bench->verifier();
  const long resetsBefore = g_bench->Resets();
  long wrong = 0;
  const ScoProcess lsass{612, true, kLsass.path};
  const ScoProcess user{4242, true, kUserFile.path};
  bool critical = state.thread_index() % 2 == 0;
  for (auto _ : state) {
    int result;
    if constexpr (Process) {
      result = verifier.CheckProcess(4, critical ? lsass : user);
    } else {
      result = verifier.CheckFile(4, critical ? kLsass : kUserFile);
    }
    if (result != (critical ? VELTA::BL::kScoCritical : VELTA::BL::kScoNotCritical)) ++wrong;
    critical = !critical;
  }
  state.SetItemsProcessed(state.iterations());
  if (wrong) state.SkipWithError("a check gave the wrong answer");
  if (state.thread_index() == 0) {
    state.counters["resets"] = static_cast<double>(g_bench->Resets() - resetsBefore);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::pair<const char*, void (*)(benchmark::State&)> checks[] = {
      {"CheckFile", Check<false>}, {"CheckProcess", Check<true>}};
  for (const auto& [name, check] : checks) {
    benchmark::RegisterBenchmark(name, check)
        ->Threads(1)
        ->Threads(8)
        ->UseRealTime()
        ->MinTime(3.0)
        ->Setup(SetUpRun)
        ->Teardown(TearDownRun);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete g_bench;
  return 0;
}
