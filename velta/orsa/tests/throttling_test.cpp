#include "velta/orsa/throttling.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>

#include "logging/testing/capture_sink.h"
#include "platform/base/time.h"
#include "settings/settings_ser/message_broker_settings.h"
#include "tool/system_audit/image_info.h"
#include "velta/detail/settings_log.h"
#include "velta/messages/file_messages.h"
#include "velta/messages/process_messages.h"
#include "velta/messages/threat_messages.h"

namespace VELTA::BL {
namespace {

using E = EventTypeCounters;
using Events = ThrottledEvents;

constexpr std::uint64_t kSecond = 10000000;  // 100-ns units

std::shared_ptr<telemetry::events::BaseEvent> File(std::uint64_t second) {
  system_audit::image_info image;
  image.set_file_path(L"C:\\data\\f.txt");
  return std::make_shared<Messages::FileChanged>(second * kSecond, 2, 0, 0, nullptr, image);
}

std::shared_ptr<telemetry::events::BaseEvent> Start(std::uint64_t second) {
  auto process = std::make_shared<system_audit::runtime_process_info>();
  return std::make_shared<Messages::ProcessCreation>(second * kSecond, process);
}

std::shared_ptr<telemetry::events::BaseEvent> Image(std::uint64_t second) {
  auto process = std::make_shared<system_audit::runtime_process_info>();
  return std::make_shared<Messages::LoadedImage>(second * kSecond, process,
                                                 system_audit::image_info());
}

std::shared_ptr<telemetry::events::BaseEvent> Detect() {
  return std::make_shared<Messages::ThreatDetect>(Messages::ThreatDetectRecord{});
}

Settings::ThrottlingSettings Throttling(bool enable, std::uint32_t per_hour,
                                        std::uint32_t threshold = 15) {
  Settings::ThrottlingSettings settings;
  settings.Enable = enable;
  settings.MaxEventsPerHour = per_hour;
  settings.ExceedLimitPerHour = threshold;
  return settings;
}

E Counted(const Events& events) {
  E counters;
  Messages::UpdateEventStatistics(counters).Count(events);
  return counters;
}

class ThrottlingTest : public ::testing::Test {
 protected:
  void SetUp() override { detail::SettingsLogger(); }
  void TearDown() override { platform::SetClock(nullptr); }
};

TEST_F(ThrottlingTest, DisabledSendsEveryEventInBatchOrderAndStillCountsThem) {
  logging::testing::ScopedCapture capture("bl");
  EventThrottle throttle(Throttling(false, 100));
  const Events batch = {File(9), Start(1), File(5), Detect()};
  Events events = batch;
  throttle.Throttle(events);
  EXPECT_EQ(events, batch);
  const E summary = *throttle.GetSummaryCounters();
  EXPECT_EQ(summary[E::kFileChange], 2u);
  EXPECT_EQ(summary[E::kProcessCreate], 1u);
  EXPECT_EQ(summary[E::kAllThreatDetected], 1u);
  EXPECT_EQ(summary[E::kAllEvents], 4u);
  EXPECT_EQ(capture.sink().Count("300 Throttling is disabled. No active throttling."), 1u);
}

// A block is a tenth of the hourly maximum (10 events here). The first block
// fills in 9 s (coefficient 0.025) with file changes at 80 %; in the second
// the file changes (60 %) and loaded images (20 %) are spam (coefficient
// 0.2), so the file changes get an allowance of 6 x 0.005 = 0 and keep one;
// the loaded images did not dominate the first block and process starts are
// never dropped.
TEST_F(ThrottlingTest, OnlyTypesThatDominatedThePreviousBlockLoseEvents) {
  EventThrottle throttle(Throttling(true, 100));
  ASSERT_EQ(throttle.block_size(), 10u);
  Events first;
  for (std::uint64_t s = 0; s < 8; ++s) first.push_back(File(s));
  first.push_back(Start(8));
  first.push_back(Start(9));
  Events kept_first = first;
  throttle.Throttle(kept_first);
  EXPECT_EQ(kept_first, first);  // the first block is never thinned
  EXPECT_EQ(throttle.window_position(), 0u);
  ASSERT_NE(throttle.GetPreviousShares(), nullptr);
  EXPECT_EQ((*throttle.GetPreviousShares())[E::kFileChange], 80u);

  Events second;
  for (std::uint64_t s = 10; s < 16; ++s) second.push_back(File(s));
  second.push_back(Start(16));
  second.push_back(Start(17));
  second.push_back(Image(18));
  second.push_back(Image(19));
  Events kept = second;
  throttle.Throttle(kept);
  const Events expected = {second[0], second[6], second[7], second[8], second[9]};
  EXPECT_EQ(kept, expected);
  const E summary = *throttle.GetSummaryCounters();
  EXPECT_EQ(summary[E::kDropped], 5u);
  EXPECT_EQ(summary[E::kAllEvents], 20u);  // dropped events are counted too
  EXPECT_EQ(summary[E::kFileChange], 14u);
}

TEST_F(ThrottlingTest, ADominatingTypeKeepsItsAllowancePlusOneAndDetectionsAlwaysPass) {
  E window, previous;
  window[E::kFileChange] = 7;
  previous[E::kFileChange] = 50;
  previous[E::kAllThreatDetected] = 50;
  ThrottleStrategy strategy(window, previous, 15, 0.5);
  Events chunk;
  for (std::uint64_t s = 0; s < 7; ++s) chunk.push_back(File(s));
  chunk.push_back(Detect());
  chunk.push_back(Start(8));
  const Events kept = strategy.Split(chunk);
  const Events expected = {chunk[0], chunk[1], chunk[2], chunk[3], chunk[7], chunk[8]};
  EXPECT_EQ(kept, expected);
  EXPECT_EQ(strategy.dropped().size(), 3u);
  EXPECT_EQ(strategy.kept()[E::kFileChange], 4u);
  EXPECT_EQ(strategy.kept()[E::kAllEvents], 6u);
}

TEST_F(ThrottlingTest, TheSpamCoefficientCountsTypesAtTheThresholdOnly) {
  E shares;
  shares[E::kFileChange] = 15;
  shares[E::kLoadImage] = 14;
  shares[E::kProcessCreate] = 90;  // no spam check
  SpamCoefficientCalucator calculator(shares, 10, 15);
  EXPECT_DOUBLE_EQ(calculator.Calculate({File(1), File(2), Image(3), Start(4)}), 0.8);
  EXPECT_EQ(calculator.result()[E::kFileChange], 2u);
  EXPECT_EQ(calculator.result()[E::kAllEvents], 2u);
}

TEST_F(ThrottlingTest, ABatchLargerThanTheRoomLeftIsSplitAtTheBlockBoundary) {
  EventThrottle throttle(Throttling(true, 100));
  Events opening = {File(0), File(1), File(2)};
  throttle.Throttle(opening);
  EXPECT_EQ(throttle.window_position(), 3u);
  Events batch;
  for (std::uint64_t s = 3; s < 15; ++s) batch.push_back(s < 8 ? File(s) : Start(s));
  throttle.Throttle(batch);
  EXPECT_EQ(batch.size(), 12u);  // the first block is never thinned
  EXPECT_EQ(throttle.window_position(), 5u);
  // The completed block: 8 file changes and 2 process starts.
  ASSERT_NE(throttle.GetPreviousShares(), nullptr);
  EXPECT_EQ((*throttle.GetPreviousShares())[E::kFileChange], 80u);
  EXPECT_EQ((*throttle.GetPreviousShares())[E::kProcessCreate], 20u);
  // The new block counts only what followed the boundary.
  const E window = *throttle.GetWindowCounters();
  EXPECT_EQ(window[E::kProcessCreate], 5u);
  EXPECT_EQ(window[E::kFileChange], 0u);
  EXPECT_EQ(window[E::kAllEvents], 5u);
}

TEST_F(ThrottlingTest, EventsOutOfTimeOrderAreSortedOldestFirst) {
  EventThrottle throttle(Throttling(true, 100));
  const auto a = File(30), b = Start(10), c = File(20), d = Start(10);
  Events events = {a, b, c, d};
  throttle.Throttle(events);
  const Events expected = {b, d, c, a};  // stable for equal time stamps
  EXPECT_EQ(events, expected);
}

// Fewer than 10 events an hour give blocks of no events; such a producer
// counts and sends everything instead of cutting chunks for ever.
TEST_F(ThrottlingTest, AnHourlyMaximumBelowTenCountsAndSendsEverything) {
  logging::testing::ScopedCapture capture("bl");
  EventThrottle throttle(Throttling(true, 5));
  EXPECT_EQ(throttle.block_size(), 0u);
  EXPECT_EQ(capture.sink().Count("300 Throttling: MaxEventsPerHour=5 gives blocks of no events"),
            1u);
  Events events = {File(2), File(1), Start(3)};
  const Events batch = events;
  throttle.Throttle(events);
  EXPECT_EQ(events, batch);
  EXPECT_EQ((*throttle.GetSummaryCounters())[E::kAllEvents], 3u);
}

TEST_F(ThrottlingTest, TheStatisticsRecordHoldsHourlyRatesAndCounts) {
  auto clock = std::make_shared<platform::ManualClock>(platform::UnixSecondsToFileTime(1700000000));
  platform::SetClock(clock);
  EventThrottle throttle(Throttling(true, 100));
  EXPECT_EQ(throttle.GetStatistics().StartTime, 1700000000);
  // No whole second yet: the rate is taken over one second.
  Events one = {Detect()};
  throttle.Throttle(one);
  EXPECT_EQ(throttle.GetStatistics().AllThreatDetected, 3600u);
  EXPECT_EQ(throttle.GetStatistics().Duration, 0u);

  clock->Advance(std::chrono::seconds(1800));
  Events events = {File(1), File(2), Start(3)};
  throttle.Throttle(events);
  const Settings::MessageBrokerStatistics s = throttle.GetStatistics();
  EXPECT_EQ(s.Duration, 1800u);
  EXPECT_EQ(s.NumFileChanged, 2u);
  EXPECT_EQ(s.FileChanged, 4u);
  EXPECT_EQ(s.NumProcessCreation, 1u);
  EXPECT_EQ(s.ProcessCreation, 2u);
  EXPECT_EQ(s.NumAllThreatDetected, 1u);
  EXPECT_EQ(s.AllThreatDetected, 2u);
  EXPECT_EQ(s.NumSummary, 4u);
  EXPECT_EQ(s.Average, 8u);
  EXPECT_EQ(s.NumThrottled, 0u);
}

TEST_F(ThrottlingTest, EachChunkLogsItsBlockLineWithTheTable) {
  logging::testing::ScopedCapture capture("bl");
  EventThrottle throttle(Throttling(true, 100));
  Events events = {File(1), Start(2), File(3)};
  throttle.Throttle(events);
  const auto lines = capture.sink().lines();
  const auto block = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.rfind("300 Throttling Block:", 0) == 0;
  });
  ASSERT_NE(block, lines.end());
  EXPECT_EQ(block->rfind("300 Throttling Block: toSendMsgCount=3, blockMsgCount=3, "
                         "thinnedOutMsgCount=0, droppedMsgCount=0, currWindowPos=0, "
                         "nexWindowPos=3, diffTime=2000 ms, prevCoeff=1, currCoeff=0.00555556, "
                         "spamCoeff=1, beginTime=1970-01-01T00:00:01",
                         0),
            0u)
      << *block;
  EXPECT_NE(block->find("Z:\r\nType            "), std::string::npos) << *block;
  EXPECT_NE(block->find("\r\nFileChange                2          2          2         66"),
            std::string::npos)
      << *block;
}

TEST_F(ThrottlingTest, TheTableHasAColumnPerRecordAndARowPerTypeInItsOrder) {
  const E current = Counted({File(1), File(2), Start(3)});
  const std::string table = PrintThrottleStatistics({&current});
  std::istringstream lines(table);
  std::string line;
  std::vector<std::string> rows;
  while (std::getline(lines, line)) {
    ASSERT_FALSE(line.empty());
    ASSERT_EQ(line.back(), '\r');
    line.pop_back();
    rows.push_back(line);
  }
  ASSERT_EQ(rows.size(), 21u);
  EXPECT_EQ(rows[0],
            "Type               CurrStat    BlkStat    WinStat     Block% PrevBlock% ThinnedOut"
            "    Dropped     ToSend");
  EXPECT_EQ(rows[4],
            "FileChange                2          0          0          0          0          0"
            "          0          0");
  EXPECT_EQ(rows[10].substr(0, 16), "ProcessCreate   ");
  EXPECT_EQ(rows[10].substr(16, 11), "          1");
  EXPECT_EQ(rows[11].substr(0, 16), "ProcessExit     ");
  EXPECT_EQ(rows[18].substr(0, 16), "ProcessBlocked  ");
  EXPECT_EQ(rows[19].substr(0, 16), "OpenLsass       ");
  EXPECT_EQ(rows[20].substr(0, 27), "AllEvents                 3");
}

}  // namespace
}  // namespace VELTA::BL
