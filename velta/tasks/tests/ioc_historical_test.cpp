// The historical phase over a real kill-chain store: recorded files and
// registry changes inside the interval are matched (both ends included), the
// registry keys in their Win32 form; rows outside it are not read.
#include <gtest/gtest.h>

#include "settings/tasks/ioc_result.h"
#include "settings/tasks/scan_task_settings.h"
#include "velta/kill_chain/tests/fixture.h"
#include "velta/tasks/ioc_scan_phases.h"
#include "velta/tasks/tests/task_log_capture.h"

namespace VELTA::BL {
namespace {

using kill_chain::testing::kNow;

// Serves as both the store fixture and the scan's host, so the phase under test reads the same
// store the test fills and reports each item back to this object.
class IocHistoricalTest : public kill_chain::testing::OpenStorageTest, public IocScanHost {
 protected:
  bool MatchItem(const IocTerm& term, HuntProgressList& progress,
                 HuntProgressList& matched) override {
    // The BL:: qualifier is needed: an unqualified call would find this three-argument member and
    // hide the namespace function.
    return BL::MatchItem(matcher_, term, progress, matched, result_, pending_);
  }
  // Neither cancel nor stop ever fires, so the scan runs through to its end.
  void ThrowIfCanceled() const override {}
  bool IsStopRequested() const override { return false; }
  std::vector<std::shared_ptr<system_audit::runtime_process_info>> Processes() override {
    return {};
  }
  std::shared_ptr<system_audit::ioc::process_memory> ProcessMemory() override { return nullptr; }
  // The fixture keeps ownership; the host only lends the pointer.
  VELTA::kill_chain::EventStorage* KillChain() override { return &storage(); }

  // The test loads no documents here, so its checks rest on the log records, not on matches.
  HuntMatcher matcher_;
  Settings::IocScannerResult result_;
  PendingHunts pending_;
  HuntProgressList progress_;
};

TEST_F(IocHistoricalTest, RecordedFilesAndRegistryChangesInsideTheIntervalAreScanned) {
  TakeTaskChannel();
  constexpr std::uint64_t kSecond = 10000000ull;
  // Offsets in seconds: the first lies on the interval's start, 10 on its end, 11 just past it.
  for (std::uint64_t offset : {0ull, 10ull, 11ull}) {
    kill_chain::file_change_table file;
    file.timestamp = kNow + offset * kSecond;
    file.name = "C:\\Temp\\f" + std::to_string(offset) + ".exe";
    storage().Insert(file);
    kill_chain::registry_table key;
    key.timestamp = kNow + offset * kSecond;
    // Stored in the kernel's form; the checks below expect \REGISTRY\MACHINE to come out as
    // HKEY_LOCAL_MACHINE.
    key.key = "\\REGISTRY\\MACHINE\\SOFTWARE\\K" + std::to_string(offset);
    key.value = "v";
    key.data_type = 1;
    key.data = "x";
    storage().Insert(key);
  }
  Settings::IocScannerSettings settings;
  settings.HistoricalScan.Enable = true;
  settings.HistoricalScan.ScanFiles = true;
  settings.HistoricalScan.ScanRegistry = true;
  // Rows count 100 ns ticks from 1601, the interval Unix seconds: divide by 10,000,000, then
  // subtract the 11,644,473,600 seconds between 1601 and 1970.
  const auto start = static_cast<std::int64_t>(kNow / kSecond) - 11644473600ll;
  settings.HistoricalScan.DateTimeInterval = {start, start + 10};
  logging::testing::ScopedCapture capture("task");
  IocScanPhases(*this).ScanHistoricalEvents(settings, progress_);
  EXPECT_EQ(capture->Count("400 IoC: scanning historical file: path = C:\\Temp\\f0.exe"), 1u);
  EXPECT_EQ(capture->Count("400 IoC: scanning historical file: path = C:\\Temp\\f10.exe"), 1u);
  // Searched by bare name, so a record of any wording that mentions the late file fails the test.
  EXPECT_EQ(capture->Count("f11.exe"), 0u);
  EXPECT_EQ(capture->Count("400 IoC: scanning historical registry: key = "
                           "HKEY_LOCAL_MACHINE\\SOFTWARE\\K0, value = v"),
            1u);
  EXPECT_EQ(capture->Count("HKEY_LOCAL_MACHINE\\SOFTWARE\\K10"), 1u);
  EXPECT_EQ(capture->Count("SOFTWARE\\K11"), 0u);
  // Process scanning is not switched on above, and no process row is inserted.
  EXPECT_EQ(capture->Count("historical process"), 0u);
}

}  // namespace
}  // namespace VELTA::BL
