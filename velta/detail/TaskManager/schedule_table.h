// The task manager's in-memory schedules: one entry per scheduled persistent
// task with the runtime fields of its evaluation, and the actions one pass of
// the scheduler asks for.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "settings/tasks/task_info.h"

namespace VELTA::BL {

// Operation codes of the scheduler.
inline constexpr std::int32_t kScheduleNotDefined = 0;
inline constexpr std::int32_t kScheduleKeepOn = 1;
inline constexpr std::int32_t kScheduleStart = 2;
inline constexpr std::int32_t kScheduleStop = 3;
inline constexpr std::int32_t kScheduleSuspend = 4;
inline constexpr std::int32_t kScheduleResume = 5;

// The scheduler's view of a task.
inline constexpr std::int32_t kSchedulerReady = 0;
inline constexpr std::int32_t kSchedulerActive = 1;
inline constexpr std::int32_t kSchedulerSuspended = 3;

// "not defined", "keep on", "start", "stop", "suspend", "resume";
// std::invalid_argument "scheduler: unknown task operation" otherwise.
const char* SchedulerOperationToString(std::int32_t operation);
// "ready", "active", "suspended"; std::invalid_argument
// "scheduler: unknown task state" otherwise.
const char* SchedulerStateToString(std::int32_t state);

namespace detail {

struct ScheduleEntry {
  // Frequency 100, and any value outside 0 to 6, become 0.
  ScheduleEntry(std::wstring ptid, std::int32_t type, std::int32_t category,
                const Settings::TaskSchedule& schedule);

  std::wstring ptid;
  std::int32_t type = 0;
  std::int32_t category = 0;
  Settings::TaskSchedule schedule;
  // Runtime fields, kept in memory only.
  std::uint16_t random_offset = 0;  // seconds; 0 = not drawn
  std::int64_t last_evaluation = 0;
  std::int32_t last_decision = kScheduleNotDefined;

  // ActivateTime + StartTime: the first scheduled moment.
  std::int64_t Base() const;
  std::int32_t Frequency() const { return static_cast<std::int32_t>(schedule.Frequency); }
};

// At most one entry per ptid, in load order.
class ScheduleTable {
 public:
  std::vector<ScheduleEntry>& Entries() { return entries_; }
  bool Empty() const { return entries_.empty(); }
  ScheduleEntry* Find(const std::wstring& ptid);
  // Appends, or replaces the entry of the same ptid in place.
  void Put(ScheduleEntry entry);
  // Whether an entry was removed.
  bool Remove(const std::wstring& ptid);

 private:
  std::vector<ScheduleEntry> entries_;
};

struct ScheduledAction {
  std::wstring ptid;
  std::wstring rtid;  // empty for a ready task
  std::int32_t operation = kScheduleNotDefined;
  std::int32_t category = 0;
  std::int32_t order = 100;
};

}  // namespace detail
}  // namespace VELTA::BL
