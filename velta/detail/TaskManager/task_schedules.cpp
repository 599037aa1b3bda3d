// The task manager's schedule pass: loading and reloading the schedule table,
// computing the actions of one pass and carrying them out.
#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "platform/base/local_time.h"
#include "platform/base/text.h"
#include "settings/tasks/task_info.h"
#include "velta/detail/TaskManager/manager_log.h"
#include "velta/detail/TaskManager/task_manager.h"
#include "velta/detail/task_store.h"
#include "velta/tasks/task_names.h"

namespace VELTA::BL {

using detail::ManagerLog;

namespace {

constexpr std::int32_t kSchedulerInitiator = 3;

// "2026-03-08 13:00:00" (UTC), or the number when it is no calendar time.
std::string TimeText(std::int64_t seconds) {
  const auto utc = platform::UtcCalendarTime(seconds);
  if (!utc || seconds < 0) return std::to_string(seconds);
  return platform::CalendarText(*utc);
}

bool IsScheduled(const detail::ScheduleEntry& entry) {
  return entry.schedule.Enable && entry.Frequency() != 0;
}

}  // namespace

void TaskManagerImpl::LoadSchedules() {
  ManagerLog(500, "TaskManager: load task schedules: start");
  TaskScheduleList stored;
  agent_.GetTaskStore().LoadAllSchedules(stored);
  auto table = std::make_shared<detail::ScheduleTable>();
  for (const auto& [info, schedule] : stored) {
    detail::ScheduleEntry entry(info.PersistentTaskId, info.Type, info.Category, *schedule);
    if (!IsScheduled(entry)) continue;
    ManagerLog(400, "TaskManagerImpl: schedule for task loaded from local storage, ptid=" +
                        platform::WideToUtf8(info.PersistentTaskId) + ", category=" +
                        TaskCategoryToString(info.Category) + ", type=" +
                        platform::WideToUtf8(TaskTypeToString(static_cast<std::uint32_t>(info.Type))));
    table->Put(std::move(entry));
  }
  std::lock_guard lock(manager_mutex_);
  schedules_ = std::move(table);
  ManagerLog(500, "TaskManager: load task schedules: complete");
}

void TaskManagerImpl::ReloadSchedule(const std::wstring& ptid) {
  std::lock_guard lock(manager_mutex_);
  const std::string id = platform::WideToUtf8(ptid);
  ManagerLog(500, "Reloading task schedule: ptid = " + id);
  auto& store = agent_.GetTaskStore();
  try {
    const Settings::TaskSchedule schedule = store.LoadPersistentTaskSchedule(ptid);
    if (IsScheduled(detail::ScheduleEntry(ptid, 0, 0, schedule))) {
      if (detail::ScheduleEntry* existing = schedules_->Find(ptid)) {
        *existing = detail::ScheduleEntry(ptid, existing->type, existing->category, schedule);
        ManagerLog(400, "Schedule replaced: ptid = " + id);
      } else {
        try {
          const auto info = store.LoadPersistentTaskInfo(ptid);
          schedules_->Put(detail::ScheduleEntry(ptid, info.Type, info.Category, schedule));
          ManagerLog(400, "Schedule added: ptid = " + id);
        } catch (const std::exception& e) {
          ManagerLog(200, std::string("Unable to reload task schedule: ") + e.what() +
                              ", ptid = " + id);
        }
      }
    } else if (schedules_->Remove(ptid)) {
      ManagerLog(400, "Schedule disabled: ptid = " + id);
    }
    ManagerLog(500, "Processing finished: ptid = " + id);
  } catch (const std::exception& e) {
    // A task whose schedule is gone (deleted) is no longer scheduled.
    ManagerLog(300, std::string("Processing interrupted: ") + e.what() + ", ptid = " + id);
    if (schedules_->Remove(ptid)) ManagerLog(400, "Schedule removed: ptid = " + id);
  }
}

void TaskManagerImpl::ProcessScheduledOperations() {
  bool at_start = false;
  bool after_update = false;
  {
    std::lock_guard lock(manager_mutex_);
    if (schedules_->Empty()) return;
    if (at_start_pending_.exchange(false)) {
      ManagerLog(400, "'At the Application Start' schedule will be processed.");
      at_start = true;
    }
    if (after_update_pending_.exchange(false)) {
      ManagerLog(400, "'Update Completed' schedule will be processed.");
      after_update = true;
    }
  }
  auto actions = ComputeScheduledActions(at_start, after_update);
  std::stable_sort(actions.begin(), actions.end(),
                   [](const auto& a, const auto& b) { return a.order > b.order; });
  for (const auto& action : actions) {
    const std::string id = platform::WideToUtf8(action.ptid);
    ManagerLog(500, "Performing requested operation: ptid = " + id + ", operation = " +
                        SchedulerOperationToString(action.operation) +
                        ", order = " + std::to_string(action.order));
    try {
      PerformScheduledAction(action);
    } catch (const std::exception& e) {
      ManagerLog(300, std::string("Unable to perform operation requested: ") + e.what() +
                          ", ptid = " + id + ", operation = " +
                          SchedulerOperationToString(action.operation));
    }
  }
}

void TaskManagerImpl::PerformScheduledAction(const detail::ScheduledAction& action) {
  const std::string id = platform::WideToUtf8(action.ptid);
  switch (action.operation) {
    case kScheduleStart:
      if (!table_.Contains(action.ptid)) {
        ManagerLog(400, "Starting task: ptid = " + id);
        StartTask(PreparePersistentTaskStart(action.ptid, kSchedulerInitiator));
      } else {
        ManagerLog(300, "Skipped: task is active, ptid = " + id + ", rtid = " +
                            platform::WideToUtf8(table_.FindByPersistentId(action.ptid)->GetTask().GetRuntimeId()));
      }
      break;
    case kScheduleStop:
      if (table_.Contains(action.ptid)) {
        const std::wstring rtid = table_.FindByPersistentId(action.ptid)->GetTask().GetRuntimeId();
        ManagerLog(400, "Stopping task: ptid = " + id + ", rtid = " + platform::WideToUtf8(rtid));
        StopTask(rtid);
      } else {
        ManagerLog(300, "Skipped: task is not active, ptid = " + id);
      }
      break;
    case kScheduleSuspend:
    case kScheduleResume:
      ManagerLog(400, std::string(action.operation == kScheduleSuspend ? "Suspending task: ptid = "
                                                                       : "Resuming task: ptid = ") +
                          id + ", rtid = " + platform::WideToUtf8(action.rtid));
      ManagerLog(300, "Skipped: operation is not supported.");
      break;
    default:
      break;
  }
}

std::vector<detail::ScheduledAction> TaskManagerImpl::ComputeScheduledActions(bool at_start,
                                                                              bool after_update) {
  const detail::ActiveTaskList started = table_.ListStarted();
  auto& store = agent_.GetTaskStore();
  std::vector<detail::ScheduledAction> actions;
  std::lock_guard lock(manager_mutex_);
  for (auto& entry : schedules_->Entries()) {
    const auto run = std::find_if(started.begin(), started.end(), [&](const auto& info) {
      return info->GetTask().GetPersistentId() == entry.ptid;
    });
    std::int32_t state = kSchedulerReady;
    std::wstring rtid;
    std::int64_t last_activity = 0;
    if (run != started.end()) {
      state = kSchedulerActive;
      rtid = (*run)->GetTask().GetRuntimeId();
      last_activity = (*run)->GetStartTime();
    } else {
      try {
        last_activity = store.LoadPersistentTaskHistoricalInfo(entry.ptid).LastStartTime;
        // A one-time task that already ran, also in an earlier service run.
        if (entry.schedule.Frequency == Settings::TaskScheduleFrequency::Once &&
            last_activity != -1 && last_activity > entry.Base())
          continue;
      } catch (const std::exception& e) {
        ManagerLog(300, std::string("Last activity time check failed: ") + e.what() +
                            ", ptid = " + platform::WideToUtf8(entry.ptid));
        last_activity = 0;
      }
    }
    std::int32_t op = kScheduleKeepOn;
    if (at_start)
      op = evaluator_.Decide(entry, last_activity, state, detail::kTriggerApplicationStart, 0);
    if (after_update && op == kScheduleKeepOn)
      op = evaluator_.Decide(entry, last_activity, state, detail::kTriggerAfterUpdate, 0);
    if (op == kScheduleKeepOn) {
      op = evaluator_.Decide(entry, last_activity, state, detail::kTriggerTime,
                             detail::NowUnixSeconds());
      if (op == kScheduleKeepOn) continue;
    }
    if (op == kScheduleNotDefined) continue;
    actions.push_back({entry.ptid, rtid, op, entry.category, 100});
    ManagerLog(400, std::string("Task action is requested by scheduler: ") +
                        SchedulerOperationToString(op) + ", order = 100, ptid = " +
                        platform::WideToUtf8(entry.ptid) + ", rtid = " + platform::WideToUtf8(rtid) +
                        ", current state = " + SchedulerStateToString(state) +
                        ", last activity time = " + TimeText(last_activity) +
                        ", effective = " + std::to_string(last_activity));
  }
  return actions;
}

}  // namespace VELTA::BL
