#include "velta/detail/TaskManager/task_manager.h"

#include <cstdio>
#include <stdexcept>

#include "platform/base/guid.h"
#include "platform/base/text.h"
#include "platform/fs/file.h"
#include "settings/tasks/task_info.h"
#include "settings/tasks/task_settings_holder.h"
#include "tool/system/error.h"
#include "tool/system/velta_error.h"
#include "tool/system/work_queue.h"
#include "velta/detail/TaskManager/manager_log.h"
#include "velta/detail/task_store.h"
#include "velta/tasks/autostart_scan_task.h"
#include "velta/tasks/execute_command_task.h"
#include "velta/tasks/get_file_task.h"
#include "velta/tasks/get_forensic_task.h"
#include "velta/tasks/iocscannertask.h"
#include "velta/tasks/quarantine_tasks.h"
#include "velta/tasks/remove_file_task.h"
#include "velta/tasks/service_control_task.h"
#include "velta/tasks/task_names.h"
#include "velta/tasks/terminateprocesstask.h"
#include "velta/tasks/yara_scanner_task.h"
#include "velta/updates/update_bases_task.h"

namespace VELTA::BL {

using detail::ManagerLog;

namespace {

constexpr const char* kManagerSource = "velta/taskmanager";
constexpr std::uint32_t kTaskManagerErrorArea = 5;
constexpr std::chrono::milliseconds kSchedulingPeriod(1000);
constexpr std::chrono::milliseconds kReleasePeriod(5000);
constexpr ULONG kLongFunction = 0x00000010;  // WT_EXECUTELONGFUNCTION

std::string Utf8(const std::wstring& text) {
  return platform::WideToUtf8(text);
}

std::wstring NewId() {
  return platform::FormatGuid(platform::NewGuid(), platform::GuidFormat::kPlainLower);
}

std::string Hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", value);
  return text;
}

}  // namespace

TaskClassTable DefaultTaskClasses() {
  TaskClassTable table;
  AddTaskClass<RemoveFileTask>(table);
  AddTaskClass<QuarantineAddTask>(table);
  AddTaskClass<QuarantineRestoreTask>(table);
  AddTaskClass<QuarantineDeleteTask>(table);
  AddTaskClass<QuarantineGetTask>(table);
  AddTaskClass<ExecuteCommandTask>(table);
  AddTaskClass<TerminateProcessTask>(table);
  AddTaskClass<IocScannerTask>(table);
  AddTaskClass<GetFileTask>(table);
  AddTaskClass<GetForensicTask>(table);
  AddTaskClass<YaraScannerTask>(table);
  AddTaskClass<AutoStartScanTask>(table);
  AddTaskClass<ServiceControlTask>(table);
  AddTaskClass<UpdateBasesTask>(table);
  return table;
}

TaskManagerImpl::TaskManagerImpl(TaskManagerAgent& agent, TaskClassTable classes)
    : agent_(agent),
      classes_(std::move(classes)),
      signals_(MakeHubSignalSink(agent.GetTaskSignalCommutator(), agent.GetTaskWorkQueue())),
      timer_queue_(tool::system::timer_queue::create()),
      release_period_(kReleasePeriod),
      scheduling_period_(kSchedulingPeriod) {}

TaskManagerImpl::~TaskManagerImpl() {
  Shutdown();
}

void TaskManagerImpl::Initialize() {
  ManagerLog(500, "Task Manager: initializing...");
  auto& hub = agent_.GetTaskSignalCommutator();
  state_changed_ =
      hub.Subscribe([this](const TaskStateChangedSignal& s) { OnTaskStateChanged(s); });
  settings_changed_ =
      hub.Subscribe([this](const TaskSettingsChangedSignal& s) { OnTaskSettingsChanged(s); });
  schedule_changed_ =
      hub.Subscribe([this](const TaskScheduleChangedSignal& s) { OnTaskScheduleChanged(s); });
  complete_percent_ =
      hub.Subscribe([this](const TaskCompletePercentSignal& s) { OnTaskCompletePercent(s); });
}

void TaskManagerImpl::CompleteInitialization() {
  ManagerLog(500, "Task Manager: completing initialization...");
  LoadSchedules();
  const auto scheduling_ms = static_cast<DWORD>(scheduling_period_.count());
  scheduling_timer_.start(
      timer_queue_, [this](void*) { SchedulingCallback(); }, nullptr, scheduling_ms, scheduling_ms,
      kLongFunction);
  const auto release_ms = static_cast<DWORD>(release_period_.count());
  release_timer_.start(
      timer_queue_, [this](void*) { ActiveTaskReleaseCallback(); }, nullptr, release_ms, release_ms,
      kLongFunction);
}

void TaskManagerImpl::Shutdown() {
  if (shutting_down_.exchange(true)) return;
  ManagerLog(400, "Task Manager: shutting down...");
  scheduling_timer_.stop();
  ManagerLog(400, "TaskManager: scheduling operation finished");
  release_timer_.stop();
  ManagerLog(400, "TaskManager: release active tasks operation finished");
  try {
    pool_.join();
    ManagerLog(400, "TaskManager: active task request queue was joined");
  } catch (const std::exception& e) {
    // Requests still running keep their records alive; the rest are released.
    ManagerLog(200,
               std::string("TaskManager: active task request queue was not joined: ") + e.what());
  }
  try {
    ReleaseActiveTasks(true);
    ManagerLog(400, "TaskManager: all active tasks was released");
  } catch (const std::exception& e) {
    ManagerLog(200, std::string("TaskManager: active tasks were not released: ") + e.what());
  }
  state_changed_.Disconnect();
  complete_percent_.Disconnect();
  settings_changed_.Disconnect();
  schedule_changed_.Disconnect();
  ManagerLog(400, "Task Manager: shutdown complete.");
}

std::shared_ptr<Task> TaskManagerImpl::CreateTask(
    std::uint32_t type, std::int32_t category, const std::wstring& ptid, const std::wstring& rtid,
    const std::wstring& name, std::shared_ptr<Settings::TaskSettingsHolderBase> settings) {
  // Memory dumps and module updates have type names but no task of this service.
  const auto found = classes_.find(type);
  if (found == classes_.end() || type == 0x1008 || type == 0x100A)
    throw std::runtime_error("cannot create a task: unknown task, type = " + Hex(type));
  return found->second(TaskCreation{category, ptid, rtid, name, std::move(settings), signals_,
                                    agent_.GetResponseTaskServices()});
}

std::wstring TaskManagerImpl::PreparePersistentTaskStart(const std::wstring& ptid,
                                                         std::int32_t initiator) {
  auto& store = agent_.GetTaskStore();
  const auto info = store.LoadPersistentTaskInfo(ptid);
  auto settings = store.LoadPersistentTaskSettings(ptid);
  const std::wstring rtid = NewId();
  auto task = CreateTask(static_cast<std::uint32_t>(info.Type), info.Category,
                         info.PersistentTaskId, rtid, info.Name, std::move(settings));
  const auto run_as = store.LoadPersistentTaskRunAsInfo(ptid);
  if (run_as.Enable) {
    task->SetRunAsCredential(std::make_unique<RunAsCredential>(
        run_as.ImpersonationLogin,
        std::vector<std::uint8_t>(run_as.ImpersonationPassword.begin(),
                                  run_as.ImpersonationPassword.end()),
        [&agent = agent_](const std::vector<std::uint8_t>& sealed) {
          return agent.Decrypt(sealed);
        }));
  }
  table_.Add(std::make_shared<detail::ActiveTaskInfo>(Recorder(), initiator, std::move(task),
                                                      info.CreationTime, false));
  return rtid;
}

std::wstring TaskManagerImpl::PrepareTemporaryTaskStart(
    std::uint32_t type, std::int32_t category, const std::wstring& name,
    std::shared_ptr<Settings::TaskSettingsHolderBase> settings, std::int32_t initiator,
    AccessToken token) {
  // The folders are named from our own id, never from a caller's text.
  const std::wstring id = NewId();
  if (const DWORD code =
          platform::fs::CreateDirectories(detail::TemporaryTaskFolder(id) + L"Results");
      code != ERROR_SUCCESS)
    throw error::win32exception(code, kManagerSource, __LINE__, "unable to create task folder");
  auto& store = agent_.GetTaskStore();
  store.CreateTemporaryTask(id, type, static_cast<std::uint32_t>(category), name);
  auto task = CreateTask(type, category, id, id, name, std::move(settings));
  if (token) task->SetRunAsToken(std::move(token));
  table_.Add(std::make_shared<detail::ActiveTaskInfo>(Recorder(), initiator, std::move(task),
                                                      detail::NowUnixSeconds(), true));
  return id;
}

void TaskManagerImpl::Request(const std::shared_ptr<detail::ActiveTaskInfo>& info, bool start) {
  // A closing pool drops the request: nothing starts or stops during shutdown.
  pool_.push(
      [start](std::shared_ptr<detail::ActiveTaskInfo> record) {
        try {
          if (start)
            record->GetTask().Start();
          else
            record->GetTask().Stop();
        } catch (const std::exception&) {
          record->SetReason(113);
          record->OnStateChanged(8);
        }
      },
      info);
}

void TaskManagerImpl::StartTask(const std::wstring& rtid) {
  auto info = table_.FindByRuntimeId(rtid);
  std::lock_guard lock(operation_mutex_);
  if (info->GetCurrentState() != 1)
    throw ProductError(kTaskManagerErrorArea, 103, std::string(), kManagerSource, 611);
  Request(info, true);
}

void TaskManagerImpl::StopTask(const std::wstring& rtid) {
  auto info = table_.FindByRuntimeId(rtid);
  std::lock_guard lock(operation_mutex_);
  if (info->GetCurrentState() != 3) {
    info->SetReason(103);
    throw ProductError(kTaskManagerErrorArea, 103, std::string(), kManagerSource, 637);
  }
  Request(info, false);
}

void TaskManagerImpl::OnTaskStateChanged(const TaskStateChangedSignal& signal) {
  try {
    auto info = table_.FindByRuntimeId(signal.rtid);
    info->SetReason(signal.reason);
    info->OnStateChanged(signal.state);
  } catch (const std::exception& e) {
    ManagerLog(200, "TaskManager: task state was not changed: ptid=" + Utf8(signal.ptid) +
                        ", rtid=" + Utf8(signal.rtid) +
                        ", state=" + TaskStateToString(signal.state) + "; reason = " + e.what());
  }
}

void TaskManagerImpl::OnTaskCompletePercent(const TaskCompletePercentSignal& signal) {
  try {
    auto info = table_.FindByRuntimeId(signal.rtid);
    info->SetCompletePercent(signal.percent > 100 ? std::uint16_t{99} : signal.percent);
  } catch (const std::exception& e) {
    ManagerLog(200,
               "TaskManager: task complete percent was not changed: ptid=" + Utf8(signal.ptid) +
                   ", rtid=" + Utf8(signal.rtid) +
                   ", type=" + Utf8(TaskTypeToString(static_cast<std::uint32_t>(signal.type))) +
                   "; reason = " + e.what());
  }
}

void TaskManagerImpl::OnTaskSettingsChanged(const TaskSettingsChangedSignal& signal) {
  ManagerLog(500, "Skipped: task settings changed: ptid = " + Utf8(signal.ptid));
}

void TaskManagerImpl::OnTaskScheduleChanged(const TaskScheduleChangedSignal& signal) {
  try {
    ReloadSchedule(signal.ptid);
  } catch (const std::exception&) {
    // ReloadSchedule logs what it could not do.
  }
}

void TaskManagerImpl::SchedulingCallback() {
  try {
    ProcessScheduledOperations();
  } catch (const std::exception& e) {
    ManagerLog(200, std::string("SchedulingCallback failed: ") + e.what());
  }
}

void TaskManagerImpl::ActiveTaskReleaseCallback() {
  try {
    ReleaseActiveTasks(false);
  } catch (const std::exception& e) {
    ManagerLog(200, std::string("ActiveTaskReleaseCallback failed: ") + e.what());
  }
}

void TaskManagerImpl::ReleaseActiveTasks(bool all) {
  auto list = all ? table_.ExtractAll() : table_.ExtractFinished();
  StopTasks(list);
}

void TaskManagerImpl::StopTasks(const detail::ActiveTaskList& list) {
  for (const auto& info : list) {
    const std::int32_t state = info->GetCurrentState();
    Task& task = info->GetTask();
    if (shutting_down_) {
      // The record learns its states through the agent's queue, so it can
      // still show PreparedToStart or Starting for a run that has begun, or a
      // final state while the run returns from signalling it. No job may
      // outlive the shutdown: it signals through the agent's hub and queue.
      if (!task.IsStarted()) continue;
      if (IsFinalTaskState(state)) {
        task.WaitForRunToEnd();
        continue;
      }
    } else if (state != 3) {
      continue;
    }
    try {
      // The agent closed its hub before stopping its features: the task's own
      // Stopped signal is no longer delivered, so the manager records it.
      if (task.Stop() && shutting_down_) info->OnStateChanged(5);
    } catch (const std::exception& e) {
      ManagerLog(200, std::string("TaskManager: task was not stopped: ") + e.what() +
                          ", rtid=" + Utf8(info->GetTask().GetRuntimeId()));
    }
  }
}

Settings::TaskInfo TaskManagerImpl::GetTaskInfo(const detail::ActiveTaskInfo& info) {
  Settings::TaskInfo out;
  auto& store = agent_.GetTaskStore();
  const Task& task = info.GetTask();
  const std::wstring ptid = task.GetPersistentId();
  auto load = [&](const char* what, auto&& read) {
    try {
      read();
    } catch (const std::exception&) {
      ManagerLog(200, std::string(what) + Utf8(ptid));
    }
  };
  out.RuntimeInfo = info.GetRuntimeInfo();
  if (info.IsTemporary()) {
    out.PersistentInfo = Settings::TaskPersistentInfo(ptid, task.GetType(), task.GetCategory(),
                                                      task.GetName(), info.GetCreationTime());
    load("Unable to load temporary task historical info for ptid=",
         [&] { out.HistoricalInfo = store.LoadTemporaryTaskHistoricalInfo(ptid); });
  } else {
    load("Unable to load task persistent info for ptid=",
         [&] { out.PersistentInfo = store.LoadPersistentTaskInfo(ptid); });
    load("Unable to load task historical info for ptid=",
         [&] { out.HistoricalInfo = store.LoadPersistentTaskHistoricalInfo(ptid); });
    load("Unable to load task schedule info for ptid=",
         [&] { out.ActualSchedule = store.LoadPersistentTaskSchedule(ptid); });
  }
  return out;
}

Settings::TaskInfo TaskManagerImpl::GetTaskInfoByRuntimeId(const std::wstring& rtid) {
  return GetTaskInfo(*table_.FindByRuntimeId(rtid));
}

Settings::TaskRuntimeInfo TaskManagerImpl::GetTaskRuntimeInfo(const std::wstring& ptid) {
  return table_.FindByPersistentId(ptid)->GetRuntimeInfo();
}

std::vector<std::shared_ptr<Settings::TaskInfo>> TaskManagerImpl::GetTasksRuntimeInfo(
    std::uint32_t type_filter, std::int32_t category_filter) {
  std::vector<std::shared_ptr<Settings::TaskInfo>> out;
  for (const auto& info : table_.Snapshot()) {
    const Task& task = info->GetTask();
    if (type_filter != 0 && static_cast<std::uint32_t>(task.GetType()) != type_filter) continue;
    if (category_filter != 0 && task.GetCategory() != category_filter) continue;
    out.push_back(std::make_shared<Settings::TaskInfo>(GetTaskInfo(*info)));
  }
  return out;
}

std::vector<std::shared_ptr<Settings::TaskRuntimeInfo>> TaskManagerImpl::GetAllTasksRuntimeInfo() {
  std::vector<std::shared_ptr<Settings::TaskRuntimeInfo>> out;
  for (const auto& info : table_.Snapshot())
    out.push_back(std::make_shared<Settings::TaskRuntimeInfo>(info->GetRuntimeInfo()));
  return out;
}

TaskLogin TaskManagerImpl::GetTaskLogin(const std::wstring& rtid) {
  const Task& task = table_.FindByRuntimeId(rtid)->GetTask();
  return {task.HasRunAsCredential() || task.HasRunAsToken(), task.GetAccount()};
}

std::shared_ptr<Settings::TaskSettingsHolderBase> TaskManagerImpl::GetTaskSettings(
    const std::wstring& rtid) {
  return table_.FindByRuntimeId(rtid)->GetTask().GetSettings();
}

}  // namespace VELTA::BL
