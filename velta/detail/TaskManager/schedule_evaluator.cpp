#include "velta/detail/TaskManager/schedule_evaluator.h"

#include <zlib.h>

#include <boost/random/mersenne_twister.hpp>
#include <boost/random/uniform_int_distribution.hpp>
#include <algorithm>
#include <chrono>
#include <ctime>
#include <optional>

#include "platform/base/guid.h"
#include "platform/base/local_time.h"
#include "velta/detail/TaskManager/active_task_table.h"

namespace VELTA::BL::detail {

namespace {

constexpr std::int64_t kHour = 3600;
constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kWeek = 604800;

using Frequency = Settings::TaskScheduleFrequency;

std::optional<bool> IsDaylightTime(std::int64_t moment) {
  const auto local = platform::LocalCalendarTime(moment);
  if (!local) return std::nullopt;
  return local->tm_isdst > 0;
}

// Whether an hour before `moment`, back to its local midnight, has another
// daylight flag than the moment itself: at most 24 looks.
bool DaylightChangesEarlierThatDay(std::int64_t moment, const std::tm& local) {
  const bool flag = local.tm_isdst > 0;
  for (int hours = 1; hours <= local.tm_hour; ++hours) {
    const auto earlier = IsDaylightTime(moment - hours * kHour);
    if (earlier && *earlier != flag) return true;
  }
  return false;
}

// The first moment origin + k * period (k >= 0) at or after `at`.
std::int64_t FirstStepAtOrAfter(std::int64_t origin, std::int64_t period, std::int64_t at) {
  if (at <= origin) return origin;
  const std::int64_t steps = (at - origin) / period + ((at - origin) % period != 0 ? 1 : 0);
  return origin + steps * period;
}

// A local calendar day and the local time of day of a scheduled start: daily
// and weekly starts keep their local clock time on every day, also across
// daylight-saving changes.
struct LocalDay {
  std::int64_t day = 0;      // local calendar day number
  std::int64_t seconds = 0;  // seconds after local midnight on the clock
  int weekday = 0;
};

std::optional<LocalDay> LocalDayOf(std::int64_t moment) {
  const auto local = platform::LocalCalendarTime(moment);
  if (!local) return std::nullopt;
  const std::chrono::sys_days date{std::chrono::year{local->tm_year + 1900} /
                                   static_cast<unsigned>(local->tm_mon + 1) /
                                   static_cast<unsigned>(local->tm_mday)};
  return LocalDay{date.time_since_epoch().count(),
                  local->tm_hour * kHour + local->tm_min * 60 + local->tm_sec, local->tm_wday};
}

// The moment of a local clock time on a local day; 0 when it does not convert.
std::int64_t LocalMoment(std::int64_t day, std::int64_t seconds) {
  // 1970-01-01 plus `day` days: mktime normalises the day of the month.
  std::tm fields{};
  fields.tm_year = 70;
  fields.tm_mday = static_cast<int>(1 + day);
  fields.tm_hour = static_cast<int>(seconds / kHour);
  fields.tm_min = static_cast<int>(seconds % kHour / 60);
  fields.tm_sec = static_cast<int>(seconds % 60);
  return platform::LocalCalendarToSeconds(fields).value_or(0);
}

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The first start of a daily schedule at or after `at`.
std::int64_t DailyOccurrence(const ScheduleEntry& entry, std::int64_t at) {
  const auto base = LocalDayOf(entry.Base());
  const auto when = LocalDayOf(at);
  if (!base || !when) return 0;
  const std::int64_t units = entry.schedule.UnitCount;
  std::int64_t step = FloorDiv(when->day - base->day, units);
  for (int tries = 0; tries < 3; ++tries, ++step) {
    const std::int64_t moment = LocalMoment(base->day + step * units, base->seconds);
    if (moment >= at) return moment;
  }
  return 0;
}

std::int64_t WeeklyOccurrence(const ScheduleEntry& entry, std::int64_t at) {
  const auto& s = entry.schedule;
  const std::uint8_t days = s.DaysOfWeek & 0x7F;
  if (s.UnitCount == 0 || days == 0) return 0;
  const auto base = LocalDayOf(entry.Base());
  const auto when = LocalDayOf(at);
  if (!base || !when) return 0;
  const std::int64_t week_start = base->day - base->weekday;
  const std::int64_t block = s.UnitCount * 7;
  const std::int64_t first_block = std::max<std::int64_t>(0, FloorDiv(when->day - week_start, block));
  // Every start of an earlier block lies more than a day before `at`.
  for (std::int64_t b = first_block; b <= first_block + 1; ++b) {
    for (int d = 0; d < 7; ++d) {
      if ((days & (1u << d)) == 0) continue;
      const std::int64_t moment = LocalMoment(week_start + b * block + d, base->seconds);
      if (moment >= at) return moment;
    }
  }
  return 0;
}

}  // namespace

std::uint32_t GuidSeedCrc(const std::string& text) {
  // zlib's crc32 inverts before and after: inverting its answer for an
  // initial ~0 leaves the plain table walk from 0.
  const auto* bytes = reinterpret_cast<const Bytef*>(text.data());
  return ~static_cast<std::uint32_t>(::crc32(0xFFFFFFFFul, bytes, static_cast<uInt>(text.size())));
}

struct ScheduleEvaluator::Engine {
  boost::random::mt19937 generator{5489u};
  boost::random::uniform_int_distribution<std::uint32_t> distribution{0, 65535};
};

ScheduleEvaluator::ScheduleEvaluator()
    : ScheduleEvaluator(GuidSeedCrc(
          platform::FormatGuidA(platform::NewGuid(), platform::GuidFormat::kPlainLower))) {}

ScheduleEvaluator::ScheduleEvaluator(std::uint32_t seed) : engine_(std::make_unique<Engine>()) {
  engine_->generator.seed(seed);
}

ScheduleEvaluator::~ScheduleEvaluator() = default;

std::uint16_t ScheduleEvaluator::Draw() {
  return static_cast<std::uint16_t>(engine_->distribution(engine_->generator));
}

std::int32_t ScheduleEvaluator::Decide(ScheduleEntry& entry, std::int64_t last_activity,
                                       std::int32_t state, std::int32_t trigger, std::int64_t now) {
  const auto& s = entry.schedule;
  if (!s.Enable) return kScheduleNotDefined;
  if (now == 0) now = NowUnixSeconds();
  if (now == 0) return kScheduleNotDefined;

  Outcome outcome{entry.last_decision, entry.last_decision};
  bool keep_runtime = false;
  const bool over_duration =
      s.EnableDurationLimit &&
      now >= last_activity + static_cast<std::int64_t>(s.DurationLimit) * 60;
  auto set = [&](std::int32_t result) { outcome = {result, result}; };
  switch (state) {
    case kSchedulerActive:
      if (trigger != kTriggerTime)
        set(kScheduleKeepOn);
      else if (over_duration)
        set(kScheduleStop);
      else if (s.EnableSuspend && s.SuspendFrom != s.SuspendTill &&
               IsInDailyWindow(now, s.SuspendFrom, s.SuspendTill))
        set(kScheduleSuspend);
      else
        set(kScheduleKeepOn);
      break;
    case kSchedulerSuspended:
      if (trigger != kTriggerTime)
        set(kScheduleKeepOn);
      else if (over_duration)
        set(kScheduleStop);
      else if (s.EnableSuspend && !IsInDailyWindow(now, s.SuspendFrom, s.SuspendTill))
        set(kScheduleResume);
      else
        set(kScheduleKeepOn);
      break;
    case kSchedulerReady:
      if (trigger == kTriggerApplicationStart) {
        if (s.Frequency == Frequency::AtApplicationStart && IsWithinActivation(s, now)) {
          set(kScheduleStart);
        } else {
          set(kScheduleKeepOn);
          // The time evaluation of a one-time run still sees the previous
          // service run's last evaluation.
          keep_runtime = s.Frequency == Frequency::Once && s.RunMissedTasks;
        }
      } else if (trigger == kTriggerAfterUpdate) {
        set(s.Frequency == Frequency::AfterUpdate && IsWithinActivation(s, now) ? kScheduleStart
                                                                                 : kScheduleKeepOn);
      } else {
        outcome = EvaluateReadyTask(entry, last_activity, now);
      }
      break;
    default:
      set(kScheduleNotDefined);
  }
  if (!keep_runtime) {
    entry.last_evaluation = now;
    if (outcome.stored == kScheduleStart && entry.last_decision != kScheduleStart)
      entry.random_offset = 0;
    entry.last_decision = outcome.stored;
  }
  return outcome.result;
}

ScheduleEvaluator::Outcome ScheduleEvaluator::EvaluateReadyTask(ScheduleEntry& entry,
                                                                std::int64_t last_activity,
                                                                std::int64_t now) {
  auto& s = entry.schedule;
  auto plain = [](std::int32_t result) { return Outcome{result, result}; };
  const Frequency frequency = s.Frequency;
  if (frequency != Frequency::Hourly && frequency != Frequency::Daily &&
      frequency != Frequency::Weekly && frequency != Frequency::Once)
    return plain(kScheduleNotDefined);
  if (!IsWithinActivation(s, now)) return plain(kScheduleKeepOn);
  if (s.UnitCount == 0 && frequency != Frequency::Once) return plain(kScheduleNotDefined);

  if (s.EnableRandomizationPeriod && entry.random_offset == 0) {
    const std::uint16_t drawn = Draw();
    entry.random_offset =
        s.RandomizationPeriod == 0 ? std::uint16_t{0}
                                   : static_cast<std::uint16_t>(drawn % s.RandomizationPeriod);
    ClampRandomOffset(entry);
  }
  const std::int64_t off = entry.random_offset;
  const std::int64_t base = entry.Base();

  if (frequency == Frequency::Once) {
    if (entry.last_decision == kScheduleStart) return {kScheduleKeepOn, kScheduleStart};
    const std::int64_t t = AdjustForDaylightSaving(base, base, false, false);
    const bool missed = s.RunMissedTasks && t + off != 0 && now > t + 2 * off &&
                        (now - entry.last_evaluation > 60 || entry.last_decision == kScheduleNotDefined);
    if (!IsDue(entry, now, t + off) && !missed) return plain(kScheduleKeepOn);
    // Evaluated no more in this service run, unless a duration limit still
    // has to stop it.
    if (!s.EnableDurationLimit) s.Enable = false;
    return plain(kScheduleStart);
  }

  if (frequency == Frequency::Hourly || frequency == Frequency::Daily) {
    const std::int64_t unit = frequency == Frequency::Hourly ? kHour : kDay;
    const std::int64_t units = s.UnitCount;
    std::int64_t t = 0;
    if (frequency == Frequency::Hourly) {
      const std::int64_t n = (now - base) / unit;
      const std::int64_t k = n / units + (n % units != 0 ? 1 : 0);
      t = AdjustForDaylightSaving(base + k * units * unit, base, false, false);
    } else {
      // The latest start at or before now, or the next one when the day
      // count since the first is no multiple of the step.
      const auto first = LocalDayOf(base);
      const auto today = LocalDayOf(now);
      if (!first || !today) return plain(kScheduleKeepOn);
      std::int64_t n = today->day - first->day;
      if (today->seconds < first->seconds && n > 0) --n;
      const std::int64_t k = n / units + (n % units != 0 ? 1 : 0);
      t = LocalMoment(first->day + k * units, first->seconds);
    }
    if (t < last_activity) return plain(kScheduleKeepOn);
    if (IsDue(entry, now, t + off)) return plain(kScheduleStart);
    if (!s.RunMissedTasks) return plain(kScheduleKeepOn);
    const std::int64_t la = last_activity == 0 ? base : last_activity;
    const std::int64_t next = NextOccurrence(entry, now);
    std::int64_t previous = next - units * unit;
    if (frequency == Frequency::Daily && next != 0) {
      const auto next_day = LocalDayOf(next);
      const auto first = LocalDayOf(base);
      if (next_day && first) previous = LocalMoment(next_day->day - units, first->seconds);
    }
    if (t + off == 0 || now <= t + 2 * off) return plain(kScheduleKeepOn);
    if (previous > base) return plain(la < previous ? kScheduleStart : kScheduleKeepOn);
    return plain(la < base ? kScheduleStart : kScheduleKeepOn);
  }

  // Weekly: the start of today's local day when today is one of the days of
  // a week of the step.
  const auto first = LocalDayOf(base);
  const auto today = LocalDayOf(now);
  if (!first) return plain(kScheduleKeepOn);
  const std::int64_t week_start_day = first->day - first->weekday;
  const std::int64_t week_start = LocalMoment(week_start_day, first->seconds);
  if (today) {
    const std::int64_t weeks = FloorDiv(today->day - week_start_day, 7);
    if (weeks >= 0 && weeks % s.UnitCount == 0 && (s.DaysOfWeek & (1u << today->weekday)) != 0) {
      const std::int64_t t = LocalMoment(today->day, first->seconds);
      if (t < last_activity) return plain(kScheduleKeepOn);
      if (IsDue(entry, now, t + off)) return plain(kScheduleStart);
    }
  }
  if (!s.RunMissedTasks) return plain(kScheduleKeepOn);
  const std::int64_t la = last_activity == 0 ? week_start : last_activity;
  const std::int64_t next = NextOccurrence(entry, la);
  if (next == 0 || now <= next + off) return plain(kScheduleKeepOn);
  if (now - entry.last_evaluation > 60) return plain(kScheduleStart);
  return plain(entry.last_decision == kScheduleNotDefined ? kScheduleStart : kScheduleKeepOn);
}

bool IsWithinActivation(const Settings::TaskSchedule& s, std::int64_t now) {
  return now >= s.ActivateTime && (!s.EnableDeactivate || now < s.DeactivateTime);
}

bool IsInDailyWindow(std::int64_t now, std::int64_t from, std::int64_t till) {
  auto local = platform::LocalCalendarTime(now);
  if (!local) return false;
  local->tm_hour = local->tm_min = local->tm_sec = 0;
  const auto midnight = platform::LocalCalendarToSeconds(*local);
  if (!midnight) return false;
  const std::int64_t start = *midnight + from;
  const std::int64_t end = *midnight + till;
  if (from <= till) return start <= now && now <= end;
  return now >= start || now <= end;
}

bool IsDue(const ScheduleEntry& entry, std::int64_t now, std::int64_t moment) {
  return entry.last_evaluation != 0 && now - 60 < moment && moment <= now &&
         moment > entry.last_evaluation && entry.last_decision != kScheduleStart;
}

void ClampRandomOffset(ScheduleEntry& entry) {
  const auto& s = entry.schedule;
  const auto start = static_cast<std::int32_t>(s.StartTime);
  std::int32_t limit;
  switch (s.Frequency) {
    case Frequency::Hourly:
      limit = static_cast<std::int32_t>(s.UnitCount) * 3600 - start % 3600 - 60;
      break;
    case Frequency::Daily:
    case Frequency::Weekly:
      limit = 86400 - start - 60;
      break;
    default:
      return;
  }
  if (limit >= 0 && entry.random_offset > limit) entry.random_offset = static_cast<std::uint16_t>(limit);
}

std::int64_t NextOccurrence(const ScheduleEntry& entry, std::int64_t moment) {
  const auto& s = entry.schedule;
  const std::int64_t at = moment != 0 ? moment : NowUnixSeconds();
  if (s.EnableDeactivate && at > s.DeactivateTime) return 0;
  const std::int64_t base = entry.Base();
  std::int64_t next = 0;
  switch (s.Frequency) {
    case Frequency::Hourly:
      if (base >= at)
        next = base;
      else if (s.UnitCount != 0)
        next = AdjustForDaylightSaving(FirstStepAtOrAfter(base, s.UnitCount * kHour, at), base, true,
                                       false);
      break;
    case Frequency::Daily:
      if (base >= at)
        next = base;
      else if (s.UnitCount != 0)
        next = DailyOccurrence(entry, at);
      break;
    case Frequency::Weekly:
      next = WeeklyOccurrence(entry, at);
      break;
    case Frequency::AtApplicationStart:
    case Frequency::Once:
      next = base >= at ? base : 0;
      break;
    default:
      break;
  }
  if (s.EnableDeactivate && next > s.DeactivateTime) return 0;
  return next;
}

std::int64_t AdjustForDaylightSaving(std::int64_t moment, std::int64_t reference, bool strict,
                                     bool reference_day, bool* corrected) {
  if (corrected) *corrected = false;
  if (moment == 0) return 0;
  const auto local = platform::LocalCalendarTime(moment);
  const auto reference_local = platform::LocalCalendarTime(reference);
  if (!local || !reference_local) return moment;
  const bool daylight = local->tm_isdst > 0;
  auto correct = [&] {
    if (corrected) *corrected = true;
    return daylight ? moment - kHour : moment + kHour;
  };
  if (reference_day && DaylightChangesEarlierThatDay(reference, *reference_local)) return correct();
  if (!strict || daylight == (reference_local->tm_isdst > 0))
    return DaylightChangesEarlierThatDay(moment, *local) ? correct() : moment;
  return correct();
}

}  // namespace VELTA::BL::detail
