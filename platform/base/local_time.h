// The C runtime's time buffer (seconds, milliseconds, zone offset, daylight
// flag) and calendar conversions in UTC and in the local zone. The moment comes
// from the injectable clock, so tests can fix it.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

namespace platform {

struct TimeBuffer {
  std::int64_t time = 0;      // seconds since 1970-01-01 UTC
  std::uint16_t millitm = 0;  // milliseconds within the second
  std::int16_t timezone = 0;  // minutes west of UTC of the local zone
  std::int16_t dstflag = 0;   // nonzero while daylight saving time is in force
};

// Like _ftime64 at the current moment of the process clock.
TimeBuffer GetTimeBuffer();

// Calendar time of a Unix second, like gmtime/localtime; nullopt when the
// value does not convert.
std::optional<std::tm> UtcCalendarTime(std::int64_t seconds);
std::optional<std::tm> LocalCalendarTime(std::int64_t seconds);
// The Unix second of local calendar fields, like mktime with the daylight flag
// left to the zone's rules; nullopt when the fields do not convert.
std::optional<std::int64_t> LocalCalendarToSeconds(std::tm fields);
// Calendar fields as "2026-03-08 13:00:00".
std::string CalendarText(const std::tm& fields);

}  // namespace platform
