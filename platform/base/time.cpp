/*
 * Converts counts of 100 ns since 1601 to and from calendar fields, Unix seconds, chrono time
 * points, DOS words and local time, and supplies the process clock. Calendar work runs on day
 * numbers relative to 1970, shifted by kDaysTo1970. The clock is a replaceable shared object
 * behind a mutex, and an atomic flag lets file-time reads bypass both while the system clock is
 * installed. SetClock updates flag and object under one lock.
 */
#include "platform/base/time.h"

#include <time.h>

#include <atomic>
#include <mutex>

namespace platform {

namespace {

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as the end of the previous year, which puts the leap day last.
  y -= m <= 2;
  // Eras are blocks of 400 years; subtracting 399 makes the division round down for negative
  // years.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Months are numbered from March as 0, and (153 * month + 2) / 5 is the number of days before
  // each: April gives 31, May 61.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil, with the same eras and years starting in March.
void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing, so the last day of an era, 146096, gives 145999 / 365
  // = 399 and not 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

bool IsLeap(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, since it indexes the table unchecked.
unsigned DaysInMonth(unsigned y, unsigned m) {
  static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Days between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kDaysTo1970 = 134774;

// The two readings have separate sources: the file time follows changes to the system time, while
// the tick count comes from steady_clock and never runs backwards.
class SystemClock : public Clock {
 public:
  std::uint64_t NowFileTime() override { return TimePointToFileTime(std::chrono::system_clock::now()); }
  std::uint64_t TickCountMs() override {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
  }
};

// Guards the pointer in ClockSlot and keeps it in step with g_system_clock.
std::mutex g_clock_mutex;
// True while the system clock is in use: the time is then read without the
// lock and the shared pointer (ETW stamps every event with it).
std::atomic<bool> g_system_clock{true};
// Never destroyed: exit-time destructors (a log sink closing its file) still
// read the clock.
std::shared_ptr<Clock>& ClockSlot() {
  static auto* clock = new std::shared_ptr<Clock>(std::make_shared<SystemClock>());
  return *clock;
}

}  // namespace

std::optional<SYSTEMTIME> FileTimeToSystemTime(std::uint64_t ft) {
  // This limit also keeps the signed arithmetic below in range.
  if (ft >= 0x8000000000000000ull) return std::nullopt;
  const std::uint64_t total_ms = ft / 10000;
  // Day 0 is 1601-01-01. February 29, 2000 is day 145790, and (145790 + 1) % 7 = 2 makes it a
  // Tuesday.
  const std::int64_t days = static_cast<std::int64_t>(total_ms / 86400000ull);
  const std::uint64_t ms_of_day = total_ms % 86400000ull;
  std::int64_t y;
  unsigned m, d;
  CivilFromDays(days - kDaysTo1970, y, m, d);
  SYSTEMTIME st;
  st.wYear = static_cast<WORD>(y);
  st.wMonth = static_cast<WORD>(m);
  st.wDay = static_cast<WORD>(d);
  // 1601-01-01 was a Monday.
  st.wDayOfWeek = static_cast<WORD>((days + 1) % 7);
  st.wHour = static_cast<WORD>(ms_of_day / 3600000);
  st.wMinute = static_cast<WORD>(ms_of_day / 60000 % 60);
  st.wSecond = static_cast<WORD>(ms_of_day / 1000 % 60);
  st.wMilliseconds = static_cast<WORD>(ms_of_day % 1000);
  return st;
}

std::optional<std::uint64_t> SystemTimeToFileTime(const SYSTEMTIME& st) {
  // The month must be tested before the day, because DaysInMonth relies on it. wDayOfWeek is
  // ignored.
  if (st.wYear < 1601 || st.wYear > 30827 || st.wMonth < 1 || st.wMonth > 12 || st.wDay < 1 ||
      st.wDay > DaysInMonth(st.wYear, st.wMonth) || st.wHour > 23 || st.wMinute > 59 || st.wSecond > 59 ||
      st.wMilliseconds > 999) {
    return std::nullopt;
  }
  const std::int64_t days = DaysFromCivil(st.wYear, st.wMonth, st.wDay) + kDaysTo1970;
  const std::uint64_t ms = static_cast<std::uint64_t>(days) * 86400000ull + st.wHour * 3600000ull +
                           st.wMinute * 60000ull + st.wSecond * 1000ull + st.wMilliseconds;
  return ms * 10000ull;
}

std::uint64_t UnixSecondsToFileTime(std::int64_t seconds) {
  // This is -11644473600, the Unix time of file time zero; anything at or before it clamps to 0.
  const std::int64_t min_seconds = -static_cast<std::int64_t>(kFileTimeUnixEpoch / kFileTimeTicksPerSecond);
  if (seconds <= min_seconds) return 0;
  return static_cast<std::uint64_t>(seconds - min_seconds) * kFileTimeTicksPerSecond;
}

// Divides while still unsigned, so a partial second rounds down even before 1970.
std::int64_t FileTimeToUnixSeconds(std::uint64_t ft) {
  return static_cast<std::int64_t>(ft / kFileTimeTicksPerSecond) -
         static_cast<std::int64_t>(kFileTimeUnixEpoch / kFileTimeTicksPerSecond);
}

std::uint64_t TimePointToFileTime(std::chrono::system_clock::time_point tp) {
  const auto ticks =
      std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>>(tp.time_since_epoch())
          .count();
  const std::int64_t shifted = ticks + static_cast<std::int64_t>(kFileTimeUnixEpoch);
  return shifted < 0 ? 0 : static_cast<std::uint64_t>(shifted);
}

std::chrono::system_clock::time_point FileTimeToTimePoint(std::uint64_t ft) {
  // Both sides are made signed first, so moments before 1970 come out negative.
  const std::int64_t ticks = static_cast<std::int64_t>(ft) - static_cast<std::int64_t>(kFileTimeUnixEpoch);
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>(ticks)));
}

ManualClock::ManualClock(std::uint64_t file_time, std::uint64_t ticks_ms)
    : file_time_(file_time), ticks_ms_(ticks_ms) {}

std::uint64_t ManualClock::NowFileTime() {
  std::lock_guard lock(mutex_);
  return file_time_;
}

std::uint64_t ManualClock::TickCountMs() {
  std::lock_guard lock(mutex_);
  return ticks_ms_;
}

// Moves the file time alone; the tick count stays, as when the time is set on a running machine.
void ManualClock::Set(std::uint64_t file_time) {
  std::lock_guard lock(mutex_);
  file_time_ = file_time;
}

void ManualClock::Advance(std::chrono::milliseconds delta) {
  std::lock_guard lock(mutex_);
  // One millisecond is 10000 ticks, so both readings advance in step.
  file_time_ += static_cast<std::uint64_t>(delta.count()) * 10000ull;
  ticks_ms_ += static_cast<std::uint64_t>(delta.count());
}

// Hands out a copy of the pointer, so the clock stays alive for the caller even if SetClock
// replaces it meanwhile.
std::shared_ptr<Clock> CurrentClock() {
  std::lock_guard lock(g_clock_mutex);
  return ClockSlot();
}

void SetClock(std::shared_ptr<Clock> clock) {
  std::lock_guard lock(g_clock_mutex);
  // Tests clock before the move below empties it. A reader that sees false here waits for the
  // mutex in CurrentClock and then gets the new clock.
  g_system_clock.store(!clock, std::memory_order_release);
  ClockSlot() = clock ? std::move(clock) : std::make_shared<SystemClock>();
}

std::uint64_t FileTimeToLocalFileTime(std::uint64_t utc_file_time) {
  const time_t seconds = static_cast<time_t>(FileTimeToUnixSeconds(utc_file_time));
  struct tm local {};
  if (localtime_r(&seconds, &local) == nullptr) return utc_file_time;
  // tm_gmtoff is in seconds east of UTC with daylight saving included: 7200 for Berlin in summer.
  // Adding it to the file time itself preserves the fraction of a second.
  const std::int64_t offset_ticks = static_cast<std::int64_t>(local.tm_gmtoff) * 10000000ll;
  const std::int64_t shifted = static_cast<std::int64_t>(utc_file_time) + offset_ticks;
  return shifted < 0 ? 0 : static_cast<std::uint64_t>(shifted);
}

std::uint64_t LocalFileTimeToFileTime(std::uint64_t local_file_time) {
  // The local calendar fields, read as if they were UTC, go through mktime,
  // which finds the zone's offset at that local moment.
  const std::int64_t local_seconds = FileTimeToUnixSeconds(local_file_time);
  const time_t as_utc = static_cast<time_t>(local_seconds);
  struct tm fields {};
  if (gmtime_r(&as_utc, &fields) == nullptr) return local_file_time;
  // Lets mktime decide whether daylight saving applies; the 0 left by gmtime_r would put summer
  // times an hour off.
  fields.tm_isdst = -1;
  const time_t utc = mktime(&fields);
  if (utc == static_cast<time_t>(-1)) return local_file_time;
  // Negative east of Greenwich: 14:00 in a Berlin summer is 12:00 UTC, an offset of -7200 seconds.
  const std::int64_t offset_ticks = (static_cast<std::int64_t>(utc) - local_seconds) * 10000000ll;
  const std::int64_t shifted = static_cast<std::int64_t>(local_file_time) + offset_ticks;
  return shifted < 0 ? 0 : static_cast<std::uint64_t>(shifted);
}

bool FileTimeToDosDateTime(std::uint64_t file_time, WORD* dos_date, WORD* dos_time) {
  const auto st = FileTimeToSystemTime(file_time);
  // Seven bits hold the year from 1980, hence 2107 as the last. On failure neither output is
  // written.
  if (!st || st->wYear < 1980 || st->wYear > 2107) return false;
  *dos_date = static_cast<WORD>(((st->wYear - 1980) << 9) | (st->wMonth << 5) | st->wDay);
  *dos_time = static_cast<WORD>((st->wHour << 11) | (st->wMinute << 5) | (st->wSecond / 2));
  return true;
}

std::optional<std::uint64_t> DosDateTimeToFileTime(WORD dos_date, WORD dos_time) {
  SYSTEMTIME st;
  // The bit fields can hold impossible values such as month 15 or minute 63; SystemTimeToFileTime
  // at the end refuses them.
  st.wYear = static_cast<WORD>(1980 + (dos_date >> 9));
  st.wMonth = static_cast<WORD>((dos_date >> 5) & 0x0F);
  st.wDay = static_cast<WORD>(dos_date & 0x1F);
  st.wHour = static_cast<WORD>(dos_time >> 11);
  st.wMinute = static_cast<WORD>((dos_time >> 5) & 0x3F);
  st.wSecond = static_cast<WORD>((dos_time & 0x1F) * 2);
  return SystemTimeToFileTime(st);
}

bool SystemClockInUse() { return g_system_clock.load(std::memory_order_acquire); }

std::uint64_t GetSystemTimeAsFileTime() {
  // The acquire load pairs with the release store in SetClock.
  if (g_system_clock.load(std::memory_order_acquire)) {
    return TimePointToFileTime(std::chrono::system_clock::now());
  }
  return CurrentClock()->NowFileTime();
}

// A clock reading beyond the convertible range gives an all-zero SYSTEMTIME.
SYSTEMTIME GetSystemTime() { return FileTimeToSystemTime(GetSystemTimeAsFileTime()).value_or(SYSTEMTIME{}); }

// Takes the lock and asks the clock object even while the system clock is in use.
std::uint64_t GetTickCount64() { return CurrentClock()->TickCountMs(); }

}  // namespace platform
