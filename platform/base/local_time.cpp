#include "platform/base/local_time.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/base/time.h"

namespace platform {

TimeBuffer GetTimeBuffer() {
  const std::uint64_t ft = GetSystemTimeAsFileTime();
  const std::uint64_t since_epoch = ft >= kFileTimeUnixEpoch ? ft - kFileTimeUnixEpoch : 0;
  TimeBuffer buffer;
  buffer.time = static_cast<std::int64_t>(since_epoch / kFileTimeTicksPerSecond);
  buffer.millitm = static_cast<std::uint16_t>(since_epoch % kFileTimeTicksPerSecond / 10000);
  // localtime_r takes the C library's process-wide zone lock, and loggers ask
  // for the time buffer once per record from many threads. The zone of a
  // second changes only with TZ, so each thread keeps the answer for the last
  // second and TZ it asked about.
  struct last_zone {
    bool valid = false;
    std::int64_t second = 0;
    bool has_tz = false;
    std::string tz;
    std::int16_t timezone = 0;
    std::int16_t dstflag = 0;
  };
  thread_local last_zone last;
  const char* tz = std::getenv("TZ");
  if (last.valid && last.second == buffer.time && last.has_tz == (tz != nullptr) &&
      (!tz || last.tz == tz)) {
    buffer.timezone = last.timezone;
    buffer.dstflag = last.dstflag;
    return buffer;
  }
  if (auto local = LocalCalendarTime(buffer.time)) {
    buffer.dstflag = local->tm_isdst > 0 ? 1 : 0;
    // _ftime's zone is the standard offset; the daylight flag carries the rest.
    const long west = -local->tm_gmtoff + (local->tm_isdst > 0 ? 3600 : 0);
    buffer.timezone = static_cast<std::int16_t>(west / 60);
    last.valid = true;
    last.second = buffer.time;
    last.has_tz = tz != nullptr;
    last.tz = tz ? tz : "";
    last.timezone = buffer.timezone;
    last.dstflag = buffer.dstflag;
  }
  return buffer;
}

std::optional<std::tm> UtcCalendarTime(std::int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  std::tm out{};
  if (!::gmtime_r(&t, &out)) return std::nullopt;
  return out;
}

std::string CalendarText(const std::tm& fields) {
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", fields.tm_year + 1900,
                fields.tm_mon + 1, fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec);
  return text;
}

std::optional<std::tm> LocalCalendarTime(std::int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  std::tm out{};
  if (!::localtime_r(&t, &out)) return std::nullopt;
  return out;
}

std::optional<std::int64_t> LocalCalendarToSeconds(std::tm fields) {
  fields.tm_isdst = -1;
  // Like _mktime64, a moment before 1970 counts as a failure.
  const time_t t = ::mktime(&fields);
  if (t < 0) return std::nullopt;
  return static_cast<std::int64_t>(t);
}

}  // namespace platform
