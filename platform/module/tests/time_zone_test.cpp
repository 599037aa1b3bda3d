#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/error.h"
#include "platform/base/time.h"
#include "platform/module/kernel32.h"
#include "platform/module/module.h"

namespace platform {
namespace {

using kernel32::TIME_ZONE_INFORMATION;

// Sets TZ and fixes the process clock for one test, restoring both after.
class TimeZoneTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (saved_tz_) {
      ::setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
    SetClock(nullptr);
  }

  // False when the host has no data for the zone.
  bool UseZone(const char* tz, std::int64_t unix_seconds) {
    if (tz[0] != ':' && std::string(tz).find('/') != std::string::npos &&
        !std::filesystem::exists(std::string("/usr/share/zoneinfo/") + tz)) {
      return false;
    }
    ::setenv("TZ", tz, 1);
    ::tzset();
    SetClock(std::make_shared<ManualClock>(UnixSecondsToFileTime(unix_seconds)));
    return true;
  }

 private:
  std::optional<std::string> saved_tz_ =
      std::getenv("TZ") ? std::optional<std::string>(std::getenv("TZ")) : std::nullopt;
};

// 2026-01-15 12:00 and 2026-07-15 12:00 UTC.
constexpr std::int64_t kJanuary = 1768478400;
constexpr std::int64_t kJuly = 1784116800;

struct Date {
  WORD month, day_of_week, day, hour, minute;
};

struct ZoneCase {
  const char* tz;
  std::int64_t now;
  DWORD id;
  LONG bias;
  LONG daylight_bias;
  const char16_t* standard_name;
  const char16_t* daylight_name;
  Date standard_date;
  Date daylight_date;
};

void ExpectDate(const SYSTEMTIME& actual, const Date& expected, const char* what) {
  EXPECT_EQ(actual.wYear, 0) << what;
  EXPECT_EQ(actual.wMonth, expected.month) << what;
  EXPECT_EQ(actual.wDayOfWeek, expected.day_of_week) << what;
  EXPECT_EQ(actual.wDay, expected.day) << what;
  EXPECT_EQ(actual.wHour, expected.hour) << what;
  EXPECT_EQ(actual.wMinute, expected.minute) << what;
  EXPECT_EQ(actual.wSecond, 0) << what;
  EXPECT_EQ(actual.wMilliseconds, 0) << what;
}

TEST_F(TimeZoneTest, AnswersTheZoneItsTransitionsAndTheCurrentPeriod) {
  const ZoneCase cases[] = {
      // Last Sunday of March at 02:00 standard time, last Sunday of October
      // at 03:00 summer time (25 October 2026 is only the fourth Sunday).
      {"Europe/Berlin",
       kJuly,
       2,
       -60,
       -60,
       u"W. Europe Standard Time",
       u"W. Europe Daylight Time",
       {10, 0, 5, 3, 0},
       {3, 0, 5, 2, 0}},
      {"Europe/Berlin",
       kJanuary,
       1,
       -60,
       -60,
       u"W. Europe Standard Time",
       u"W. Europe Daylight Time",
       {10, 0, 5, 3, 0},
       {3, 0, 5, 2, 0}},
      {"Europe/Paris",
       kJuly,
       2,
       -60,
       -60,
       u"Romance Standard Time",
       u"Romance Daylight Time",
       {10, 0, 5, 3, 0},
       {3, 0, 5, 2, 0}},
      {"Europe/London",
       kJanuary,
       1,
       0,
       -60,
       u"GMT Standard Time",
       u"GMT Daylight Time",
       {10, 0, 5, 2, 0},
       {3, 0, 5, 1, 0}},
      // Second Sunday of March, first Sunday of November, both at 02:00.
      {"America/New_York",
       kJuly,
       2,
       300,
       -60,
       u"Eastern Standard Time",
       u"Eastern Daylight Time",
       {11, 0, 1, 2, 0},
       {3, 0, 2, 2, 0}},
      {"America/Chicago",
       kJanuary,
       1,
       360,
       -60,
       u"Central Standard Time",
       u"Central Daylight Time",
       {11, 0, 1, 2, 0},
       {3, 0, 2, 2, 0}},
      {"America/Denver",
       kJanuary,
       1,
       420,
       -60,
       u"Mountain Standard Time",
       u"Mountain Daylight Time",
       {11, 0, 1, 2, 0},
       {3, 0, 2, 2, 0}},
      {"America/Los_Angeles",
       kJuly,
       2,
       480,
       -60,
       u"Pacific Standard Time",
       u"Pacific Daylight Time",
       {11, 0, 1, 2, 0},
       {3, 0, 2, 2, 0}},
      // The southern summer: daylight in January, standard from the first
      // Sunday of April at 03:00, daylight from the first Sunday of October.
      {"Australia/Sydney",
       kJanuary,
       2,
       -600,
       -60,
       u"AUS Eastern Standard Time",
       u"AUS Eastern Daylight Time",
       {4, 0, 1, 3, 0},
       {10, 0, 1, 2, 0}},
      {"Australia/Sydney",
       kJuly,
       1,
       -600,
       -60,
       u"AUS Eastern Standard Time",
       u"AUS Eastern Daylight Time",
       {4, 0, 1, 3, 0},
       {10, 0, 1, 2, 0}},
      // Zones without daylight saving time.
      {"UTC", kJuly, 0, 0, 0, u"Coordinated Universal Time", u"Coordinated Universal Time", {}, {}},
      {"Europe/Moscow",
       kJuly,
       0,
       -180,
       0,
       u"Russian Standard Time",
       u"Russian Daylight Time",
       {},
       {}},
      {"Asia/Tokyo", kJuly, 0, -540, 0, u"Tokyo Standard Time", u"Tokyo Daylight Time", {}, {}},
      {"Asia/Shanghai",
       kJanuary,
       0,
       -480,
       0,
       u"China Standard Time",
       u"China Daylight Time",
       {},
       {}},
      {"Asia/Kolkata", kJuly, 0, -330, 0, u"India Standard Time", u"India Daylight Time", {}, {}},
      // Zones outside the name table keep their abbreviations: one from the
      // zone database, one from a POSIX rule string.
      {"Pacific/Chatham",
       kJuly,
       1,
       -765,
       -60,
       u"+1245",
       u"+1345",
       {4, 0, 1, 3, 45},
       {9, 0, 5, 2, 45}},
      {"EST5EDT,M3.2.0,M11.1.0",
       kJuly,
       2,
       300,
       -60,
       u"EST",
       u"EDT",
       {11, 0, 1, 2, 0},
       {3, 0, 2, 2, 0}},
      {"XYZ-3", kJuly, 0, -180, 0, u"XYZ", u"XYZ", {}, {}},
  };
  for (const ZoneCase& c : cases) {
    SCOPED_TRACE(c.tz);
    if (!UseZone(c.tz, c.now)) {
      // A host without the tzdata package still checks the rule-string zones.
      std::cout << "skipped " << c.tz << ": no zone data on this host\n";
      continue;
    }
    TIME_ZONE_INFORMATION info;
    std::memset(static_cast<void*>(&info), 0xAB, sizeof(info));  // stale bytes must not survive
    EXPECT_EQ(kernel32::GetTimeZoneInformation(&info), c.id);
    EXPECT_EQ(info.Bias, c.bias);
    EXPECT_EQ(info.StandardBias, 0);
    EXPECT_EQ(info.DaylightBias, c.daylight_bias);
    EXPECT_EQ(std::u16string(info.StandardName), c.standard_name);
    EXPECT_EQ(std::u16string(info.DaylightName), c.daylight_name);
    ExpectDate(info.StandardDate, c.standard_date, "standard date");
    ExpectDate(info.DaylightDate, c.daylight_date, "daylight date");
  }
}

TEST_F(TimeZoneTest, IsExportedAndRefusesANullStructure) {
  EXPECT_NE(GetProcAddress(GetModuleHandle(L"kernel32.dll"), "GetTimeZoneInformation"), nullptr);
  SetLastError(0);
  EXPECT_EQ(kernel32::GetTimeZoneInformation(nullptr), kernel32::TIME_ZONE_ID_INVALID);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace platform
