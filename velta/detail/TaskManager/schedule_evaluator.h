// When a scheduled task must be started, stopped, suspended or resumed: the
// decision of one entry at one moment, and the time arithmetic behind it
// (activation and daily windows, recurrence, missed runs, random start
// offsets, daylight-saving corrections). Occurrences are computed by division
// from the first scheduled moment, never by stepping towards them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "velta/detail/TaskManager/schedule_table.h"

namespace VELTA::BL::detail {

// Triggers of an evaluation.
inline constexpr std::int32_t kTriggerTime = 0;
inline constexpr std::int32_t kTriggerApplicationStart = 1;
inline constexpr std::int32_t kTriggerAfterUpdate = 2;

// CRC-32 over the characters of a GUID text (the reflected IEEE table),
// starting from 0 and without the final inversion.
std::uint32_t GuidSeedCrc(const std::string& text);

class ScheduleEvaluator {
 public:
  // Seeded with 5489, then reseeded from a new GUID: a new sequence at every
  // service start.
  ScheduleEvaluator();
  // Seeded with 5489, then reseeded with `seed`.
  explicit ScheduleEvaluator(std::uint32_t seed);
  ~ScheduleEvaluator();
  ScheduleEvaluator(const ScheduleEvaluator&) = delete;
  ScheduleEvaluator& operator=(const ScheduleEvaluator&) = delete;

  // The operation for the entry; a `now` of 0 reads the clock. Updates the
  // entry's runtime fields.
  std::int32_t Decide(ScheduleEntry& entry, std::int64_t last_activity, std::int32_t state,
                      std::int32_t trigger, std::int64_t now);

 private:
  struct Outcome {
    std::int32_t result;
    std::int32_t stored;
  };
  Outcome EvaluateReadyTask(ScheduleEntry& entry, std::int64_t last_activity, std::int64_t now);
  std::uint16_t Draw();

  struct Engine;
  std::unique_ptr<Engine> engine_;
};

// now >= ActivateTime and, when EnableDeactivate is set, now < DeactivateTime.
bool IsWithinActivation(const Settings::TaskSchedule& schedule, std::int64_t now);
// Whether now lies in [from, till] of its local day (seconds after local
// midnight); till < from wraps midnight. Both ends count.
bool IsInDailyWindow(std::int64_t now, std::int64_t from, std::int64_t till);
// The moment was crossed since the entry's previous evaluation, at most 60 s
// ago, and the entry did not just start.
bool IsDue(const ScheduleEntry& entry, std::int64_t now, std::int64_t moment);
// Keeps the random offset within the hour slot or the start day, less a minute.
void ClampRandomOffset(ScheduleEntry& entry);
// The earliest scheduled moment at or after `moment` (the clock when 0), or 0.
std::int64_t NextOccurrence(const ScheduleEntry& entry, std::int64_t moment);
// Moves `moment` by an hour where a daylight-saving change lies between it and
// the reference; the walks look at most at the hours of one day.
std::int64_t AdjustForDaylightSaving(std::int64_t moment, std::int64_t reference, bool strict,
                                     bool reference_day, bool* corrected = nullptr);

}  // namespace VELTA::BL::detail
