#include "velta/detail/TaskManager/schedule_table.h"

#include <algorithm>
#include <stdexcept>

namespace VELTA::BL {

const char* SchedulerOperationToString(std::int32_t operation) {
  switch (operation) {
    case kScheduleNotDefined: return "not defined";
    case kScheduleKeepOn: return "keep on";
    case kScheduleStart: return "start";
    case kScheduleStop: return "stop";
    case kScheduleSuspend: return "suspend";
    case kScheduleResume: return "resume";
    default: throw std::invalid_argument("scheduler: unknown task operation");
  }
}

const char* SchedulerStateToString(std::int32_t state) {
  switch (state) {
    case kSchedulerReady: return "ready";
    case kSchedulerActive: return "active";
    case kSchedulerSuspended: return "suspended";
    default: throw std::invalid_argument("scheduler: unknown task state");
  }
}

namespace detail {

ScheduleEntry::ScheduleEntry(std::wstring ptid_, std::int32_t type_, std::int32_t category_,
                             const Settings::TaskSchedule& schedule_)
    : ptid(std::move(ptid_)), type(type_), category(category_), schedule(schedule_) {
  const auto frequency = static_cast<std::int32_t>(schedule.Frequency);
  if (frequency < 0 || frequency > 6) schedule.Frequency = Settings::TaskScheduleFrequency::NotScheduled;
}

std::int64_t ScheduleEntry::Base() const {
  return schedule.ActivateTime + static_cast<std::int64_t>(schedule.StartTime);
}

ScheduleEntry* ScheduleTable::Find(const std::wstring& ptid) {
  const auto found = std::find_if(entries_.begin(), entries_.end(),
                                  [&](const ScheduleEntry& e) { return e.ptid == ptid; });
  return found == entries_.end() ? nullptr : &*found;
}

void ScheduleTable::Put(ScheduleEntry entry) {
  if (ScheduleEntry* existing = Find(entry.ptid))
    *existing = std::move(entry);
  else
    entries_.push_back(std::move(entry));
}

bool ScheduleTable::Remove(const std::wstring& ptid) {
  const auto before = entries_.size();
  std::erase_if(entries_, [&](const ScheduleEntry& e) { return e.ptid == ptid; });
  return entries_.size() != before;
}

}  // namespace detail
}  // namespace VELTA::BL
