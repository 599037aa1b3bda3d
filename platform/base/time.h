// Windows time forms (FILETIME, SYSTEMTIME) and the injectable clock every
// component reads the time from.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/base/win_types.h"

struct FILETIME {
  DWORD dwLowDateTime = 0;
  DWORD dwHighDateTime = 0;
};

struct SYSTEMTIME {
  WORD wYear = 0;
  WORD wMonth = 0;
  WORD wDayOfWeek = 0;
  WORD wDay = 0;
  WORD wHour = 0;
  WORD wMinute = 0;
  WORD wSecond = 0;
  WORD wMilliseconds = 0;
};

namespace platform {

// 100-nanosecond intervals between 1601-01-01 and 1970-01-01.
inline constexpr std::uint64_t kFileTimeUnixEpoch = 116444736000000000ull;
inline constexpr std::uint64_t kFileTimeTicksPerSecond = 10000000ull;

constexpr std::uint64_t ToUint64(FILETIME ft) {
  return (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}
constexpr FILETIME ToFileTime(std::uint64_t value) {
  return FILETIME{static_cast<DWORD>(value & 0xFFFFFFFFu), static_cast<DWORD>(value >> 32)};
}

// Like FileTimeToSystemTime: fails for values at or above 0x8000000000000000.
std::optional<SYSTEMTIME> FileTimeToSystemTime(std::uint64_t file_time);
// Like SystemTimeToFileTime: fails for fields out of range (years 1601-30827);
// wDayOfWeek is ignored.
std::optional<std::uint64_t> SystemTimeToFileTime(const SYSTEMTIME& st);

// Unix time <-> FILETIME. Times before 1601 clamp to 0.
std::uint64_t UnixSecondsToFileTime(std::int64_t seconds);
std::int64_t FileTimeToUnixSeconds(std::uint64_t file_time);
std::uint64_t TimePointToFileTime(std::chrono::system_clock::time_point tp);
std::chrono::system_clock::time_point FileTimeToTimePoint(std::uint64_t file_time);

// The source of time. The process uses the system clock unless a test installs
// another one.
class Clock {
 public:
  virtual ~Clock() = default;
  // Current UTC time as FILETIME ticks.
  virtual std::uint64_t NowFileTime() = 0;
  // Monotonic milliseconds since an arbitrary start, like GetTickCount64.
  virtual std::uint64_t TickCountMs() = 0;
};

// A clock that only moves when told to.
class ManualClock : public Clock {
 public:
  explicit ManualClock(std::uint64_t file_time = kFileTimeUnixEpoch, std::uint64_t ticks_ms = 0);
  std::uint64_t NowFileTime() override;
  std::uint64_t TickCountMs() override;
  void Set(std::uint64_t file_time);
  void Advance(std::chrono::milliseconds delta);

 private:
  std::mutex mutex_;
  std::uint64_t file_time_;
  std::uint64_t ticks_ms_;
};

std::shared_ptr<Clock> CurrentClock();
// nullptr restores the system clock.
void SetClock(std::shared_ptr<Clock> clock);
// Whether the system clock is in use (no other clock installed): a caller
// that reads the time on its own (ETW's event clock) asks this first.
bool SystemClockInUse();

// UTC <-> local time of the host's time zone, like FileTimeToLocalFileTime.
std::uint64_t FileTimeToLocalFileTime(std::uint64_t utc_file_time);

// Local time of the host's time zone -> UTC, like LocalFileTimeToFileTime;
// the zone's offset is the one in force at that local time.
std::uint64_t LocalFileTimeToFileTime(std::uint64_t local_file_time);

// The MS-DOS date and time of a FILETIME, like FileTimeToDosDateTime: fails
// outside 1980-2107; seconds are kept in two-second steps.
bool FileTimeToDosDateTime(std::uint64_t file_time, WORD* dos_date, WORD* dos_time);
// The FILETIME of an MS-DOS date and time, like DosDateTimeToFileTime: fails
// for a month, day, hour, minute or second out of range.
std::optional<std::uint64_t> DosDateTimeToFileTime(WORD dos_date, WORD dos_time);

std::uint64_t GetSystemTimeAsFileTime();
SYSTEMTIME GetSystemTime();
std::uint64_t GetTickCount64();

}  // namespace platform
