#include "dorran/taskcreate.h"

#include <chrono>
#include <sstream>

#include <cpprest/json.h>

#include "dorran/dorran_log.h"
#include "platform/base/text.h"
#include "settings/serialization/conventions.h"
#include "tool/system/velta_error.h"

namespace taskcreate {

namespace {

using VELTA::Settings::TaskRunAsInfo;
using VELTA::Settings::TaskSchedule;
using VELTA::Settings::TaskScheduleFrequency;

constexpr const char* kSource = "dorran\\taskcreate";
constexpr std::uint32_t kProductArea = 5;
constexpr std::uint32_t kInvalidArgument = 6;

void Debug(const std::string& text) {
  VELTA::dorran::Log(500, text);
}
void Warning(const std::string& text) {
  VELTA::dorran::Log(300, text);
}

std::wstring Text(const web::json::value& object, const char* key) {
  return platform::Utf8ToWide(object.at(key).as_string());
}

// Three unsigned numbers separated by single characters, then the rest of
// the word, read and ignored (a zone designator or a time part). A number
// that does not read counts as 0; nothing is range-checked.
struct Triple {
  unsigned first = 0;
  unsigned second = 0;
  unsigned third = 0;
};
Triple ReadTriple(const std::wstring& text) {
  std::wistringstream stream(text);
  Triple t;
  wchar_t separator = 0;
  std::wstring rest;
  stream >> t.first >> separator >> t.second >> separator >> t.third >> rest;
  return t;
}

// Midnight UTC of the date as seconds since 1970, out-of-range months and days
// carried over as the CRT's calendar conversion does; -1 before 1970 or after
// the year 3000, its error value.
std::int64_t UtcMidnight(unsigned year, unsigned month, unsigned day) {
  using namespace std::chrono;
  const long long months = static_cast<long long>(year) * 12 + static_cast<long long>(month) - 1;
  const long long y = months >= 0 ? months / 12 : (months - 11) / 12;
  const unsigned m = static_cast<unsigned>(months - y * 12) + 1;
  if (y < 1970 || y > 3000) return -1;
  const sys_days first = sys_days(std::chrono::year(static_cast<int>(y)) / std::chrono::month(m) /
                                  std::chrono::day(1));
  const std::int64_t seconds =
      (static_cast<std::int64_t>(first.time_since_epoch().count()) + day - 1) * 86400;
  constexpr std::int64_t kEndOf3000 = 32535215999;
  if (seconds < 0 || seconds > kEndOf3000) return -1;
  return seconds;
}

}  // namespace

std::uint8_t DayIndexToBit(std::int32_t index) {
  switch (index) {
    case 1:
      return 2;
    case 2:
      return 4;
    case 3:
      return 8;
    case 4:
      return 16;
    case 5:
      return 32;
    case 6:
      return 64;
    case 7:
      return 1;
    default:
      throw VELTA::ProductError(kProductArea, kInvalidArgument, "wrong day index", kSource,
                                __LINE__);
  }
}

std::string DayOfWeekName(std::uint8_t bit) {
  switch (bit) {
    case 1:
      return "Sunday";
    case 2:
      return "Monday";
    case 4:
      return "Tuesday";
    case 8:
      return "Wednesday";
    case 16:
      return "Thursday";
    case 32:
      return "Friday";
    case 64:
      return "Saturday";
    default:
      return "Invalid Schedule Days Of Week Type";
  }
}

TaskSchedule ParseSchedule(const web::json::value& schedule) {
  Debug("Processing schedule properties...");
  TaskSchedule result;
  result.Enable = true;

  const std::wstring start_time = Text(schedule, "startTime");
  const Triple time = ReadTriple(start_time);
  result.StartTime = time.first * 3600u + time.second * 60u + time.third;
  Debug("Start time: " + platform::WideToUtf8(start_time) +
        ", effective = " + std::to_string(result.StartTime));

  if (schedule.has_field("startDate")) {
    const std::wstring start_date = Text(schedule, "startDate");
    const Triple date = ReadTriple(start_date);
    result.ActivateTime = UtcMidnight(date.first, date.second, date.third);
    Debug("Activate date: " + platform::WideToUtf8(start_date) +
          ", effective = " + std::to_string(result.ActivateTime));
  } else {
    result.ActivateTime = VELTA::Settings::CurrentUnixSeconds();
    Debug("Activate date: now, effective = " + std::to_string(result.ActivateTime));
  }
  result.EnableDeactivate = false;
  result.DeactivateTime = 0;

  if (schedule.has_field("startOnce")) {
    const bool once = schedule.at("startOnce").as_bool();
    result.Frequency = once ? TaskScheduleFrequency::Once : TaskScheduleFrequency::Daily;
    result.UnitCount = once ? 0 : 1;
    Debug(once ? std::string("Start frequency: once")
               : "Start frequency: every " + std::to_string(result.UnitCount) + " day(s)");
  } else if (schedule.has_field("daysOfWeek")) {
    const web::json::array& days = schedule.at("daysOfWeek").as_array();
    if (days.size() != 0) {
      result.UnitCount = 1;
      result.DaysOfWeek = 0;
      for (const web::json::value& day : days) {
        const std::int32_t index = day.as_integer();
        const std::uint8_t bit = DayIndexToBit(index);
        result.DaysOfWeek = static_cast<std::uint8_t>(result.DaysOfWeek | bit);
        Debug("Recur every: " + DayOfWeekName(bit) + ", index = " + std::to_string(index));
      }
      result.Frequency = TaskScheduleFrequency::Weekly;
    } else {
      result.Enable = false;
      result.UnitCount = 0;
      result.Frequency = TaskScheduleFrequency::NotScheduled;
      Warning("Recurrence: period is not set (days of week is empty).");
    }
  } else {
    result.Enable = false;
    result.UnitCount = 0;
    result.Frequency = TaskScheduleFrequency::NotScheduled;
    Warning("Recurrence: period is not set (days of week is missing).");
  }

  result.EnableDurationLimit = schedule.has_field("maxDurationInSec");
  if (result.EnableDurationLimit) {
    const std::uint32_t seconds = schedule.at("maxDurationInSec").as_number().to_uint32();
    result.DurationLimit = seconds / 60 + (seconds % 60 != 0 ? 1 : 0);
    Debug("Task duration timeout: " + std::to_string(result.DurationLimit) +
          " minute(s) (rounded from " + std::to_string(seconds) + " second(s)).");
  }
  result.EnableSuspend = false;
  result.SuspendFrom = 0;
  result.SuspendTill = 0;

  result.RunMissedTasks =
      schedule.has_field("runMissedTasks") && schedule.at("runMissedTasks").as_bool();
  Debug(std::string("Run missed task(s): ") + (result.RunMissedTasks ? "true" : "false"));

  result.EnableRandomizationPeriod = schedule.has_field("randomizationIntervalInSec");
  if (result.EnableRandomizationPeriod) {
    result.RandomizationPeriod =
        static_cast<std::uint16_t>(schedule.at("randomizationIntervalInSec").as_integer());
    Debug("Randomization: " + std::to_string(result.RandomizationPeriod) + " seconds.");
  }
  return result;
}

TaskRunAsInfo ParseRunAs(const web::json::value& run_as) {
  TaskRunAsInfo result;
  result.Enable = true;
  result.ImpersonationLogin = Text(run_as, "userName");
  const std::string& password = run_as.at("password").as_string();
  result.ImpersonationPassword = platform::Utf16LeEncode(platform::Utf8ToWide(password));
  return result;
}

}  // namespace taskcreate
