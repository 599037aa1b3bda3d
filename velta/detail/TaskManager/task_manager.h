// The feature that owns every running task: it creates tasks by type code,
// keeps one active record per run, starts and stops runs on its request pool,
// follows their state and progress signals (history, results, product event
// 4) and releases finished runs every five seconds.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tool/crypt/secure_buffer.h"
#include "tool/system/timer.h"
#include "tool/system/win_thread_pool.h"
#include "velta/detail/TaskManager/active_task_table.h"
#include "velta/detail/TaskManager/schedule_evaluator.h"
#include "velta/detail/TaskManager/schedule_table.h"

namespace VELTA::Settings {
class TaskSettingsHolderBase;
struct TaskInfo;
struct TaskRuntimeInfo;
}  // namespace VELTA::Settings

namespace VELTA::BL {

// What the task manager uses of the agent.
class TaskManagerAgent {
 public:
  virtual ~TaskManagerAgent() = default;
  virtual TaskStore& GetTaskStore() = 0;
  virtual SettingsSignalCommutator& GetTaskSignalCommutator() = 0;
  virtual WorkQueue& GetTaskWorkQueue() = 0;
  // None when the event notifier is absent.
  virtual TaskEventWriter* GetTaskEventWriter() = 0;
  // The agent's crypto provider (CryptoProvider::Decrypt).
  virtual tool::secure_buffer Decrypt(const std::vector<std::uint8_t>& encrypted) = 0;
  // What the response tasks use of the agent; none by default.
  virtual ResponseTaskServices* GetResponseTaskServices() { return nullptr; }
};

// The concrete classes the manager creates, by type code; the response tasks
// add theirs.
using TaskFactory = std::function<std::shared_ptr<Task>(const TaskCreation&)>;
using TaskClassTable = std::map<std::uint32_t, TaskFactory>;
template <class T>
void AddTaskClass(TaskClassTable& table) {
  table[static_cast<std::uint32_t>(T::kType)] = [](const TaskCreation& creation) {
    return std::make_shared<T>(creation);
  };
}
// Every task class of the service: the response tasks of the task library
// and the update bases task.
TaskClassTable DefaultTaskClasses();

// GetTaskLogin's answer.
struct TaskLogin {
  bool impersonated = false;
  std::wstring account;
};

class TaskManagerImpl : private detail::ActiveTaskRecorder {
 public:
  TaskManagerImpl(TaskManagerAgent& agent, TaskClassTable classes = DefaultTaskClasses());
  ~TaskManagerImpl() override;
  TaskManagerImpl(const TaskManagerImpl&) = delete;
  TaskManagerImpl& operator=(const TaskManagerImpl&) = delete;

  void Initialize();
  void CompleteInitialization();
  // Never throws: a request pool that does not drain in time is logged and
  // the active tasks are still released.
  void Shutdown();

  std::shared_ptr<Task> CreateTask(std::uint32_t type, std::int32_t category,
                                   const std::wstring& ptid, const std::wstring& rtid,
                                   const std::wstring& name,
                                   std::shared_ptr<Settings::TaskSettingsHolderBase> settings);

  std::wstring PreparePersistentTaskStart(const std::wstring& ptid, std::int32_t initiator);
  std::wstring PrepareTemporaryTaskStart(std::uint32_t type, std::int32_t category,
                                         const std::wstring& name,
                                         std::shared_ptr<Settings::TaskSettingsHolderBase> settings,
                                         std::int32_t initiator, AccessToken token = nullptr);
  void StartTask(const std::wstring& rtid);
  void StopTask(const std::wstring& rtid);
  Settings::TaskInfo GetTaskInfoByRuntimeId(const std::wstring& rtid);
  Settings::TaskRuntimeInfo GetTaskRuntimeInfo(const std::wstring& ptid);
  std::vector<std::shared_ptr<Settings::TaskInfo>> GetTasksRuntimeInfo(
      std::uint32_t type_filter, std::int32_t category_filter);
  std::vector<std::shared_ptr<Settings::TaskRuntimeInfo>> GetAllTasksRuntimeInfo();
  TaskLogin GetTaskLogin(const std::wstring& rtid);
  std::shared_ptr<Settings::TaskSettingsHolderBase> GetTaskSettings(const std::wstring& rtid);

  // How long Shutdown waits for the request pool (ten minutes by default).
  void SetRequestJoinLimit(std::chrono::milliseconds limit) { pool_.set_join_limit(limit); }
  // How often finished runs are released (five seconds by default); takes
  // effect at CompleteInitialization, which starts the release tick.
  void SetReleasePeriod(std::chrono::milliseconds period) { release_period_ = period; }
  // How often the schedules are evaluated (every second by default); takes
  // effect at CompleteInitialization.
  void SetSchedulingPeriod(std::chrono::milliseconds period) { scheduling_period_ = period; }

  // One pass of the scheduler over every schedule entry: what the scheduling
  // timer runs every second.
  void ProcessScheduledOperations();
  // The hook for the update component: the next pass evaluates the
  // 'Update Completed' schedules once. Nothing of the service calls it yet.
  void SetUpdateCompleted() { after_update_pending_ = true; }

 private:
  TaskStore& GetTaskStore() override { return agent_.GetTaskStore(); }
  TaskEventWriter* GetTaskEventWriter() override { return agent_.GetTaskEventWriter(); }
  detail::ActiveTaskRecorder& Recorder() { return *this; }

  void OnTaskStateChanged(const TaskStateChangedSignal& signal);
  void OnTaskCompletePercent(const TaskCompletePercentSignal& signal);
  void OnTaskSettingsChanged(const TaskSettingsChangedSignal& signal);
  void OnTaskScheduleChanged(const TaskScheduleChangedSignal& signal);
  void SchedulingCallback();
  void LoadSchedules();
  void ReloadSchedule(const std::wstring& ptid);
  std::vector<detail::ScheduledAction> ComputeScheduledActions(bool at_start, bool after_update);
  void PerformScheduledAction(const detail::ScheduledAction& action);
  void ActiveTaskReleaseCallback();
  void ReleaseActiveTasks(bool all);
  void StopTasks(const detail::ActiveTaskList& list);
  Settings::TaskInfo GetTaskInfo(const detail::ActiveTaskInfo& info);
  void Request(const std::shared_ptr<detail::ActiveTaskInfo>& info, bool start);

  TaskManagerAgent& agent_;
  std::atomic<bool> shutting_down_{false};
  std::atomic<bool> at_start_pending_{true};
  std::atomic<bool> after_update_pending_{false};
  std::recursive_mutex manager_mutex_;
  std::shared_ptr<detail::ScheduleTable> schedules_ = std::make_shared<detail::ScheduleTable>();
  detail::ScheduleEvaluator evaluator_;
  detail::ActiveTaskTable table_;
  TaskClassTable classes_;
  std::shared_ptr<TaskSignalSink> signals_;
  tool::system::timer_queue timer_queue_;
  tool::system::timer scheduling_timer_;
  tool::system::timer release_timer_;
  std::chrono::milliseconds release_period_;
  std::chrono::milliseconds scheduling_period_;
  std::recursive_mutex operation_mutex_;
  winapi::thread_pool::task_pool<std::shared_ptr<detail::ActiveTaskInfo>> pool_;
  SignalConnection state_changed_;
  SignalConnection complete_percent_;
  SignalConnection settings_changed_;
  SignalConnection schedule_changed_;
};

}  // namespace VELTA::BL
