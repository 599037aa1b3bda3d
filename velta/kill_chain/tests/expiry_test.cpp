#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "platform/esent/jet.h"
#include "platform/threading/sync.h"
#include "velta/kill_chain/event_storage.h"
#include "velta/kill_chain/tests/fixture.h"

namespace VELTA::kill_chain::testing {
namespace {

using namespace std::chrono_literals;
namespace test = platform::esent::test;

constexpr std::uint64_t kCutoff = kNow - 168 * kHourIn100ns;

const char* const kRunLines[] = {
    "ESE: cleanup: process start entries removed = ",
    "ESE: cleanup: process image entries removed = ",
    "ESE: cleanup: file change entries removed = ",
    "ESE: cleanup: file rename entries removed = ",
    "ESE: cleanup: file attribute entries removed = ",
    "ESE: cleanup: inject entries removed = ",
    "ESE: cleanup: registry entries removed = ",
    "ESE: cleanup: network connection entries removed = ",
    "ESE: cleanup: HTTP request entries removed = ",
    "ESE: cleanup: HTTP response entries removed = ",
    "ESE: cleanup: threat processing entries removed = ",
};

class ExpiryTest : public KillChainTest {
 protected:
  // The run's own records, in order.
  std::vector<std::string> RunLines() {
    std::vector<std::string> lines;
    for (const auto& line : log().lines()) {
      if (line.find("ESE: cleanup") != std::string::npos &&
          line.find("ESE: cleanup: table = ") == std::string::npos)
        lines.push_back(line);
    }
    return lines;
  }
  // Lets the run's pause after batch `batch` end once it has begun.
  void EndPauseAfter(std::size_t batch) {
    ASSERT_TRUE(WaitUntil([&] {
      return log().Count("ESE: cleanup: table = process_start_table") == batch &&
             platform::threading::ClockSleepersForTesting() > 0;
    }));
    clock_->Advance(std::chrono::milliseconds(kCleanupPauseMs));
  }
  void InsertExpired(EventStorage& storage, std::uint64_t count) {
    for (std::uint64_t upid = 1; upid <= count; ++upid) {
      process_start_table row;
      row.upid = upid;
      row.timestamp = kCutoff - upid;
      storage.Insert(row);
    }
  }
};

std::vector<std::string> Expected(const std::vector<std::uint32_t>& counts, const char* end) {
  std::vector<std::string> lines{"400 ESE: cleanup started."};
  for (std::size_t i = 0; i < counts.size(); ++i)
    lines.push_back("400 " + std::string(kRunLines[i]) + std::to_string(counts[i]));
  if (end) lines.push_back(end);
  return lines;
}

TEST_F(ExpiryTest, TheFirstRunComesAfterTenMinutesAndDeletesInBatchesWithPauses) {
  auto storage = Start();
  InsertExpired(*storage, 600);
  clock_->Advance(std::chrono::milliseconds(kFirstCleanupMs - 1));
  EXPECT_EQ(log().Count("ESE: cleanup started."), 0u);
  clock_->Advance(1ms);
  EndPauseAfter(1);
  EndPauseAfter(2);
  ASSERT_TRUE(log().WaitFor("400 ESE: page size = "));
  EXPECT_EQ(log().Count("ESE: cleanup: table = process_start_table"), 3u);
  EXPECT_EQ(RunLines(),
            Expected({600, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "400 ESE: cleanup finished."));
  EXPECT_EQ(log().Count("400 ESE: compact database."), 1u);
  storage.reset();
  EXPECT_TRUE(Rows<process_start_table>().empty());
}

TEST_F(ExpiryTest, StopBetweenBatchesWaitsForTheRunWhichSkipsTheRestAndDoesNotCompact) {
  auto storage = Start();
  InsertExpired(*storage, 600);
  clock_->Advance(std::chrono::milliseconds(kFirstCleanupMs));
  ASSERT_TRUE(WaitUntil([&] { return platform::threading::ClockSleepersForTesting() > 0; }));
  auto stopped = std::async(std::launch::async, [&] { storage->Stop(); });
  ASSERT_TRUE(WaitUntil([&] { return storage->database().shutting_down(); }));
  EXPECT_EQ(stopped.wait_for(0ms), std::future_status::timeout);
  clock_->Advance(std::chrono::milliseconds(kCleanupPauseMs));
  ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(RunLines(), Expected({256, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                                 "400 ESE: cleanup canceled: shutdown in progress."));
  EXPECT_EQ(log().Count("ESE: compact database."), 0u);
}

TEST_F(ExpiryTest, ASetShutdownFlagGivesZeroForEveryTableAndNoCompaction) {
  auto storage = Start();
  InsertExpired(*storage, 3);
  storage->Stop();
  EventStorage::OnCleanupTimer(&storage->database());
  EXPECT_EQ(RunLines(), Expected({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                                 "400 ESE: cleanup canceled: shutdown in progress."));
  EXPECT_EQ(log().Count("ESE: cleanup: table = "), 0u);
  EXPECT_EQ(log().Count("ESE: compact database."), 0u);
}

TEST_F(ExpiryTest, AFailingDeletionEndsTheRunAndTheNextRunStartsOver) {
  auto storage = Start();
  file_change_table row;
  row.timestamp = kCutoff - 1;
  storage->Insert(row);
  storage->Insert(row);
  test::FailNextCall("JetDelete", JET_errDiskIO);
  EventStorage::OnCleanupTimer(&storage->database());
  auto lines = RunLines();
  ASSERT_EQ(lines.size(), 4u);
  lines.back() = lines.back().substr(0, lines.back().find("jetblue"));
  EXPECT_EQ(lines, Expected({0, 0}, "300 ESE: cleanup failed: "));
  EXPECT_EQ(CountWith({"300 ESE: cleanup failed: ", "'JetDelete failed'"}), 1u);
  EXPECT_EQ(log().Count("ESE: compact database."), 0u);

  EventStorage::OnCleanupTimer(&storage->database());
  lines = RunLines();
  lines.erase(lines.begin(), lines.begin() + 4);
  EXPECT_EQ(lines, Expected({0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0}, "400 ESE: cleanup finished."));
  EXPECT_EQ(log().Count("400 ESE: compact database."), 1u);
}

TEST_F(ExpiryTest, TheRunRepeatsOneIntervalOfTheTimeoutAfterTheLastEnded) {
  auto storage = Start(HoursOfDays(3));
  EXPECT_EQ(log().Count("400 ESE: events expiration timeout 72 hour(s)."), 1u);
  clock_->Advance(std::chrono::milliseconds(kFirstCleanupMs));
  ASSERT_TRUE(log().WaitFor("400 ESE: page size = "));
  // The interval counts from the end of the run: move on once it is armed again.
  ASSERT_TRUE(WaitUntil([&] { return storage->database().CleanupScheduled(); }));
  clock_->Advance(std::chrono::milliseconds(259200000 - 1));
  EXPECT_EQ(log().Count("ESE: cleanup started."), 1u);
  clock_->Advance(1ms);
  ASSERT_TRUE(log().WaitFor("400 ESE: page size = ", 2));
  EXPECT_EQ(log().Count("ESE: cleanup started."), 2u);
}

}  // namespace
}  // namespace VELTA::kill_chain::testing
