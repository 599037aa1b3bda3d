/*
 * Keeps the active tasks in a locked list, with one record per task that follows its state. A
 * state change first saves statistics and, in a final state, the result; then it updates the
 * states in memory and last publishes an event. Failures of the store or the event writer are
 * logged and do not stop the change. The table hands out shared pointers, so a record stays valid
 * for its holder after it has left the list.
 */
#include "velta/detail/TaskManager/active_task_table.h"

#include "logging/logger.h"
#include "platform/base/text.h"
#include "platform/base/time.h"
#include "settings/tasks/task_info.h"
#include "settings/tasks/task_result_holder.h"
#include "settings/tasks/task_settings_holder.h"
#include "velta/detail/TaskManager/manager_log.h"
#include "tool/system/velta_error.h"
#include "velta/detail/settings_log.h"
#include "velta/detail/task_store.h"
#include "velta/eventnotifier/product_event_writer.h"
#include "velta/feature_views.h"
#include "velta/tasks/task_names.h"

namespace VELTA::BL::detail {

namespace {
constexpr const char* kTableSource = "velta/detail/TaskManager/ActiveTaskTable";
constexpr std::uint32_t kTaskManagerErrorArea = 5;

std::string Utf8(const std::wstring& text) { return platform::WideToUtf8(text); }
}  // namespace

// The settings manager's handle of the channel: taking the channel again
// would apply the configuration to it once more.
void ManagerLog(int level, const std::string& text) {
  const logging::logger& bl = SettingsLogger();
  // The callers build the text before this check, so its cost is paid even when logging is off.
  if (logging::log_manager::enabled() && bl.enabled(level)) bl.log(level, text);
}

std::int64_t NowUnixSeconds() {
  return platform::FileTimeToUnixSeconds(platform::GetSystemTimeAsFileTime());
}

// start_time_ begins as the time the record is made and is replaced once the task reaches state 3.
// The task must not be null, as the destructor already reads its name and ids.
ActiveTaskInfo::ActiveTaskInfo(ActiveTaskRecorder& recorder, std::int32_t initiator,
                               std::shared_ptr<Task> task, std::int64_t creation_time,
                               bool temporary)
    : recorder_(recorder),
      creation_time_(creation_time),
      temporary_(temporary),
      task_(std::move(task)),
      initiator_(initiator),
      start_time_(NowUnixSeconds()) {}

// Runs when the last shared pointer goes, which can be well after the record was taken out of the
// table.
ActiveTaskInfo::~ActiveTaskInfo() {
  ManagerLog(500, "Releasing task: " + Utf8(task_->GetName()) + ", ptid = " +
               Utf8(task_->GetPersistentId()) + ", rtid = " + Utf8(task_->GetRuntimeId()));
}

// The new state is passed along as an argument because current_state_ changes only after the
// saving. Whoever sees a final state there, such as ExtractFinished, can rely on the saving having
// been tried.
void ActiveTaskInfo::OnStateChanged(std::int32_t state) {
  const std::int64_t now = NowUnixSeconds();
  const std::string rtid = Utf8(task_->GetRuntimeId());
  // Set before the statistics are written, so that they hold the new start time.
  if (state == 3) start_time_ = now;
  try {
    UpdateStatistics(now, state);
  } catch (const std::exception& e) {
    ManagerLog(200, std::string("Failed to update task statistics: ") + e.what() + ", rtid=" + rtid +
                 ", state=" + TaskStateToString(state));
  }
  if (IsFinalTaskState(state)) {
    try {
      // A task without a result gives null, and nothing is saved.
      if (auto result = task_->GetResult()) UpdateResult(*result);
    } catch (const std::exception& e) {
      ManagerLog(200, std::string("Failed to update task result: ") + e.what() + ", rtid=" + rtid +
                   ", state=" + TaskStateToString(state));
    }
  }
  {
    // Previous and current move together under the lock: after 3 and then 9, previous is 3 and
    // current is 9.
    std::lock_guard lock(info_mutex_);
    previous_state_ = current_state_.load();
    current_state_ = state;
    ManagerLog(500, "Task state was changed: rtid=" + rtid + ", current=" + TaskStateToString(state) +
                 ", previous=" + TaskStateToString(previous_state_));
  }
  // Called after the lock is released, so a slow writer does not hold info_mutex_.
  PublishStateChangedEvent(now);
}

void ActiveTaskInfo::UpdateStatistics(std::int64_t now, std::int32_t state) {
  // State 9 is saved with now as its finish time and 100 percent, whatever complete_percent_ says.
  // Other states are saved with -1 and the present percentage.
  const Settings::TaskHistoricalInfo history(
      task_->GetPersistentId(), task_->GetRuntimeId(), state, start_time_, now,
      state == 9 ? now : -1, state == 9 ? std::uint16_t{100} : complete_percent_.load());
  auto& store = recorder_.GetTaskStore();
  // Temporary and persistent tasks are stored apart, both under the persistent id.
  if (temporary_)
    store.SaveTemporaryTaskHistoricalInfo(task_->GetPersistentId(), history);
  else
    store.SavePersistentTaskHistoricalInfo(task_->GetPersistentId(), history);
}

void ActiveTaskInfo::UpdateResult(const Settings::TaskResultHolderBase& result) {
  auto& store = recorder_.GetTaskStore();
  if (temporary_)
    store.SaveTemporaryTaskResult(task_->GetPersistentId(), result);
  else
    store.SavePersistentTaskResult(task_->GetPersistentId(), result);
}

// An absent or failing writer costs the event, never the state change.
void ActiveTaskInfo::PublishStateChangedEvent(std::int64_t now) {
  try {
    TaskEventWriter* writer = recorder_.GetTaskEventWriter();
    if (!writer) return;
    TaskStateChangedRecord record;
    record.local_time = now;
    record.reason = reason_;
    record.rtid = task_->GetRuntimeId();
    record.ptid = task_->GetPersistentId();
    record.task_name = task_->GetName();
    record.task_type = static_cast<std::uint32_t>(task_->GetType());
    record.task_state = static_cast<std::uint32_t>(current_state_.load());
    record.prev_task_state = static_cast<std::uint32_t>(previous_state_.load());
    record.task_category = static_cast<std::uint32_t>(task_->GetCategory());
    // Without settings the record keeps its default version.
    if (auto settings = task_->GetSettings())
      record.settings_version = static_cast<std::uint64_t>(settings->GetRevision());
    writer->WriteTaskStateChanged(record);
  } catch (const std::exception& e) {
    ManagerLog(200, std::string("Failed to publish task state changed event: ") + e.what() +
                 ", rtid=" + Utf8(task_->GetRuntimeId()));
  }
}

Settings::TaskRuntimeInfo ActiveTaskInfo::GetRuntimeInfo() const {
  return Settings::TaskRuntimeInfo(task_->GetPersistentId(), task_->GetRuntimeId(),
                                   current_state_, previous_state_, complete_percent_,
                                   start_time_, estimated_finish_time_);
}

// Refuses a second record with the same persistent id. Check and insertion share one lock, so two
// threads cannot both pass the check. Contains locks mutex_ again on the same thread, which
// requires a recursive mutex.
void ActiveTaskTable::Add(std::shared_ptr<ActiveTaskInfo> info) {
  std::lock_guard lock(mutex_);
  if (Contains(info->GetTask().GetPersistentId()))
    throw ProductError(kTaskManagerErrorArea, 109, "active task already exists", kTableSource, 28);
  list_.push_back(std::move(info));
}

// Throws when there is no match, so callers need no null check.
std::shared_ptr<ActiveTaskInfo> ActiveTaskTable::FindByPersistentId(const std::wstring& ptid) const {
  std::lock_guard lock(mutex_);
  for (const auto& info : list_)
    if (info->GetTask().GetPersistentId() == ptid) return info;
  throw ProductError(kTaskManagerErrorArea, 102, "active task not found, ptid = " + Utf8(ptid),
                     kTableSource, 59);
}

// Add does not check runtime ids for duplicates; the first match in list order is returned.
std::shared_ptr<ActiveTaskInfo> ActiveTaskTable::FindByRuntimeId(const std::wstring& rtid) const {
  std::lock_guard lock(mutex_);
  for (const auto& info : list_)
    if (info->GetTask().GetRuntimeId() == rtid) return info;
  throw ProductError(kTaskManagerErrorArea, 102, "active task not found, rtid = " + Utf8(rtid),
                     kTableSource, 74);
}

// Copies the pointers, not the records: the caller can walk the list without the lock while the
// states in it go on changing.
ActiveTaskList ActiveTaskTable::Snapshot() const {
  std::lock_guard lock(mutex_);
  return list_;
}

ActiveTaskList ActiveTaskTable::ListStarted() const {
  std::lock_guard lock(mutex_);
  ActiveTaskList started;
  for (const auto& info : list_)
    if (info->GetCurrentState() == 3) started.push_back(info);
  return started;
}

// The answer may be out of date once the lock is released, so it cannot replace the check inside
// Add.
bool ActiveTaskTable::Contains(const std::wstring& ptid) const {
  std::lock_guard lock(mutex_);
  for (const auto& info : list_)
    if (info->GetTask().GetPersistentId() == ptid) return true;
  return false;
}

ActiveTaskList ActiveTaskTable::ExtractFinished() {
  std::lock_guard lock(mutex_);
  ActiveTaskList finished;
  for (auto it = list_.begin(); it != list_.end();) {
    // Taken before the splice, which moves the node itself into the other list; stepping on from
    // it afterwards would walk through finished.
    auto next = std::next(it);
    if (IsFinalTaskState((*it)->GetCurrentState())) finished.splice(finished.end(), list_, it);
    it = next;
  }
  return finished;
}

ActiveTaskList ActiveTaskTable::ExtractAll() {
  std::lock_guard lock(mutex_);
  ActiveTaskList all;
  // The swap empties the table in one step. The records are released by the caller, outside the
  // lock.
  all.swap(list_);
  return all;
}

}  // namespace VELTA::BL::detail
