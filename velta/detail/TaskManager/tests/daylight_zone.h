// Fixes the local zone of the test program to US Eastern time by a POSIX rule
// (no zone files needed): daylight time from the second Sunday of March to the
// first Sunday of November. Set before any test starts a thread.
#pragma once

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "platform/base/local_time.h"

namespace VELTA::BL::detail::testing {

class DaylightZone : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
    ::tzset();
  }
};

inline ::testing::Environment* const kDaylightZone =
    ::testing::AddGlobalTestEnvironment(new DaylightZone);

// Seconds since 1970 of a UTC calendar moment.
inline std::int64_t Utc(int year, unsigned month, unsigned day, int hour, int minute, int second) {
  using namespace std::chrono;
  const sys_days date = year_month_day{std::chrono::year{year}, std::chrono::month{month},
                                       std::chrono::day{day}};
  return date.time_since_epoch().count() * 86400 + hour * 3600 + minute * 60 + second;
}

// Seconds since 1970 of a local calendar moment of the test zone.
inline std::int64_t Local(int year, int month, int day, int hour, int minute, int second) {
  std::tm fields{};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  return platform::LocalCalendarToSeconds(fields).value();
}

}  // namespace VELTA::BL::detail::testing
