#include "platform/base/local_time.h"

#include <time.h>

#include "platform/base/time.h"

namespace platform {

TimeBuffer GetTimeBuffer() {
  const std::uint64_t ft = GetSystemTimeAsFileTime();
  const std::uint64_t since_epoch = ft >= kFileTimeUnixEpoch ? ft - kFileTimeUnixEpoch : 0;
  TimeBuffer buffer;
  buffer.time = static_cast<std::int64_t>(since_epoch / kFileTimeTicksPerSecond);
  buffer.millitm = static_cast<std::uint16_t>(since_epoch % kFileTimeTicksPerSecond / 10000);
  if (auto local = LocalCalendarTime(buffer.time)) {
    buffer.dstflag = local->tm_isdst > 0 ? 1 : 0;
    // _ftime's zone is the standard offset; the daylight flag carries the rest.
    const long west = -local->tm_gmtoff + (local->tm_isdst > 0 ? 3600 : 0);
    buffer.timezone = static_cast<std::int16_t>(west / 60);
  }
  return buffer;
}

std::optional<std::tm> UtcCalendarTime(std::int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  std::tm out{};
  if (!::gmtime_r(&t, &out)) return std::nullopt;
  return out;
}

std::optional<std::tm> LocalCalendarTime(std::int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  std::tm out{};
  if (!::localtime_r(&t, &out)) return std::nullopt;
  return out;
}

}  // namespace platform
