// The task procedures: 9-23 and 29-37. Persistent task records live in the
// settings manager's task store, runs in the task manager; every structure
// crosses the interface as a serialized container.
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "extlib/cctool/include/cctool/serialization/stl_dtree.h"
#include "platform/base/text.h"
#include "platform/fs/attributes.h"
#include "settings/tasks/task_info.h"
#include "settings/tasks/task_result_holder.h"
#include "settings/tasks/task_settings_holder.h"
#include "tool/system/impersonation.h"
#include "tool/system/velta_error.h"
#include "velta/control/blob.h"
#include "velta/control/control_frame.h"
#include "velta/detail/TaskManager/task_manager.h"
#include "velta/detail/settings_log.h"
#include "velta/detail/settings_manager.h"
#include "velta/detail/task_store.h"

namespace VELTA::BL {

namespace cr = ControlRpc;
namespace StlDTree = cctool::Serialization::StlDTree;
using cctool::Serialization::IContainer;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr const char* kSource = "velta\\control\\task_procedures";
constexpr std::int32_t kInitiatorControlInterface = 2;
constexpr std::int32_t kStatePreparedToStart = 1;
constexpr std::int32_t kStateStarted = 3;
constexpr std::int16_t kTaskNotFound = 102;
constexpr std::int16_t kNotFound = 10;
// The product's own tasks (the update of the bases...) and the central
// server's tasks: a client that is not the product may not delete the first
// and does not see the second.
constexpr std::int32_t kProductTaskCategory = 1;
constexpr std::int32_t kCentralServerTaskCategory = 4;

std::string Text(const std::wstring& text) {
  return platform::WideToUtf8(text);
}

// A client's task id in the one form the store and the manager know. The id
// names folders: anything but a GUID is refused before it reaches a probe,
// the task store or the task manager.
std::wstring TaskId(const std::wstring& id) {
  try {
    return detail::TaskIdFolderName(id);
  } catch (const std::invalid_argument&) {
    throw ProductError(kInvalidArgument, kSource, __LINE__, "invalid task id");
  }
}

TaskStore& Store(ControlCall& call) {
  return call.agent.GetSettingsManager().Tasks();
}

// Whether the caller's context is the product's own (its services).
bool ProductClient(const ControlCall& call) {
  return call.context && call.context->trusted == 1;
}

// What a client that is not the product may do with a persistent task of
// this category: the central server's tasks are unknown to it, the
// product's own tasks cannot be deleted by it. kSuccess when allowed.
enum class TaskAction : std::uint8_t { kRun, kDelete };
std::int16_t CheckCategory(const ControlCall& call, std::int32_t category, TaskAction action,
                           const char* routine) {
  if (ProductClient(call)) return kSuccess;
  if (category == kCentralServerTaskCategory) {
    VELTA_BL_LOG(300) << "RPC: " << routine << ": a central-server task is not the client's";
    return kTaskNotFound;
  }
  if (action == TaskAction::kDelete && category == kProductTaskCategory) {
    VELTA_BL_LOG(300) << "RPC: " << routine << ": the product's own task cannot be deleted";
    return kAccessDenied;
  }
  return kSuccess;
}

std::int16_t CheckTaskCategory(ControlCall& call, const std::wstring& ptid, TaskAction action,
                               const char* routine) {
  if (ProductClient(call)) return kSuccess;
  return CheckCategory(call, Store(call).LoadPersistentTaskInfo(ptid).Category, action, routine);
}

// The check above for the persistent task a run belongs to; a temporary
// run (its runtime id is its own persistent id) is the client's own.
std::int16_t CheckRunCategory(ControlCall& call, const std::wstring& rtid, const char* routine) {
  if (ProductClient(call)) return kSuccess;
  const Settings::TaskInfo info = call.agent.GetTaskManager().GetTaskInfoByRuntimeId(rtid);
  if (info.PersistentInfo.PersistentTaskId.empty() ||
      info.PersistentInfo.PersistentTaskId == rtid)
    return kSuccess;
  return CheckCategory(call, info.PersistentInfo.Category, TaskAction::kRun, routine);
}

template <class T>
Bytes Serialized(const T& value) {
  return BlobOf([&](IContainer& c) { Settings::Serialize(value, c); });
}

template <class T>
T Deserialized(const Bytes& bytes) {
  T value{};
  Settings::Deserialize(value, *StlDTree::CreateContainer(bytes));
  return value;
}

// A default holder of the type filled from the client's blob.
std::shared_ptr<Settings::TaskSettingsHolderBase> TaskSettingsFrom(std::int32_t type,
                                                                   const Bytes& bytes) {
  auto holder = detail::CreateDefaultTaskSettingsHolder(static_cast<std::uint32_t>(type));
  holder->Deserialize(*StlDTree::CreateContainer(bytes));
  return holder;
}

template <class Holder>
Bytes HolderBytes(const Holder& holder) {
  return BlobOf([&](IContainer& c) { holder.Serialize(c); });
}

// The result of a routine whose out-record is one blob.
std::int16_t BlobResult(Bytes bytes, Bytes& out) {
  if (bytes.empty()) return kNoResult;
  out = std::move(bytes);
  return kSuccess;
}

std::int16_t TextResult(std::wstring text, std::wstring& out) {
  if (text.empty()) return kNoResult;
  out = std::move(text);
  return kSuccess;
}

bool IsDirectory(const std::wstring& folder) {
  const DWORD attributes = platform::fs::GetFileAttributes(folder);
  return attributes != platform::fs::INVALID_FILE_ATTRIBUTES &&
         (attributes & platform::fs::FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Where a task's results are: its temporary folder first, then its
// persistent one.
enum class ResultFolder : std::uint8_t { kTemporary, kPersistent };
ResultFolder FindResultFolder(const std::wstring& ptid) {
  if (IsDirectory(detail::TemporaryTaskFolder(ptid))) return ResultFolder::kTemporary;
  if (IsDirectory(detail::PersistentTaskFolder(ptid))) return ResultFolder::kPersistent;
  throw ProductError(kNotFound, kSource, __LINE__, "no task folder");
}

// The persistent task's historical information and schedule, each logged
// and left at its defaults when it does not read.
void AddStoredInfo(TaskStore& store, const std::wstring& ptid, Settings::TaskInfo& info,
                   const char* routine) {
  try {
    info.HistoricalInfo = store.LoadPersistentTaskHistoricalInfo(ptid);
  } catch (const std::exception&) {
    VELTA_BL_LOG(200) << "RPC: " << routine
                      << ": unable to load task historical info for ptid=" << Text(ptid);
  }
  try {
    info.ActualSchedule = store.LoadPersistentTaskSchedule(ptid);
  } catch (const std::exception&) {
    VELTA_BL_LOG(200) << "RPC: " << routine
                      << ": unable to load task schedule info for ptid=" << Text(ptid);
  }
}

// Stops a started run of the task, then waits, for a while, until a run that
// started has left the task manager: a run still writes its last history and
// result after its final state, and the removal of the task's folder must
// not race those writes.
void StopStartedRun(TaskManagerImpl& manager, const std::wstring& ptid) {
  const Settings::TaskRuntimeInfo run = manager.GetTaskRuntimeInfo(ptid);
  if (run.CurrentState <= kStatePreparedToStart) return;  // never started: nothing of it writes
  if (run.CurrentState == kStateStarted) manager.StopTask(run.RuntimeTaskId);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    try {
      manager.GetTaskInfoByRuntimeId(run.RuntimeTaskId);
    } catch (const ProductError&) {
      return;  // released
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::int16_t PrepareTemporary(ControlCall& call, const cr::TemporaryTaskArgs& in, cr::TextArg& out,
                              bool keep_caller_token) {
  ApplyFrame(call);
  AccessToken token;
  if (keep_caller_token) {
    // Opened while the thread still impersonates the caller; the run goes
    // under this identity.
    platform::security::Token caller = winapi::open_current_token();
    if (caller.valid()) token = std::make_shared<platform::security::Token>(std::move(caller));
    RevertToService(call);
  }
  auto settings = TaskSettingsFrom(in.type, in.settings);
  return TextResult(call.agent.GetTaskManager().PrepareTemporaryTaskStart(
                        static_cast<std::uint32_t>(in.type), in.value, in.name, std::move(settings),
                        kInitiatorControlInterface, std::move(token)),
                    out.text);
}

}  // namespace

// ---- Runs (as the service).

std::int16_t IRpcSystemMonitorAgentControl_PreparePersistentTaskStart(ControlCall& call,
                                                                      const cr::In<9>& in,
                                                                      cr::Out<9>& out) {
  try {
    ApplyFrame(call);
    const std::wstring ptid = TaskId(in.text);
    const std::int16_t allowed =
        CheckTaskCategory(call, ptid, TaskAction::kRun, "PreparePersistentTaskStart");
    if (allowed != kSuccess) return allowed;
    return TextResult(
        call.agent.GetTaskManager().PreparePersistentTaskStart(ptid, kInitiatorControlInterface),
        out.text);
  } catch (...) {
    return HandleFailure(call);
  }
}

std::int16_t IRpcSystemMonitorAgentControl_PrepareTemporaryTaskStart(ControlCall& call,
                                                                     const cr::In<10>& in,
                                                                     cr::Out<10>& out) {
  try {
    return PrepareTemporary(call, in, out, false);
  } catch (...) {
    return HandleFailure(call);
  }
}

std::int16_t IRpcSystemMonitorAgentControl_PrepareTemporaryTaskImpersonateStart(
    ControlCall& call, const cr::In<11>& in, cr::Out<11>& out) {
  try {
    return PrepareTemporary(call, in, out, true);
  } catch (...) {
    return HandleFailure(call);
  }
}

std::int16_t IRpcSystemMonitorAgentControl_StartTask(ControlCall& call, const cr::In<12>& in,
                                                     cr::Out<12>&) {
  try {
    ApplyFrame(call);
    const std::wstring rtid = TaskId(in.text);
    const std::int16_t allowed = CheckRunCategory(call, rtid, "StartTask");
    if (allowed != kSuccess) return allowed;
    call.agent.GetTaskManager().StartTask(rtid);
    return kSuccess;
  } catch (...) {
    return HandleFailure(call);
  }
}

std::int16_t IRpcSystemMonitorAgentControl_StopTask(ControlCall& call, const cr::In<13>& in,
                                                    cr::Out<13>&) {
  try {
    ApplyFrame(call);
    const std::wstring rtid = TaskId(in.text);
    const std::int16_t allowed = CheckRunCategory(call, rtid, "StopTask");
    if (allowed != kSuccess) return allowed;
    call.agent.GetTaskManager().StopTask(rtid);
    return kSuccess;
  } catch (...) {
    return HandleFailure(call);
  }
}

// ---- Creation and change of persistent tasks (as the caller).

std::int16_t IRpcSystemMonitorAgentControl_CreatePersistentTask(ControlCall& call,
                                                                const cr::In<14>& in,
                                                                cr::Out<14>& out) {
  try {
    ApplyFrame(call);
    const std::wstring ptid = Store(call).CreatePersistentTask(
        static_cast<std::uint32_t>(in.type), static_cast<std::uint32_t>(in.value), in.first);
    const std::int16_t result = TextResult(ptid, out.text);
    if (result == kSuccess) {
      VELTA_BL_LOG(500) << "IRpcSystemMonitorAgentControl_CreatePersistentTask"
                        << ": task created, ptid = " << Text(ptid);
    }
    return result;
  } catch (...) {
    return HandleFailure(call);
  }
}

std::int16_t IRpcSystemMonitorAgentControl_CreatePersistentTaskEx(ControlCall& call,
                                                                  const cr::In<15>& in,
                                                                  cr::Out<15>&) {
  try {
    ApplyFrame(call);
    const std::wstring ptid = TaskId(in.ptid);
    Store(call).CreateNewTask(ptid, static_cast<std::uint32_t>(in.type),
                              static_cast<std::uint32_t>(in.category), in.name);
    VELTA_BL_LOG(500) << "IRpcSystemMonitorAgentControl_CreatePersistentTaskEx"
                      << ": task created, ptid = " << Text(ptid);
    return kSuccess;
  } catch (...) {
    return HandleFailure(call);
  }
}

std::int16_t IRpcSystemMonitorAgentControl_SetPersistentTaskInfo(ControlCall& call,
                                                                 const cr::In<16>& in,
                                                                 cr::Out<16>&) {
  try {
    ApplyFrame(call);
    Store(call).RenamePersistentTask(TaskId(in.ptid), in.name);
    return kSuccess;
  } catch (...) {
    return HandleFailure(call);
  }
}

std::int16_t IRpcSystemMonitorAgentControl_SetPersistentTaskSettings(ControlCall& call,
                                                                     const cr::In<17>& in,
                                                                     cr::Out<17>&) {
  try {
    ApplyFrame(call);
    const std::wstring ptid = TaskId(in.ptid);
    Store(call).SetTaskSettings(ptid, *TaskSettingsFrom(in.type, in.settings));
    return kSuccess;
  } catch (...) {
    return HandleFailure(call);
  }
}

std::int16_t IRpcSystemMonitorAgentControl_SetPersistentTaskSchedule(ControlCall& call,
                                                                     const cr::In<20>& in,
                                                                     cr::Out<20>&) {
  try {
    ApplyFrame(call);
    const std::wstring ptid = TaskId(in.text);
    Store(call).SetTaskSchedule(ptid, Deserialized<Settings::TaskSchedule>(in.bytes));
    return kSuccess;
  } catch (...) {
    return HandleFailure(call);
  }
}

std::int16_t IRpcSystemMonitorAgentControl_SetPersistentTaskRunAsInfo(ControlCall& call,
                                                                      const cr::In<22>& in,
                                                                      cr::Out<22>&) {
  try {
    ApplyFrame(call);
    const std::wstring ptid = TaskId(in.text);
    Store(call).SavePersistentTaskRunAsInfo(ptid, Deserialized<Settings::TaskRunAsInfo>(in.bytes));
    return kSuccess;
  } catch (...) {
    return HandleFailure(call);
  }
}

std::int16_t IRpcSystemMonitorAgentControl_RemovePersistentTask(ControlCall& call,
                                                                const cr::In<23>& in,
                                                                cr::Out<23>&) {
  try {
    ApplyFrame(call);
    const std::wstring ptid = TaskId(in.text);
    const std::int16_t allowed =
        CheckTaskCategory(call, ptid, TaskAction::kDelete, "RemovePersistentTask");
    if (allowed != kSuccess) return allowed;
    try {
      StopStartedRun(call.agent.GetTaskManager(), ptid);
    } catch (const std::exception&) {
      VELTA_BL_LOG(500) << "RPC: RemovePersistentTask: Unable to load runtime task info for ptid="
                        << Text(ptid);
    }
    Store(call).RemoveTask(ptid);
    return kSuccess;
  } catch (...) {
    return HandleFailure(call);
  }
}

// ---- Reading persistent tasks (as the caller).

std::int16_t IRpcSystemMonitorAgentControl_GetPersistentTaskSettings(ControlCall& call,
                                                                     const cr::In<18>& in,
                                                                     cr::Out<18>& out) {
  try {
    ApplyFrame(call);
    const auto holder = Store(call).LoadPersistentTaskSettings(TaskId(in.ptid));
    if (!holder) return kTaskNotFound;
    return BlobResult(HolderBytes(*holder), out.bytes);
  } catch (...) {
    return HandleFailure(call);
  }
}

std::int16_t IRpcSystemMonitorAgentControl_GetPersistentTaskSchedule(ControlCall& call,
                                                                     const cr::In<19>& in,
                                                                     cr::Out<19>& out) {
  try {
    ApplyFrame(call);
    return BlobResult(Serialized(Store(call).LoadPersistentTaskSchedule(TaskId(in.text))),
                      out.bytes);
  } catch (...) {
    return HandleFailure(call);
  }
}

std::int16_t IRpcSystemMonitorAgentControl_GetPersistentTaskRunAsInfo(ControlCall& call,
                                                                      const cr::In<21>& in,
                                                                      cr::Out<21>& out) {
  try {
    ApplyFrame(call);
    return BlobResult(Serialized(Store(call).LoadPersistentTaskRunAsInfo(TaskId(in.text))),
                      out.bytes);
  } catch (...) {
    return HandleFailure(call);
  }
}

// ---- Information (as the service).

std::int16_t IRpcSystemMonitorAgentControl_GetTaskInfoByPersistentId(ControlCall& call,
                                                                     const cr::In<29>& in,
                                                                     cr::Out<29>& out) {
  try {
    ApplyFrame(call);
    const std::wstring ptid = TaskId(in.text);
    TaskStore& store = Store(call);
    Settings::TaskInfo info;
    info.PersistentInfo = store.LoadPersistentTaskInfo(ptid);
    try {
      info.RuntimeInfo = call.agent.GetTaskManager().GetTaskRuntimeInfo(ptid);
    } catch (const std::exception&) {
      VELTA_BL_LOG(500)
          << "RPC: GetTaskInfoByPersistentId: unable to load runtime task info for ptid="
          << Text(ptid);
    }
    AddStoredInfo(store, ptid, info, "GetTaskInfoByPersistentId");
    return BlobResult(Serialized(info), out.bytes);
  } catch (...) {
    return HandleFailure(call);
  }
}

std::int16_t IRpcSystemMonitorAgentControl_GetTaskInfoByRuntimeId(ControlCall& call,
                                                                  const cr::In<30>& in,
                                                                  cr::Out<30>& out) {
  try {
    ApplyFrame(call);
    const std::wstring rtid = TaskId(in.text);
    const Settings::TaskInfo info = call.agent.GetTaskManager().GetTaskInfoByRuntimeId(rtid);
    if (info.RuntimeInfo.RuntimeTaskId != rtid) return kTaskNotFound;
    return BlobResult(Serialized(info), out.bytes);
  } catch (...) {
    return HandleFailure(call);
  }
}

std::int16_t IRpcSystemMonitorAgentControl_GetAllTasksInfo(ControlCall& call, const cr::In<31>& in,
                                                           cr::Out<31>& out) {
  try {
    ApplyFrame(call);
    Settings::TaskInfoList list;
    for (auto& run : call.agent.GetTaskManager().GetTasksRuntimeInfo(
             static_cast<std::uint32_t>(in.type), in.category))
      list.Items.push_back(std::move(run));
    try {
      TaskStore& store = Store(call);
      const std::size_t runs = list.Items.size();
      for (const Settings::TaskPersistentInfo& task : store.GetTasksInfo(
               static_cast<std::uint32_t>(in.type), static_cast<std::uint32_t>(in.category))) {
        // A task with a current run is listed once, in the run's form.
        bool running = false;
        for (std::size_t i = 0; i < runs && !running; ++i)
          running = list.Items[i]->PersistentInfo.PersistentTaskId == task.PersistentTaskId;
        if (running) continue;
        auto info = std::make_shared<Settings::TaskInfo>();
        info->PersistentInfo = task;
        AddStoredInfo(store, task.PersistentTaskId, *info, "GetAllTasksInfo");
        list.Items.push_back(std::move(info));
      }
    } catch (const std::exception&) {
      VELTA_BL_LOG(300)
          << "RPC: GetAllTasksInfo :unable to load schedule for all task: task info was not found";
    }
    return BlobResult(Serialized(list), out.bytes);
  } catch (...) {
    return HandleFailure(call);
  }
}

std::int16_t IRpcSystemMonitorAgentControl_GetTaskRuntimeInfo(ControlCall& call,
                                                              const cr::In<32>& in,
                                                              cr::Out<32>& out) {
  try {
    ApplyFrame(call);
    const std::wstring id = TaskId(in.text);
    const Settings::TaskRuntimeInfo info = call.agent.GetTaskManager().GetTaskRuntimeInfo(id);
    if (info.RuntimeTaskId.empty()) return kTaskNotFound;
    return BlobResult(Serialized(info), out.bytes);
  } catch (...) {
    return HandleFailure(call);
  }
}

std::int16_t IRpcSystemMonitorAgentControl_GetAllTasksRuntimeInfo(ControlCall& call,
                                                                  const cr::In<33>&,
                                                                  cr::Out<33>& out) {
  try {
    ApplyFrame(call);
    Settings::TaskRuntimeInfoList list;
    for (auto& run : call.agent.GetTaskManager().GetAllTasksRuntimeInfo())
      list.Items.push_back(std::move(run));
    return BlobResult(Serialized(list), out.bytes);
  } catch (...) {
    return HandleFailure(call);
  }
}

std::int16_t IRpcSystemMonitorAgentControl_GetTaskLoginByRuntimeTaskId(ControlCall& call,
                                                                       const cr::In<34>& in,
                                                                       cr::Out<34>& out) {
  try {
    ApplyFrame(call);
    const TaskLogin login = call.agent.GetTaskManager().GetTaskLogin(TaskId(in.text));
    Settings::TaskRunAsInfo info;  // the password never leaves the service
    info.Enable = login.impersonated;
    info.ImpersonationLogin = login.account;
    return BlobResult(Serialized(info), out.bytes);
  } catch (...) {
    return HandleFailure(call);
  }
}

std::int16_t IRpcSystemMonitorAgentControl_GetTaskSettingsByRuntimeTaskId(ControlCall& call,
                                                                          const cr::In<35>& in,
                                                                          cr::Out<35>& out) {
  try {
    ApplyFrame(call);
    const auto holder = call.agent.GetTaskManager().GetTaskSettings(TaskId(in.text));
    if (!holder) return kTaskNotFound;
    return BlobResult(HolderBytes(*holder), out.bytes);
  } catch (...) {
    return HandleFailure(call);
  }
}

// ---- Results (as the service).

std::int16_t IRpcSystemMonitorAgentControl_GetTaskResultByPersistentId(ControlCall& call,
                                                                       const cr::In<36>& in,
                                                                       cr::Out<36>& out) {
  try {
    ApplyFrame(call);
    const std::wstring ptid = TaskId(in.text);
    TaskStore& store = Store(call);
    Settings::TaskHistoricalInfo history;
    std::shared_ptr<Settings::TaskResultHolderBase> result;
    if (FindResultFolder(ptid) == ResultFolder::kTemporary) {
      history = store.LoadTemporaryTaskHistoricalInfo(ptid);
      result = store.LoadTemporaryTaskResult(ptid);
    } else {
      history = store.LoadPersistentTaskHistoricalInfo(ptid);
      result = store.LoadPersistentTaskResult(ptid);
    }
    if (!result) return kNoResult;
    Bytes result_bytes = HolderBytes(*result);
    Bytes history_bytes = Serialized(history);
    // Both out-parameters or neither.
    if (result_bytes.empty() || history_bytes.empty()) return kNoResult;
    out.second = std::move(result_bytes);
    out.first = std::move(history_bytes);
    return kSuccess;
  } catch (...) {
    return HandleFailure(call);
  }
}

std::int16_t IRpcSystemMonitorAgentControl_RemoveResultByPersistentId(ControlCall& call,
                                                                      const cr::In<37>& in,
                                                                      cr::Out<37>&) {
  try {
    ApplyFrame(call);
    const std::wstring ptid = TaskId(in.text);
    TaskStore& store = Store(call);
    if (FindResultFolder(ptid) == ResultFolder::kTemporary) {
      store.RemoveTemporaryTaskResults(ptid);
    } else {
      store.RemovePersistentTaskResults(ptid);
    }
    return kSuccess;
  } catch (...) {
    return HandleFailure(call);
  }
}

}  // namespace VELTA::BL
