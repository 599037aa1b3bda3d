/*
 * Answers a set of kernel32 and ntdll calls on Linux, from /proc, the C library's time zone data
 * and settable test state. The WOW64 calls share one mutex-guarded state, while the redirection
 * flag and the thread description belong to the calling thread. GetTimeZoneInformation finds the
 * year's daylight saving changes, turns them into Windows' day-in-month dates and looks up the
 * zone's Windows names. Failures are reported in the style of each API: a zero result with
 * SetLastError, an HRESULT or an NTSTATUS.
 */
#include "platform/module/kernel32.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/local_time.h"
#include "platform/base/time.h"
#include "platform/fs/file.h"
#include "platform/net/proc_net.h"

namespace platform {

namespace {

// Guards g_wow64 only; the thread-local values below need no lock because no other thread reaches
// them by name.
std::mutex g_wow64_mutex;
wow64_testing::State g_wow64;
// Per thread, so disabling redirection on one thread leaves the others as they were.
thread_local bool t_redirection_disabled = false;
thread_local std::wstring t_thread_description;

// Marks the value a disable call hands back, so a revert can check it.
constexpr std::uintptr_t kRedirectionOn = 0x1;
// Both markers are non-null and differ from each other, so a revert with null or a value that no
// disable call handed out can be told apart and refused.
constexpr std::uintptr_t kRedirectionOff = 0x2;

}  // namespace

namespace kernel32 {

// The call is counted first and a configured error comes before the pointer check, so a test sees
// its error even when it passes null. The process handle plays no part in the answer.
BOOL IsWow64Process(HANDLE /*process*/, BOOL* wow64) {
  std::lock_guard lock(g_wow64_mutex);
  ++g_wow64.is_wow64_calls;
  if (g_wow64.is_wow64_error != 0) {
    SetLastError(g_wow64.is_wow64_error);
    return 0;
  }
  if (wow64 == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  *wow64 = g_wow64.is_wow64 ? 1 : 0;
  return 1;
}

// The value handed back records the state before this call, which lets calls nest. A first disable
// returns 0x1 and a second 0x2; reverting with 0x2 keeps redirection disabled, and reverting with
// 0x1 then turns it on again.
BOOL Wow64DisableWow64FsRedirection(void** old_value) {
  std::lock_guard lock(g_wow64_mutex);
  ++g_wow64.disable_calls;
  if (g_wow64.disable_error != 0) {
    SetLastError(g_wow64.disable_error);
    return 0;
  }
  if (old_value == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  *old_value = reinterpret_cast<void*>(t_redirection_disabled ? kRedirectionOff : kRedirectionOn);
  t_redirection_disabled = true;
  return 1;
}

BOOL Wow64RevertWow64FsRedirection(void* old_value) {
  std::lock_guard lock(g_wow64_mutex);
  ++g_wow64.revert_calls;
  if (g_wow64.revert_error != 0) {
    SetLastError(g_wow64.revert_error);
    return 0;
  }
  const auto value = reinterpret_cast<std::uintptr_t>(old_value);
  if (value != kRedirectionOn && value != kRedirectionOff) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // The thread returns to the state the marker names, not simply to enabled, so an inner revert
  // does not undo an outer disable.
  t_redirection_disabled = value == kRedirectionOff;
  return 1;
}

// Sets the flag outright, with no earlier state handed back, and neither counts the call nor
// consults the configured errors.
BOOLEAN Wow64EnableWow64FsRedirection(BOOLEAN enable) {
  std::lock_guard lock(g_wow64_mutex);
  t_redirection_disabled = enable == 0;
  return 1;
}

// Supports the end-of-file class alone, which cuts or extends the file to a given size. The handle
// must point to an fs::File, since the cast cannot check that.
BOOL SetFileInformationByHandle(HANDLE file, DWORD info_class, void* info, DWORD size) {
  auto* f = static_cast<fs::File*>(file);
  if (f == nullptr || !f->valid()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  if (info_class != FileEndOfFileInfo || info == nullptr || size < sizeof(FILE_END_OF_FILE_INFO)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  FILE_END_OF_FILE_INFO eof;
  // Copied out because the caller's buffer is untyped and may not be aligned for a 64-bit field.
  std::memcpy(&eof, info, sizeof(eof));
  if (eof.EndOfFile < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // The file position is left where it was.
  std::uint64_t position = 0;
  // A seek of zero bytes from the current position moves nothing and reports where the file
  // stands. The size is then set by seeking to the new end and cutting there, which is why the
  // position has to be put back afterwards.
  DWORD error = f->Seek(0, fs::FILE_CURRENT, &position);
  if (error == ERROR_SUCCESS) error = f->Seek(eof.EndOfFile, fs::FILE_BEGIN);
  if (error == ERROR_SUCCESS) error = f->SetEndOfFile();
  // Runs even when setting the size failed. Its own error is reported only if the earlier steps
  // succeeded, so the first cause is the one the caller sees.
  const DWORD restore = f->Seek(static_cast<std::int64_t>(position), fs::FILE_BEGIN);
  if (error == ERROR_SUCCESS) error = restore;
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return 0;
  }
  return 1;
}

HRESULT SetThreadDescription(HANDLE /*thread*/, const wchar_t* description) {
  if (description == nullptr) return E_INVALIDARG;
  t_thread_description = description;
  return S_OK;
}

// The caller must fill in dwLength beforehand; any other size is refused before a field is
// written. Values that cannot be read from /proc stay 0 and the call still succeeds.
BOOL GlobalMemoryStatusEx(MEMORYSTATUSEX* status) {
  if (status == nullptr || status->dwLength != sizeof(MEMORYSTATUSEX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::uint64_t total = 0, available = 0, swap_total = 0, swap_free = 0;
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  std::uint64_t kib = 0;
  std::string unit;
  while (meminfo >> key >> kib) {
    // Consumes the rest of the line, usually " kB". Left in the stream, the unit would be read as
    // the next key, the number after it would fail to parse and the loop would end after one
    // entry.
    std::getline(meminfo, unit);
    if (key == "MemTotal:") total = kib * 1024;
    if (key == "MemAvailable:") available = kib * 1024;
    if (key == "SwapTotal:") swap_total = kib * 1024;
    if (key == "SwapFree:") swap_free = kib * 1024;
  }
  std::uint64_t virtual_size = 0;
  std::ifstream self("/proc/self/status");
  // Reads word by word until the label turns up, since the other lines of this file hold differing
  // numbers of words. Without the label the size stays 0 and the whole address space counts as
  // available.
  while (self >> key) {
    if (key == "VmSize:") {
      self >> kib;
      virtual_size = kib * 1024;
      break;
    }
  }
  // The user address space of a 64-bit process on Windows: 128 TiB less 128 KiB.
  constexpr std::uint64_t kUserSpace = 0x7FFFFFFE0000ull;
  status->ullTotalPhys = total;
  // Capped at the total so that the unsigned subtraction for the load cannot wrap. With 8 GiB in
  // total and 2 GiB available the load is 6 * 100 / 8 = 75 percent; a total of 0 gives a load of 0
  // instead of a division by zero.
  status->ullAvailPhys = std::min(available, total);
  status->dwMemoryLoad =
      total == 0 ? 0 : static_cast<DWORD>((total - status->ullAvailPhys) * 100 / total);
  // The page file figures include physical memory, as Windows counts what can be committed and not
  // the swap space alone.
  status->ullTotalPageFile = total + swap_total;
  status->ullAvailPageFile = status->ullAvailPhys + std::min(swap_free, swap_total);
  status->ullTotalVirtual = kUserSpace;
  status->ullAvailVirtual = kUserSpace - std::min(virtual_size, kUserSpace);
  status->ullAvailExtendedVirtual = 0;
  return 1;
}

// Hands out a fresh copy that the caller owns. A thread that never set a description gets an empty
// string, not a null pointer.
HRESULT GetThreadDescription(HANDLE /*thread*/, wchar_t** description) {
  if (description == nullptr) return E_INVALIDARG;
  // The caller frees with LocalFree in Windows; here the block is malloc'ed
  // and freed with std::free.
  auto* block =
      static_cast<wchar_t*>(std::malloc((t_thread_description.size() + 1) * sizeof(wchar_t)));
  if (block == nullptr) return E_OUTOFMEMORY;
  // The extra character copies the terminator along with the text.
  std::wmemcpy(block, t_thread_description.c_str(), t_thread_description.size() + 1);
  *description = block;
  return S_OK;
}

namespace {

// Windows zone names of the IANA zones hosts commonly run in; any other zone
// is named by its own abbreviations.
struct WindowsZoneNames {
  const char* iana;
  const char16_t* standard;
  const char16_t* daylight;
};
// Searched from the top for an exact, case-sensitive match, so aliases such as Europe/Kiev and
// Europe/Kyiv each need a row. The longest names here have 30 characters and fit the 31 that
// CopyZoneName keeps.
const WindowsZoneNames kWindowsZoneNames[] = {
    {"UTC", u"Coordinated Universal Time", u"Coordinated Universal Time"},
    {"Etc/UTC", u"Coordinated Universal Time", u"Coordinated Universal Time"},
    {"Etc/UCT", u"Coordinated Universal Time", u"Coordinated Universal Time"},
    {"Etc/Universal", u"Coordinated Universal Time", u"Coordinated Universal Time"},
    {"Etc/Zulu", u"Coordinated Universal Time", u"Coordinated Universal Time"},
    {"Universal", u"Coordinated Universal Time", u"Coordinated Universal Time"},
    {"Zulu", u"Coordinated Universal Time", u"Coordinated Universal Time"},
    {"Etc/GMT", u"Greenwich Standard Time", u"Greenwich Daylight Time"},
    {"GMT", u"Greenwich Standard Time", u"Greenwich Daylight Time"},
    {"Europe/London", u"GMT Standard Time", u"GMT Daylight Time"},
    {"Europe/Dublin", u"GMT Standard Time", u"GMT Daylight Time"},
    {"Europe/Lisbon", u"GMT Standard Time", u"GMT Daylight Time"},
    {"Europe/Berlin", u"W. Europe Standard Time", u"W. Europe Daylight Time"},
    {"Europe/Amsterdam", u"W. Europe Standard Time", u"W. Europe Daylight Time"},
    {"Europe/Rome", u"W. Europe Standard Time", u"W. Europe Daylight Time"},
    {"Europe/Vienna", u"W. Europe Standard Time", u"W. Europe Daylight Time"},
    {"Europe/Zurich", u"W. Europe Standard Time", u"W. Europe Daylight Time"},
    {"Europe/Stockholm", u"W. Europe Standard Time", u"W. Europe Daylight Time"},
    {"Europe/Oslo", u"W. Europe Standard Time", u"W. Europe Daylight Time"},
    {"Europe/Paris", u"Romance Standard Time", u"Romance Daylight Time"},
    {"Europe/Brussels", u"Romance Standard Time", u"Romance Daylight Time"},
    {"Europe/Madrid", u"Romance Standard Time", u"Romance Daylight Time"},
    {"Europe/Copenhagen", u"Romance Standard Time", u"Romance Daylight Time"},
    {"Europe/Warsaw", u"Central European Standard Time", u"Central European Daylight Time"},
    {"Europe/Prague", u"Central Europe Standard Time", u"Central Europe Daylight Time"},
    {"Europe/Budapest", u"Central Europe Standard Time", u"Central Europe Daylight Time"},
    {"Europe/Helsinki", u"FLE Standard Time", u"FLE Daylight Time"},
    {"Europe/Kiev", u"FLE Standard Time", u"FLE Daylight Time"},
    {"Europe/Kyiv", u"FLE Standard Time", u"FLE Daylight Time"},
    {"Europe/Athens", u"GTB Standard Time", u"GTB Daylight Time"},
    {"Europe/Bucharest", u"GTB Standard Time", u"GTB Daylight Time"},
    {"Europe/Istanbul", u"Turkey Standard Time", u"Turkey Daylight Time"},
    {"Europe/Moscow", u"Russian Standard Time", u"Russian Daylight Time"},
    {"America/New_York", u"Eastern Standard Time", u"Eastern Daylight Time"},
    {"America/Toronto", u"Eastern Standard Time", u"Eastern Daylight Time"},
    {"America/Detroit", u"Eastern Standard Time", u"Eastern Daylight Time"},
    {"America/Chicago", u"Central Standard Time", u"Central Daylight Time"},
    {"America/Winnipeg", u"Central Standard Time", u"Central Daylight Time"},
    {"America/Mexico_City", u"Central Standard Time (Mexico)", u"Central Daylight Time (Mexico)"},
    {"America/Denver", u"Mountain Standard Time", u"Mountain Daylight Time"},
    {"America/Edmonton", u"Mountain Standard Time", u"Mountain Daylight Time"},
    {"America/Phoenix", u"US Mountain Standard Time", u"US Mountain Daylight Time"},
    {"America/Los_Angeles", u"Pacific Standard Time", u"Pacific Daylight Time"},
    {"America/Vancouver", u"Pacific Standard Time", u"Pacific Daylight Time"},
    {"America/Anchorage", u"Alaskan Standard Time", u"Alaskan Daylight Time"},
    {"Pacific/Honolulu", u"Hawaiian Standard Time", u"Hawaiian Daylight Time"},
    {"America/Sao_Paulo", u"E. South America Standard Time", u"E. South America Daylight Time"},
    {"Asia/Tokyo", u"Tokyo Standard Time", u"Tokyo Daylight Time"},
    {"Asia/Seoul", u"Korea Standard Time", u"Korea Daylight Time"},
    {"Asia/Shanghai", u"China Standard Time", u"China Daylight Time"},
    {"Asia/Hong_Kong", u"China Standard Time", u"China Daylight Time"},
    {"Asia/Singapore", u"Singapore Standard Time", u"Singapore Daylight Time"},
    {"Asia/Kolkata", u"India Standard Time", u"India Daylight Time"},
    {"Asia/Calcutta", u"India Standard Time", u"India Daylight Time"},
    {"Asia/Dubai", u"Arabian Standard Time", u"Arabian Daylight Time"},
    {"Asia/Jerusalem", u"Israel Standard Time", u"Israel Daylight Time"},
    {"Australia/Sydney", u"AUS Eastern Standard Time", u"AUS Eastern Daylight Time"},
    {"Australia/Melbourne", u"AUS Eastern Standard Time", u"AUS Eastern Daylight Time"},
    {"Pacific/Auckland", u"New Zealand Standard Time", u"New Zealand Daylight Time"},
};

// The IANA name of the local zone: TZ (":Area/City", or a path into a
// zoneinfo folder), else the target of /etc/localtime.
std::string LocalZoneName() {
  // Stays empty when TZ is set but empty or the link cannot be read. No table row matches an empty
  // name, so the caller then falls back to the zone's abbreviations.
  std::string name;
  if (const char* tz = std::getenv("TZ"); tz != nullptr) {
    name = tz;
    if (!name.empty() && name.front() == ':') name.erase(0, 1);
  } else {
    char target[4096];
    // readlink adds no terminator, so the returned size alone says where the text ends.
    const ssize_t size = ::readlink("/etc/localtime", target, sizeof(target) - 1);
    if (size > 0) name.assign(target, static_cast<std::size_t>(size));
  }
  // Drops everything through "zoneinfo/", which is 9 characters long:
  // "/usr/share/zoneinfo/Europe/Berlin" becomes "Europe/Berlin".
  if (auto at = name.find("zoneinfo/"); at != std::string::npos) name.erase(0, at + 9);
  // Zoneinfo folders may hold the same zones again under these prefixes, so "posix/Europe/Paris"
  // has to match the row for Europe/Paris.
  for (const char* variant : {"posix/", "right/"}) {
    if (name.starts_with(variant)) name.erase(0, std::strlen(variant));
  }
  return name;
}

struct ZoneState {
  long offset = 0;  // seconds east of UTC
  bool daylight = false;
  std::string abbreviation;
};

ZoneState ZoneStateAt(time_t at) {
  std::tm local{};
  if (::localtime_r(&at, &local) == nullptr) return {};
  // A negative tm_isdst means unknown and counts as standard time. The abbreviation is copied into
  // a string because tm_zone points to storage owned by the C library.
  return {local.tm_gmtoff, local.tm_isdst > 0, local.tm_zone ? local.tm_zone : ""};
}

struct ZoneChange {
  time_t at = 0;  // the first second of the new state
  ZoneState before;
  ZoneState after;
};

// The zone's changes of daylight saving time whose local time falls in `year`.
// A day-by-day walk finds each change (no zone changes twice within a day);
// a bisection then finds its second.
std::vector<ZoneChange> ZoneChangesOfYear(int year) {
  std::tm first{};
  first.tm_year = year - 1900;
  first.tm_mday = 1;
  // The year's limits are computed in UTC, while changes are chosen by local time. Two spare days
  // at each end cover any zone offset, and the year check below drops what falls outside.
  const time_t begin = ::timegm(&first) - 2 * 86400;
  first.tm_year += 1;
  const time_t end = ::timegm(&first) + 2 * 86400;
  std::vector<ZoneChange> changes;
  ZoneState state = ZoneStateAt(begin);
  for (time_t day = begin; day < end; day += 86400) {
    ZoneState next = ZoneStateAt(day + 86400);
    // Only the daylight flag is compared, so a zone that merely moves its offset produces no
    // change here.
    if (next.daylight != state.daylight) {
      time_t low = day, high = day + 86400;  // daylight(low) is old, daylight(high) new
      // Each round halves the range while keeping the old state at low and the new one at high.
      // From 86400 seconds it takes about 17 rounds until they are neighbours, and high is then
      // the first second of the new state.
      while (high - low > 1) {
        const time_t middle = low + (high - low) / 2;
        if (ZoneStateAt(middle).daylight == state.daylight) {
          low = middle;
        } else {
          high = middle;
        }
      }
      ZoneChange change{high, ZoneStateAt(low), ZoneStateAt(high)};
      // Adding the old offset and splitting the sum with gmtime_r gives the wall-clock time
      // without applying zone rules a second time. A change at 01:00 UTC with an offset of 3600
      // reads as 02:00.
      const time_t wall = high + change.before.offset;
      std::tm local{};
      if (::gmtime_r(&wall, &local) != nullptr && local.tm_year + 1900 == year)
        changes.push_back(std::move(change));
    }
    state = std::move(next);
  }
  return changes;
}

int DaysInMonth(int year, int month) {  // month 1-12
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Century years are leap years only when divisible by 400: February has 29 days in 2000 but 28
  // in 1900.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

// A change in the day-in-month form: the wall-clock time of the clock being
// left, on the n-th (5 = last) weekday of its month.
SYSTEMTIME DayInMonth(const ZoneChange& change) {
  const time_t wall = change.at + change.before.offset;
  std::tm local{};
  ::gmtime_r(&wall, &local);
  SYSTEMTIME date;
  date.wMonth = static_cast<WORD>(local.tm_mon + 1);
  date.wDayOfWeek = static_cast<WORD>(local.tm_wday);
  // If a week later lies beyond the month, this is the last such weekday and is written as 5, even
  // when it is only the fourth. Sunday 31 March gives 38 > 31, hence 5; Sunday 10 March gives 17,
  // so (10 - 1) / 7 + 1 = 2, the second Sunday.
  const bool last = local.tm_mday + 7 > DaysInMonth(local.tm_year + 1900, local.tm_mon + 1);
  date.wDay = static_cast<WORD>(last ? 5 : (local.tm_mday - 1) / 7 + 1);
  date.wHour = static_cast<WORD>(local.tm_hour);
  date.wMinute = static_cast<WORD>(local.tm_min);
  date.wSecond = static_cast<WORD>(local.tm_sec);
  return date;
}

void CopyZoneName(std::u16string_view name, char16_t (&field)[32]) {
  // Keeps at most 31 characters so the field always ends in a null; the fill below also clears the
  // rest.
  const std::size_t count = std::min<std::size_t>(name.size(), 31);
  std::copy_n(name.begin(), count, field);
  std::fill(field + count, field + 32, u'\0');
}

void CopyZoneName(const std::string& abbreviation, char16_t (&field)[32]) {
  // Zone abbreviations are ASCII ("CET", "-03").
  std::u16string wide(abbreviation.begin(), abbreviation.end());
  CopyZoneName(std::u16string_view(wide), field);
}

}  // namespace

DWORD GetTimeZoneInformation(TIME_ZONE_INFORMATION* information) {
  if (information == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return TIME_ZONE_ID_INVALID;
  }
  // localtime_r reads TZ only through tzset.
  ::tzset();
  // The platform clock supplies the time, so the reported zone state and the year searched for
  // changes both follow it.
  const time_t now = static_cast<time_t>(FileTimeToUnixSeconds(GetSystemTimeAsFileTime()));
  const ZoneState current = ZoneStateAt(now);
  std::tm local{};
  ::localtime_r(&now, &local);
  const std::vector<ZoneChange> changes = ZoneChangesOfYear(local.tm_year + 1900);
  // These point into the changes vector, which must stay alive and unmodified until the dates have
  // been built. The first change in each direction wins if a year has more.
  const ZoneChange* to_daylight = nullptr;
  const ZoneChange* to_standard = nullptr;
  for (const ZoneChange& change : changes) {
    if (change.after.daylight && to_daylight == nullptr) to_daylight = &change;
    if (!change.after.daylight && to_standard == nullptr) to_standard = &change;
  }

  TIME_ZONE_INFORMATION zone{};
  DWORD id = TIME_ZONE_ID_UNKNOWN;
  std::string standard_abbreviation = current.abbreviation;
  std::string daylight_abbreviation = current.abbreviation;
  // Both directions are needed to describe a yearly rule. With one change or none in the year, the
  // zone is reported as fixed at its current offset and the result stays TIME_ZONE_ID_UNKNOWN.
  if (to_daylight != nullptr && to_standard != nullptr) {
    const long standard = to_daylight->before.offset;
    // Windows counts minutes west of UTC, hence the minus signs. A standard offset of 3600 and a
    // daylight offset of 7200 give a Bias of -60 and a DaylightBias of -60, which add up to -120
    // in summer.
    zone.Bias = static_cast<LONG>(-standard / 60);
    zone.DaylightBias = static_cast<LONG>(-(to_daylight->after.offset - standard) / 60);
    zone.StandardDate = DayInMonth(*to_standard);
    zone.DaylightDate = DayInMonth(*to_daylight);
    standard_abbreviation = to_daylight->before.abbreviation;
    daylight_abbreviation = to_daylight->after.abbreviation;
    id = current.daylight ? TIME_ZONE_ID_DAYLIGHT : TIME_ZONE_ID_STANDARD;
  } else {
    zone.Bias = static_cast<LONG>(-current.offset / 60);
  }
  const std::string name = LocalZoneName();
  const auto known = std::find_if(std::begin(kWindowsZoneNames), std::end(kWindowsZoneNames),
                                  [&](const WindowsZoneNames& z) { return name == z.iana; });
  if (known != std::end(kWindowsZoneNames)) {
    CopyZoneName(std::u16string_view(known->standard), zone.StandardName);
    CopyZoneName(std::u16string_view(known->daylight), zone.DaylightName);
  } else {
    // The abbreviations come from the states around the change to daylight time, or are both the
    // current one when the zone is fixed.
    CopyZoneName(standard_abbreviation, zone.StandardName);
    CopyZoneName(daylight_abbreviation, zone.DaylightName);
  }
  *information = zone;
  return id;
}

}  // namespace kernel32

namespace ntdll {

namespace {
std::atomic<ULONG> g_code_integrity_options{0};
}  // namespace

namespace {

// Seconds since 1970 of the host's boot; 0 when unknown.
std::uint64_t BootSeconds() {
  return net::HostBootUnixSeconds();
}

// The start of 1970 as a FILETIME: 11,644,473,600 seconds after the start of 1601, in units of 100
// nanoseconds.
constexpr std::uint64_t kUnixEpochFileTime = 116444736000000000ull;

NTSTATUS QueryTimeOfDay(void* information, ULONG length, ULONG* return_length) {
  // A buffer may stop short of BootTimeBias and still be served; it then receives just the leading
  // part of the record.
  constexpr ULONG kSmallest = offsetof(SYSTEM_TIMEOFDAY_INFORMATION, BootTimeBias);
  // On a length failure the caller learns the full size from this; on success it is replaced by
  // the number of bytes copied.
  if (return_length) *return_length = sizeof(SYSTEM_TIMEOFDAY_INFORMATION);
  if (information == nullptr || length < kSmallest) return STATUS_INFO_LENGTH_MISMATCH;
  SYSTEM_TIMEOFDAY_INFORMATION record{};
  // Seconds become 100-nanosecond units before the epoch is added. An unknown boot time of 0
  // therefore shows as the start of 1970.
  record.BootTime = static_cast<LONGLONG>(kUnixEpochFileTime + BootSeconds() * 10000000ull);
  record.CurrentTime = static_cast<LONGLONG>(GetSystemTimeAsFileTime());
  const TimeBuffer now = GetTimeBuffer();
  // Windows' bias is UTC minus local time now, daylight saving included, in
  // whatever step the zone uses.
  const auto local = LocalCalendarTime(now.time);
  const std::int64_t offset_seconds = local ? local->tm_gmtoff : -std::int64_t{now.timezone} * 60;
  // A local time one hour ahead of UTC has an offset of 3600 and gives -36,000,000,000.
  record.TimeZoneBias = -offset_seconds * 10000000ll;
  record.TimeZoneId = now.dstflag ? 2 : 1;
  const ULONG copied = std::min<ULONG>(length, sizeof(record));
  std::memcpy(information, &record, copied);
  if (return_length) *return_length = copied;
  return STATUS_SUCCESS;
}

}  // namespace

// The class is checked before anything else, so an unsupported one leaves return_length untouched.
// Unlike the time query, the code integrity query wants the exact buffer size.
NTSTATUS NtQuerySystemInformation(ULONG information_class, void* information, ULONG length,
                                  ULONG* return_length) {
  if (information_class == SystemTimeOfDayInformation)
    return QueryTimeOfDay(information, length, return_length);
  if (information_class != SystemCodeIntegrityInformation) return STATUS_INVALID_INFO_CLASS;
  if (return_length) *return_length = sizeof(SYSTEM_CODEINTEGRITY_INFORMATION);
  if (length != sizeof(SYSTEM_CODEINTEGRITY_INFORMATION) || information == nullptr)
    return STATUS_INFO_LENGTH_MISMATCH;
  auto* record = static_cast<SYSTEM_CODEINTEGRITY_INFORMATION*>(information);
  // The caller must set Length in the record before the call, and only the options field is
  // written back.
  if (record->Length != sizeof(SYSTEM_CODEINTEGRITY_INFORMATION))
    return STATUS_INFO_LENGTH_MISMATCH;
  record->CodeIntegrityOptions = g_code_integrity_options.load();
  return STATUS_SUCCESS;
}

namespace ntdll_testing {
void SetCodeIntegrityOptions(ULONG options) {
  g_code_integrity_options = options;
}
}  // namespace ntdll_testing

// The range test compares as unsigned because failure statuses are negative when read as signed
// numbers. Several statuses share one error code, so the mapping cannot be reversed.
ULONG RtlNtStatusToDosError(NTSTATUS status) {
  // The numbered invalid-parameter statuses all mean an invalid parameter.
  if (static_cast<ULONG>(status) >= 0xC00000EFu && static_cast<ULONG>(status) <= 0xC00000FAu)
    return ERROR_INVALID_PARAMETER;
  switch (status) {
    case STATUS_SUCCESS:
      return ERROR_SUCCESS;
    case STATUS_ACCESS_DENIED:
      return ERROR_ACCESS_DENIED;
    case STATUS_INVALID_HANDLE:
      return ERROR_INVALID_HANDLE;
    case STATUS_INVALID_PARAMETER:
      return ERROR_INVALID_PARAMETER;
    case STATUS_NO_MEMORY:
    case STATUS_INSUFFICIENT_RESOURCES:
      return ERROR_NOT_ENOUGH_MEMORY;
    case STATUS_OBJECT_NAME_NOT_FOUND:
    case STATUS_NO_SUCH_FILE:
      return ERROR_FILE_NOT_FOUND;
    case STATUS_OBJECT_PATH_NOT_FOUND:
      return ERROR_PATH_NOT_FOUND;
    case STATUS_SHARING_VIOLATION:
      return ERROR_SHARING_VIOLATION;
    case STATUS_OBJECT_NAME_COLLISION:
      return ERROR_ALREADY_EXISTS;
    case STATUS_BUFFER_TOO_SMALL:
      return ERROR_INSUFFICIENT_BUFFER;
    case STATUS_BUFFER_OVERFLOW:
      return ERROR_MORE_DATA;
    case STATUS_END_OF_FILE:
      return 38;  // ERROR_HANDLE_EOF
    // The cast brings the unsigned constant to the signed status type; a case label may not narrow
    // its value.
    case static_cast<NTSTATUS>(0x8000000Du):  // STATUS_PARTIAL_COPY
      return 299;                             // ERROR_PARTIAL_COPY

    case STATUS_NOT_SUPPORTED:
      return ERROR_NOT_SUPPORTED;
    case STATUS_NOT_IMPLEMENTED:
      return ERROR_INVALID_FUNCTION;
    case STATUS_PRIVILEGE_NOT_HELD:
      return ERROR_PRIVILEGE_NOT_HELD;
    case STATUS_CANCELLED:
      return ERROR_OPERATION_ABORTED;
    case STATUS_NOT_FOUND:
      return ERROR_NOT_FOUND;
    case STATUS_UNSUCCESSFUL:
      return 31;  // ERROR_GEN_FAILURE
    case STATUS_INFO_LENGTH_MISMATCH:
      return 24;  // ERROR_BAD_LENGTH
    case STATUS_DATA_ERROR:
      return 23;  // ERROR_CRC
    case STATUS_OBJECT_NAME_INVALID:
      return ERROR_INVALID_NAME;
    case static_cast<NTSTATUS>(0xC000003Bu):  // STATUS_OBJECT_PATH_SYNTAX_BAD
      return 161;                             // ERROR_BAD_PATHNAME
    case static_cast<NTSTATUS>(0xC00000BAu):  // STATUS_FILE_IS_A_DIRECTORY
      return ERROR_ACCESS_DENIED;
    case static_cast<NTSTATUS>(0xC0000103u):  // STATUS_NOT_A_DIRECTORY
      return 267;                             // ERROR_DIRECTORY
    case static_cast<NTSTATUS>(0xC00000E2u):  // STATUS_OPLOCK_NOT_GRANTED
      return 300;                             // ERROR_OPLOCK_NOT_GRANTED
    case static_cast<NTSTATUS>(0xC0000909u):  // STATUS_CANNOT_BREAK_OPLOCK
      return 802;                             // ERROR_CANNOT_BREAK_OPLOCK
    case static_cast<NTSTATUS>(0xC000026Cu):  // STATUS_DRIVER_UNABLE_TO_LOAD
      return 2001;                            // ERROR_BAD_DRIVER
    // The RPC facility's statuses the sensor driver reports for its endpoints.
    case static_cast<NTSTATUS>(0xC0020009u):  // RPC_NT_NO_ENDPOINT_FOUND
      return 1708;                            // RPC_S_NO_ENDPOINT_FOUND
    case static_cast<NTSTATUS>(0xC0020029u):  // RPC_NT_DUPLICATE_ENDPOINT
      return 1740;                            // RPC_S_DUPLICATE_ENDPOINT
    case static_cast<NTSTATUS>(0xC002004Au):  // RPC_NT_NO_MORE_BINDINGS
      return 1806;                            // RPC_S_NO_MORE_BINDINGS
    default:
      return 317;  // ERROR_MR_MID_NOT_FOUND, as Windows answers for unmapped codes
  }
}

}  // namespace ntdll

namespace wow64_testing {

// Returns the live state without taking the lock, so tests should set it up while no other thread
// is inside the WOW64 calls.
State& Current() {
  return g_wow64;
}

void Reset() {
  std::lock_guard lock(g_wow64_mutex);
  g_wow64 = State{};
  // Clears the flag of the calling thread only; other threads keep theirs.
  t_redirection_disabled = false;
}

bool RedirectionDisabled() {
  return t_redirection_disabled;
}

}  // namespace wow64_testing

}  // namespace platform
