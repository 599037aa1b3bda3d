/*
 * Checks the conversions between 100-nanosecond file times, calendar fields, Unix seconds, DOS
 * date words and local time, mostly at the edges of what each form can hold. Fields out of range
 * must be refused, whereas Unix seconds before 1601 clamp to zero. Two tests change process-wide
 * state, the TZ variable and the installed clock, and each puts it back at its end.
 */
#include "platform/base/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/base/testing/host_root_test.h"

namespace platform {
namespace {

struct TimeCase {
  const char* name;
  std::uint64_t file_time;
  SYSTEMTIME st;  // year, month, day of week, day, hour, minute, second, ms (struct order)
};

TEST(FileTime, ConvertsEdgeValuesBothWays) {
  // Each file time is a whole number of milliseconds, because SYSTEMTIME holds nothing finer and
  // the way back must reproduce the value. The leap day entry lies 12340000 ticks, or 1.234
  // seconds, past midnight. The last entry rounds the largest 63-bit value down for the same
  // reason.
  const TimeCase cases[] = {
      {"zero is 1601-01-01, a Monday", 0, {1601, 1, 1, 1, 0, 0, 0, 0}},
      {"Unix epoch, a Thursday", kFileTimeUnixEpoch, {1970, 1, 4, 1, 0, 0, 0, 0}},
      {"leap day 2000, a Tuesday", 125962560012340000ull, {2000, 2, 2, 29, 0, 0, 1, 234}},
      {"end of 9999, a Friday", 2650467743999990000ull, {9999, 12, 5, 31, 23, 59, 59, 999}},
      {"largest convertible value", 0x7FFFFFFFFFFFFFFFull - 0x7FFFFFFFFFFFFFFFull % 10000,
       {30828, 9, 4, 14, 2, 48, 5, 477}},
  };
  for (const auto& c : cases) {
    auto st = FileTimeToSystemTime(c.file_time);
    // ASSERT rather than EXPECT, because the checks below dereference st.
    ASSERT_TRUE(st.has_value()) << c.name;
    EXPECT_EQ(st->wYear, c.st.wYear) << c.name;
    EXPECT_EQ(st->wMonth, c.st.wMonth) << c.name;
    EXPECT_EQ(st->wDayOfWeek, c.st.wDayOfWeek) << c.name;
    EXPECT_EQ(st->wDay, c.st.wDay) << c.name;
    EXPECT_EQ(st->wHour, c.st.wHour) << c.name;
    EXPECT_EQ(st->wMinute, c.st.wMinute) << c.name;
    EXPECT_EQ(st->wSecond, c.st.wSecond) << c.name;
    EXPECT_EQ(st->wMilliseconds, c.st.wMilliseconds) << c.name;
    // The way back accepts years up to 30827, so the largest value, in 30828, is checked in one
    // direction.
    if (c.st.wYear <= 30827) {
      EXPECT_EQ(SystemTimeToFileTime(c.st), c.file_time) << c.name;
    }
  }
}

TEST(FileTime, RejectsValuesWindowsRejects) {
  EXPECT_FALSE(FileTimeToSystemTime(0x8000000000000000ull).has_value());
  EXPECT_FALSE(FileTimeToSystemTime(~0ull).has_value());
  // Each entry has one bad field: year 1600, February 29 in a common year, month 13, day 0, hour
  // 24 and 1000 milliseconds. The day of week plays no part in the conversion.
  const SYSTEMTIME bad[] = {
      {1600, 12, 0, 31, 0, 0, 0, 0}, {2001, 2, 0, 29, 0, 0, 0, 0}, {2000, 13, 0, 1, 0, 0, 0, 0},
      {2000, 1, 0, 0, 0, 0, 0, 0},   {2000, 1, 0, 1, 24, 0, 0, 0}, {2000, 1, 0, 1, 0, 0, 0, 1000},
  };
  for (const auto& st : bad) EXPECT_FALSE(SystemTimeToFileTime(st).has_value()) << st.wYear << "-" << st.wMonth;
}

TEST(FileTime, UnixAndStructForms) {
  EXPECT_EQ(UnixSecondsToFileTime(0), kFileTimeUnixEpoch);
  EXPECT_EQ(UnixSecondsToFileTime(-20000000000), 0u);  // before 1601 clamps
  EXPECT_EQ(FileTimeToUnixSeconds(kFileTimeUnixEpoch + 15 * kFileTimeTicksPerSecond), 15);
  EXPECT_EQ(FileTimeToUnixSeconds(0), -11644473600);
  const std::uint64_t v = 0x01D2345678ABCDEFull;
  EXPECT_EQ(ToUint64(ToFileTime(v)), v);
  EXPECT_EQ(ToFileTime(v).dwHighDateTime, 0x01D23456u);
  const auto tp = FileTimeToTimePoint(v);
  EXPECT_EQ(TimePointToFileTime(tp) / 10, v / 10);  // system_clock keeps microseconds or better
}

TEST(FileTime, DosDateTime) {
  WORD date = 0, time = 0;
  const auto ft = SystemTimeToFileTime(SYSTEMTIME{2024, 3, 0, 17, 13, 45, 59, 999});
  ASSERT_TRUE(ft.has_value());
  ASSERT_TRUE(FileTimeToDosDateTime(*ft, &date, &time));
  EXPECT_EQ(date, ((2024 - 1980) << 9) | (3 << 5) | 17);
  // DOS time counts seconds in twos, so 59.999 seconds is stored as 29, meaning 58.
  EXPECT_EQ(time, (13 << 11) | (45 << 5) | 29);
  EXPECT_FALSE(FileTimeToDosDateTime(*SystemTimeToFileTime(SYSTEMTIME{1979, 12, 0, 31, 0, 0, 0, 0}), &date, &time));
  // The year field has seven bits counted from 1980, which makes 2107 the last year that fits.
  EXPECT_FALSE(FileTimeToDosDateTime(*SystemTimeToFileTime(SYSTEMTIME{2108, 1, 0, 1, 0, 0, 0, 0}), &date, &time));
}

TEST(FileTime, DosDateTimeBackToFileTime) {
  // 2024-03-17 13:45:58, the two-second step of the DOS form.
  const WORD date = ((2024 - 1980) << 9) | (3 << 5) | 17;
  const WORD time = (13 << 11) | (45 << 5) | 29;
  EXPECT_EQ(DosDateTimeToFileTime(date, time), SystemTimeToFileTime(SYSTEMTIME{2024, 3, 0, 17, 13, 45, 58, 0}));
  struct Bad {
    const char* what;
    WORD date;
    WORD time;
  };
  // 44 stands for 2024, a leap year, so February 30 is needed to go past the month's end. Seconds
  // are stored halved: the count 30 means second 60.
  for (const Bad& bad : {Bad{"month 0", (44 << 9) | 17, 0}, Bad{"month 13", (44 << 9) | (13 << 5) | 1, 0},
                         Bad{"day 0", (44 << 9) | (3 << 5), 0}, Bad{"February 30", (44 << 9) | (2 << 5) | 30, 0},
                         Bad{"hour 24", (44 << 9) | (3 << 5) | 1, 24 << 11},
                         Bad{"minute 60", (44 << 9) | (3 << 5) | 1, 60 << 5},
                         Bad{"second 60", (44 << 9) | (3 << 5) | 1, 30}}) {
    EXPECT_FALSE(DosDateTimeToFileTime(bad.date, bad.time).has_value()) << bad.what;
  }
}

// The local forms of a zone with daylight saving time: each way uses the
// offset in force at that moment.
TEST(FileTime, LocalFileTimeConvertsBackToUtcInWinterAndSummer) {
  const char* previous = std::getenv("TZ");
  // Copied into a string because setenv may invalidate the pointer that getenv returned.
  const std::string kept = previous ? previous : "";
  setenv("TZ", "Europe/Berlin", 1);
  // Makes the C library reread TZ; localtime_r is not required to do so by itself.
  tzset();
  const auto winter = *SystemTimeToFileTime(SYSTEMTIME{2024, 1, 0, 15, 12, 0, 0, 0});
  const auto summer = *SystemTimeToFileTime(SYSTEMTIME{2024, 7, 0, 15, 12, 0, 0, 0});
  constexpr std::uint64_t kHour = 3600ull * kFileTimeTicksPerSecond;
  EXPECT_EQ(FileTimeToLocalFileTime(winter), winter + kHour);
  EXPECT_EQ(FileTimeToLocalFileTime(summer), summer + 2 * kHour);
  EXPECT_EQ(LocalFileTimeToFileTime(winter + kHour), winter);
  EXPECT_EQ(LocalFileTimeToFileTime(summer + 2 * kHour), summer);
  // A variable that was unset before is removed again, and the tzset below makes the restored zone
  // take effect.
  if (previous) {
    setenv("TZ", kept.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

class ClockTest : public platform::testing::HostRootTest {};

TEST_F(ClockTest, ManualClockDrivesSystemTimeAndTicks) {
  // The test keeps its own reference so that it can advance the clock after handing it over.
  auto clock = std::make_shared<ManualClock>(kFileTimeUnixEpoch, 1000);
  SetClock(clock);
  EXPECT_EQ(GetSystemTimeAsFileTime(), kFileTimeUnixEpoch);
  clock->Advance(std::chrono::milliseconds(1500));
  // 1500 ms are 15000000 ticks of 100 ns, and the tick count goes from 1000 to 2500.
  EXPECT_EQ(GetSystemTimeAsFileTime(), kFileTimeUnixEpoch + 15000000u);
  EXPECT_EQ(GetTickCount64(), 2500u);
  EXPECT_EQ(GetSystemTime().wSecond, 1);
  // Null brings back the system clock, whose reading must lie far beyond the manual clock's first
  // seconds of 1970.
  SetClock(nullptr);
  EXPECT_GT(GetSystemTimeAsFileTime(), UnixSecondsToFileTime(1700000000));
}

}  // namespace
}  // namespace platform
