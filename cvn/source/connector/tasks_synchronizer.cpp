/*
 * Answers the management agent's questions about a task and carries out its start and stop
 * commands. Status and completion are read through ReadTaskInfo and reduced to the agent's few
 * states or a percentage. Commands enter at SendTaskAction and go on to the tasks manager, which
 * starts and stops tasks by runtime id, while the agent knows the persistent one. Task ids are
 * checked before any try block, so that a bad argument is reported as such and not turned into a
 * general error.
 */
#include "connector/tasks_synchronizer.h"

#include <exception>
#include <string>
#include <utility>

#include "connector/sdk_errors.h"
#include "connector/task_info_helpers.h"

namespace VELTA::CVN {
namespace {

constexpr char kTasksSyncSource[] = "cvn\\source\\connector\\source\\tasks_synchronizer";
constexpr std::int32_t kStateStarted = 3;
constexpr std::int32_t kStateStopping = 4;
constexpr std::int32_t kStateStopped = 5;
constexpr std::int32_t kStateReloading = 6;
constexpr std::int32_t kStateRecovering = 7;
constexpr std::int32_t kStateFailed = 8;
constexpr std::int32_t kStateCompleted = 9;

// Does not return, and callers rely on it: StartTask would otherwise go on to start a task it has
// just refused.
[[noreturn]] void RaiseTasksSync(long code, const char* argument, int line) {
  QVERR_throwError(SdkError::kModule, code, kTasksSyncSource, line, nullptr, argument);
}

// Null is tested before the first character is read; an empty id gets the same error. The line
// comes from the caller, so that the error points to the public method and not to this helper.
void CheckId(const wchar_t* id, int line) {
  if (id == nullptr || *id == L'\0') RaiseTasksSync(SdkError::kNullArgument, "szwTaskId", line);
}

}  // namespace

// Failed and Completed both count as finished. Stopped (5) falls to the default together with 0 to
// 2 and unknown numbers, so it is reported as inactive.
long ToAgentTaskState(std::int32_t product_state) {
  switch (product_state) {
    case kStateStarted:
    case kStateStopping:
    case kStateReloading:
    case kStateRecovering:
      return kAgentTaskRunning;
    case kStateFailed:
    case kStateCompleted:
      return kAgentTaskFinished;
    default:
      return kAgentTaskInactive;
  }
}

// True for a task that is not active now and whose last run was stopped part of the way: final
// state 5 at 40 percent qualifies, 0 or 100 percent does not, nor does a task that is running
// again.
bool IsStoppedIncomplete(const Settings::TaskInfo& info) {
  const std::uint16_t percent = info.HistoricalInfo.LastCompletePercent;
  return ToAgentTaskState(info.RuntimeInfo.CurrentState) == kAgentTaskInactive &&
         info.HistoricalInfo.LastFinalState == kStateStopped && percent >= 1 && percent <= 99;
}

TasksSynchronizer::TasksSynchronizer(QVSTD::QVBaseQI& owner, const TracerProvider& tracer,
                                     std::shared_ptr<Facade::ApplicationEventNotifier> notifier,
                                     std::shared_ptr<Facade::TasksManager> tasks)
    : TracerProvider(tracer),
      owner_(owner),
      notifier_(std::move(notifier)),
      tasks_(std::move(tasks)) {}

// A task that cannot be read is no error for the caller: it is logged and reported as inactive.
// Each output pointer may be null and is then skipped.
void TasksSynchronizer::GetTaskStatus(const wchar_t* szwTaskId, long* state, QVPAR::Params** data,
                                      QVSTD::precise_time_t* time) {
  CheckId(szwTaskId, __LINE__);
  try {
    const std::wstring id(szwTaskId);
    Log(LogLevel::kDebug) << "Try to get status for task " << id;
    long agent_state = kAgentTaskInactive;
    Settings::TaskInfo info;
    if (ReadTaskInfo(tasks_, id, info)) {
      // Affects the log only; the state returned for a partly completed group task is the same as
      // for any other inactive one.
      if (info.PersistentInfo.Category == kGroupTaskCategory && IsStoppedIncomplete(info)) {
        Log(LogLevel::kDebug) << "'" << info.PersistentInfo.Name << "' ["
                              << info.PersistentInfo.PersistentTaskId
                              << "] task was completed not completely.";
      }
      agent_state = ToAgentTaskState(info.RuntimeInfo.CurrentState);
      Log(LogLevel::kDebug) << "Try convert to RZ status " << id << " nState " << agent_state;
    } else {
      Log(LogLevel::kError) << "Can't get task info: ptid=" << id;
    }
    // Outputs are written after the lookup, so an exception from it leaves the caller's variables
    // untouched.
    if (state != nullptr) *state = agent_state;
    if (data != nullptr) QVPAR_CreateParams(data);
    if (time != nullptr) *time = QVSTD_GetPreciseTime();
  } catch (...) {
    RaiseUnexpected("Common error occured :TasksSynchronizerImp::GetTaskStatus", kTasksSyncSource,
                    __LINE__);
  }
}

void TasksSynchronizer::GetTaskCompletion(const wchar_t* szwTaskId, long* percent,
                                          QVSTD::precise_time_t* time) {
  CheckId(szwTaskId, __LINE__);
  const std::wstring id(szwTaskId);
  try {
    Log(LogLevel::kDebug) << "Try to get task completion:" << id;
    // Stays 0 when the task cannot be read, so the caller cannot tell that case from a task that
    // has made no progress.
    long completion = 0;
    Settings::TaskInfo info;
    if (ReadTaskInfo(tasks_, id, info)) {
      Log(LogLevel::kDebug) << "Try to get complete percent=" << info.RuntimeInfo.CompletePercent
                            << "%";
      completion = info.RuntimeInfo.CompletePercent;
    } else {
      Log(LogLevel::kError) << "Can't get task info: ptid=" << id;
    }
    if (percent != nullptr) *percent = completion;
    if (time != nullptr) *time = QVSTD_GetPreciseTime();
  } catch (const std::exception& error) {
    Log(LogLevel::kError) << "Common error occured :TasksSynchronizerImp::GetTaskCompletion"
                          << error.what();
    // A standard exception is logged with its text and raised as kBadList; anything else goes to
    // RaiseUnexpected.
    RaiseTasksSync(SdkError::kBadList, nullptr, __LINE__);
  } catch (...) {
    RaiseUnexpected("Common error occured :TasksSynchronizerImp::GetTaskCompletion",
                    kTasksSyncSource, __LINE__);
  }
}

// Only start and stop are acted on. Any other action is logged and otherwise ignored, without an
// error to the caller.
void TasksSynchronizer::SendTaskAction(const wchar_t* szwTaskId, long action) {
  CheckId(szwTaskId, __LINE__);
  const std::wstring id(szwTaskId);
  try {
    Log(LogLevel::kDebug) << "Try to send Action " << action << " to task :" << id;
    if (action == kActionStop) {
      StopTask(id);
    } else if (action == kActionStart) {
      StartTask(id);
    }
  } catch (const std::exception& error) {
    Log(LogLevel::kError) << "Common error occured " << error.what();
    RaiseTasksSync(SdkError::kBadList, nullptr, __LINE__);
  } catch (...) {
    RaiseUnexpected("Common error occured ", kTasksSyncSource, __LINE__);
  }
}

// Finds the runtime id of the task's current run, since that is what the manager stops. No failure
// is raised from here: a task that is not running is answered with an inactive state, and a
// refusal by the manager is only logged.
void TasksSynchronizer::StopTask(const std::wstring& id) {
  Log(LogLevel::kDebug) << "Try to get rtid by taskid " << id;
  Settings::TaskInfo info;
  // The central server's tasks are not the management server's to stop.
  const bool read =
      ReadTaskInfo(tasks_, id, info) && info.PersistentInfo.Category != kHiddenTaskCategory;
  if (!read || info.RuntimeInfo.RuntimeTaskId.empty()) {
    Log(LogLevel::kError) << (read ? "Task is not running: rtid is empty"
                                   : "Task is not available");
    // Nothing runs that a state event could later report: the agent learns
    // now that the task is not running.
    notifier_->TaskStateChange(id, kAgentTaskInactive, nullptr, QVSTD_GetPreciseTime());
    return;
  }
  const std::wstring& rtid = info.RuntimeInfo.RuntimeTaskId;
  Log(LogLevel::kError) << "Task rtid = " << rtid;
  const std::int16_t code = tasks_->StopTask(rtid);
  if (code != 0) Log(LogLevel::kError) << "Can't stop task. Error code: " << AsSigned16(code);
}

void TasksSynchronizer::StartTask(const std::wstring& id) {
  // The central server's tasks are not the management server's to start:
  // one is refused as an unknown task is.
  Settings::TaskInfo info;
  // Needs a successful read to refuse here. A task that cannot be read goes on to the preparation
  // below, and if that fails the same kItemNotFound is raised.
  if (ReadTaskInfo(tasks_, id, info) && info.PersistentInfo.Category == kHiddenTaskCategory) {
    Log(LogLevel::kError) << "Task is not available";
    RaiseTasksSync(SdkError::kItemNotFound, nullptr, __LINE__);
  }
  std::wstring rtid;
  // Starting takes two steps in this order: the preparation turns the persistent id into a new
  // runtime id, and StartTask needs that one.
  std::int16_t code = tasks_->PreparePersistentTaskStart(id, rtid);
  if (code != 0) {
    Log(LogLevel::kError) << "Can't prepare task to start. Error code: " << AsSigned16(code);
    RaiseTasksSync(SdkError::kItemNotFound, nullptr, __LINE__);
  }
  Log(LogLevel::kDebug) << "Task prepared to start: rtid=" << rtid;
  code = tasks_->StartTask(rtid);
  if (code != 0) {
    Log(LogLevel::kError) << "Can'start task. Error code: " << AsSigned16(code);
    // Differs from the code of a failed preparation, so the two steps can be told apart by the
    // error raised here.
    RaiseTasksSync(SdkError::kBadList, nullptr, __LINE__);
  }
}

}  // namespace VELTA::CVN
