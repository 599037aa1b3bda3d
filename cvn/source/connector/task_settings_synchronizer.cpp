#include "connector/task_settings_synchronizer.h"

#include <exception>
#include <string_view>
#include <utility>

#include "connector/params_tool.h"
#include "connector/sdk_errors.h"
#include "connector/section_bridges.h"
#include "connector/task_info_helpers.h"
#include "connector/task_object_converter.h"
#include "connector/task_schedule_converters.h"
#include "platform/rpc/uuid.h"
#include "settings/tasks/scan_task_settings.h"
#include "settings/tasks/task_settings.h"
#include "settings/tasks/update_task_settings.h"

namespace VELTA::CVN {
namespace {

constexpr char kTaskSyncSource[] = "cvn\\source\\connector\\source\\task_settings_synchronizer";
constexpr std::int32_t kProductTaskCategory = 1;

[[noreturn]] void RaiseTaskSync(long code, const char* argument, int line) {
  QVERR_throwError(SdkError::kModule, code, kTaskSyncSource, line, nullptr, argument);
}

void CheckTaskId(const wchar_t* id, int line) {
  if (id == nullptr || *id == L'\0') RaiseTaskSync(SdkError::kNullArgument, "szwTaskId", line);
}

template <std::int32_t Type, class SettingsT>
std::unique_ptr<Facade::TaskDataObjectConverter> NewTaskConverter(
    const std::shared_ptr<logging::logger>& logger,
    const std::shared_ptr<Facade::TasksManager>& tasks, const std::wstring& task_id) {
  return std::make_unique<Facade::TaskObjectConverter<Type, SettingsT>>(logger, tasks, task_id);
}

// Hands a reference the caller owns to an out pointer, or drops it.
template <class T>
void HandOut(QVSTD::AutoPtr<T>& held, T** out) {
  if (out != nullptr) {
    *out = held.release();
  } else {
    held.reset();
  }
}

}  // namespace

void MakeTaskInfoParams(QVPAR::Params** out, const Settings::TaskPersistentInfo& info) {
  Facade::ParamsPtr params;
  if (info.Category == kGroupTaskCategory) {
    QVPAR::param_entry_t entry;
    entry.name = L"PRTS_TASK_GROUPID";
    entry.type = QVPAR::INT_T;
    entry.number = 0;
    QVPAR::CreateParamsBody(&entry, 1, params.out());
  } else {
    const std::wstring description_name = std::wstring(L"VELTA") + L"_Task_Description";
    QVPAR::param_entry_t entries[3];
    entries[0].name = L"DisplayName";
    entries[0].type = QVPAR::STRING_T;
    entries[0].text = info.Name.c_str();
    entries[1].name = description_name.c_str();
    entries[1].type = QVPAR::STRING_T;
    entries[1].text = info.Description.c_str();
    entries[2].name = L"PRTS_TASK_CREATION_DATE";
    entries[2].type = QVPAR::DATE_TIME_T;
    // The agent's date-time is a 32-bit count of seconds.
    entries[2].number = static_cast<std::int32_t>(static_cast<std::uint32_t>(info.CreationTime));
    QVPAR::CreateParamsBody(entries, 3, params.out());
    if (info.Category == kProductTaskCategory) {
      QVSTD::AutoPtr<QVPAR::BoolValue> cannot_delete;
      QVPAR::CreateValue(true, cannot_delete.out());
      params->AddValue(L"qvprts-TaskCannotBeDeleted", cannot_delete.get());
    }
  }
  HandOut(params, out);
}

TaskSettingsSynchronizer::TaskSettingsSynchronizer(QVSTD::QVBaseQI& owner,
                                                   const TracerProvider& tracer,
                                                   std::shared_ptr<Facade::TasksManager> tasks,
                                                   std::shared_ptr<Facade::CryptoKeyProvider> keys)
    : TracerProvider(tracer), owner_(owner), tasks_(std::move(tasks)), keys_(std::move(keys)) {
  Log(LogLevel::kDebug) << "Task settings synchronizer created";
}

TaskSettingsSynchronizer::~TaskSettingsSynchronizer() {
  Log(LogLevel::kDebug) << "Task settings synchronizer destroyed";
  keys_.reset();
  tasks_.reset();
}

std::unique_ptr<Facade::TaskDataObjectConverter> TaskSettingsSynchronizer::CreateConverter(
    std::int32_t type, const std::wstring& task_id) const {
  namespace S = Settings;
  const auto& log = logger();
  switch (type) {
    case 0x1001:
      return NewTaskConverter<0x1001, S::RemoveFileSettings>(log, tasks_, task_id);
    case 0x1002:
      return NewTaskConverter<0x1002, S::QuarantineAddSettings>(log, tasks_, task_id);
    case 0x1003:
      return NewTaskConverter<0x1003, S::QuarantineRestoreSettings>(log, tasks_, task_id);
    case 0x1004:
      return NewTaskConverter<0x1004, S::ExecuteCommandSettings>(log, tasks_, task_id);
    case 0x1005:
      return NewTaskConverter<0x1005, S::TerminateProcessSettings>(log, tasks_, task_id);
    case 0x1006:
      return NewTaskConverter<0x1006, S::IocScannerSettings>(log, tasks_, task_id);
    case 0x1007:
      return NewTaskConverter<0x1007, S::YaraScannerSettings>(log, tasks_, task_id);
    case 0x1009:
      return NewTaskConverter<0x1009, S::UpdateBasesSettings>(log, tasks_, task_id);
    case 0x100C:
      return NewTaskConverter<0x100C, S::GetFileSettings>(log, tasks_, task_id);
    default:
      return nullptr;
  }
}

void TaskSettingsSynchronizer::GetTasksList(wchar_t*** tasks, std::size_t* count) {
  if (tasks == nullptr) RaiseTaskSync(SdkError::kNullArgument, "pTasks", __LINE__);
  if (count == nullptr) RaiseTaskSync(SdkError::kNullArgument, "pCount", __LINE__);
  try {
    Log(LogLevel::kDebug) << "Try to get tasks list.";
    const auto visible = GetVisibleTasksInfo(tasks_);
    wchar_t** ids = QVSTD_AllocArrayWSTR(visible.size());
    for (std::size_t i = 0; i < visible.size(); ++i) {
      ids[i] = QVSTD_AllocWSTR(visible[i].PersistentInfo.PersistentTaskId.c_str());
    }
    wchar_t** previous = std::exchange(*tasks, ids);
    const std::size_t previous_count = std::exchange(*count, visible.size());
    if (previous != nullptr) QVSTD_FreeArrayWSTR(previous, previous_count);
    Log(LogLevel::kDebug) << "Task settings synchronizer provide task list, task count = "
                          << visible.size();
  } catch (const std::exception& error) {
    Log(LogLevel::kError) << "Cannot get task list: " << error.what();
    RaiseTaskSync(SdkError::kGeneralFailure, "Cannot get task list", __LINE__);
  } catch (...) {
    RaiseUnexpected("Common error occured", kTaskSyncSource, __LINE__);
  }
}

void TaskSettingsSynchronizer::GetTask(const wchar_t* szwTaskId, wchar_t** task_type,
                                       QVSCH::Task** schedule_task, QVPAR::Params** task_params,
                                       QVPAR::Params** task_info) {
  CheckTaskId(szwTaskId, __LINE__);
  const std::wstring id(szwTaskId);
  try {
    Log(LogLevel::kDebug) << "Try to get Task information " << id;
    Settings::TaskInfo info;
    if (!ReadTaskInfo(tasks_, id, info)) {
      Log(LogLevel::kError) << "Cannot find task with id: " << id;
      RaiseTaskSync(SdkError::kItemNotFound, nullptr, __LINE__);
    }
    const std::int32_t type = info.PersistentInfo.Type;
    const auto converter = CreateConverter(type, id);
    if (!converter) {
      Log(LogLevel::kError) << "Cant get translator " << id << " type " << type;
      RaiseTaskSync(SdkError::kBadList, nullptr, __LINE__);
    }
    Facade::ParamsPtr params;
    Facade::ParamsPtr information;
    converter->GetFromProduct(params.out(), information.out());
    MakeTaskInfoParams(information.out(), info.PersistentInfo);
    // The schedule joins the container the settings converter made.
    QVPAR::Params* with_schedule = params.get();
    Facade::TaskScheduleObjectConverter(logger(), tasks_, id)
        .GetFromProduct(&with_schedule, nullptr);
    if (with_schedule != params.get()) params = Facade::ParamsPtr(with_schedule);

    // The product's schedule travels in "Schedule"; the agent's own
    // schedule object stays empty.
    QVSTD::AutoPtr<QVSCH::Schedule> schedule;
    QVSCH_CreateEmptySchedule(schedule.out());
    QVSTD::AutoPtr<QVSCH::Task> scheduled;
    QVSCH_CreateTask(scheduled.out());
    scheduled->SetSchedule(schedule.get());

    const std::wstring type_name = Facade::GetTaskTypeName(type);
    if (auto record = Log(LogLevel::kDebug); record.active()) {
      record << "OUT taskParams - " << type_name << " - " << ParamsToString(params.get())
             << ParamsToString(information.get());
    }
    HandOut(params, task_params);
    HandOut(information, task_info);
    HandOut(scheduled, schedule_task);
    if (task_type != nullptr) *task_type = QVSTD_AllocWSTR(type_name.c_str());
  } catch (const std::exception& error) {
    Log(LogLevel::kError) << "Cannot get task info: " << error.what();
    RaiseTaskSync(SdkError::kGeneralFailure, "Cannot get task info", __LINE__);
  } catch (...) {
    RaiseUnexpected("Common error occured", kTaskSyncSource, __LINE__);
  }
}

void TaskSettingsSynchronizer::PutTask(const wchar_t* szwTaskId, const wchar_t* task_type,
                                       QVSCH::Task*, QVPAR::Params* task_params,
                                       QVPAR::Params* task_info, QVPAR::Params** unsupported_params,
                                       QVPAR::Params** unsupported_info) {
  CheckTaskId(szwTaskId, __LINE__);
  const std::wstring id(szwTaskId);
  const std::wstring type_name = task_type != nullptr ? task_type : L"";
  try {
    Log(LogLevel::kDebug) << "Try to put task information " << id << " taskType " << type_name;
    if (auto record = Log(LogLevel::kDebug); record.active()) {
      record << "IN TaskSettings " << ParamsToString(task_params);
    }
    const std::int32_t type = Facade::GetTaskTypeByName(task_type);
    const int category = GetTaskCategory(task_info);

    const auto converter = CreateConverter(type, id);
    if (!converter) {
      Log(LogLevel::kError) << "Cant get translator " << type;
      RaiseTaskSync(SdkError::kItemNotFound, nullptr, __LINE__);
    }
    Settings::TaskInfo existing;
    const bool created = !ReadTaskInfo(tasks_, id, existing);
    if (created) {
      const std::wstring name = GetDisplayName(task_info);
      Log(LogLevel::kDebug) << "Try to create new task: id: " << id << "name: " << name
                            << " type: " << type << " category: " << category;
      if (!CreateTask(tasks_, id, type, category, name)) {
        Log(LogLevel::kError) << "Cannot create new task in product: id: " << id << " taskType "
                              << type_name;
        RaiseTaskSync(SdkError::kItemNotFound, nullptr, __LINE__);
      }
    } else if (existing.PersistentInfo.Type != type) {
      // The stored task keeps its type: settings of another type would be
      // read by the product as the stored type's.
      Log(LogLevel::kError) << "Task " << id << " has type " << existing.PersistentInfo.Type
                            << ", not " << type;
      RaiseTaskSync(SdkError::kItemNotFound, nullptr, __LINE__);
    }

    CopyUnsupportedFields(task_params, task_info, unsupported_params, unsupported_info, category);
    try {
      converter->PutToProduct(task_params, task_info, unsupported_params, unsupported_info);
    } catch (QVERR::Error*) {
      // A task made for this put does not outlive its refused settings.
      if (created) {
        try {
          tasks_->RemovePersistentTask(id);
        } catch (const std::exception& error) {
          Log(LogLevel::kError) << "Can't delete task " << id << ": " << error.what();
        }
      }
      throw;
    }
    Facade::TaskScheduleObjectConverter(logger(), tasks_, id)
        .PutToProduct(task_params, task_info, unsupported_params, unsupported_info);
    Facade::TaskRunasInfoObjectConverter(logger(), keys_, tasks_, id)
        .PutToProduct(task_params, task_info, unsupported_params, unsupported_info);
    // The name and description are the agent's to change; a refusal is not
    // worth failing the whole put for.
    StoreTaskNameAndDescription(tasks_, id, task_info);
    if (auto record = Log(LogLevel::kDebug); record.active()) {
      record << "OUT taskParams - " << ParamsToString(task_params);
    }
  } catch (const std::exception& error) {
    Log(LogLevel::kError) << "Cannot put task info: " << error.what();
    RaiseTaskSync(SdkError::kGeneralFailure, "Cannot put task info", __LINE__);
  } catch (...) {
    RaiseUnexpected("Common error occured", kTaskSyncSource, __LINE__);
  }
}

bool TaskSettingsSynchronizer::DeleteTask(const wchar_t* szwTaskId) {
  CheckTaskId(szwTaskId, __LINE__);
  const std::wstring id(szwTaskId);
  try {
    Log(LogLevel::kDebug) << "Task settings synchronizer delete task:" << id;
    // The server deletes only tasks it may see, and never the product's own.
    Settings::TaskInfo info;
    if (!ReadTaskInfo(tasks_, id, info) || info.PersistentInfo.Category == kHiddenTaskCategory) {
      Log(LogLevel::kError) << "Cannot find task with id: " << id;
      return false;
    }
    if (info.PersistentInfo.Category == kProductTaskCategory) {
      Log(LogLevel::kError) << "Task " << id << " cannot be deleted";
      return false;
    }
    const std::int16_t code = tasks_->RemovePersistentTask(id);
    if (code != 0) {
      Log(LogLevel::kError) << "Can't delete task " << id
                            << " from bl. Error code: " << AsSigned16(code);
      return false;
    }
    Log(LogLevel::kInfo) << "Task: " << id << " removed";
    return true;
  } catch (const std::exception& error) {
    Log(LogLevel::kError) << "Common error occured: " << error.what();
    return false;
  } catch (...) {
    RaiseUnexpected("Common error occured", kTaskSyncSource, __LINE__);
  }
}

wchar_t* TaskSettingsSynchronizer::GenerateTaskId() {
  // No id rather than the zero UUID (every new task would share it) or the
  // empty text (which names no task).
  UUID uuid{};
  namespace rpc = platform::rpc;
  if (const rpc::RPC_STATUS status = rpc::UuidCreate(&uuid); status != rpc::RPC_S_OK) {
    Log(LogLevel::kError) << "Cannot create task id: UuidCreate failed: " << status;
    RaiseTaskSync(SdkError::kBadList, nullptr, __LINE__);
  }
  std::wstring text;
  const rpc::RPC_STATUS status = rpc::UuidToStringW(&uuid, &text);
  if (status != rpc::RPC_S_OK || text.empty()) {
    Log(LogLevel::kError) << "Cannot create task id: UuidToString failed: " << status;
    RaiseTaskSync(SdkError::kBadList, nullptr, __LINE__);
  }
  wchar_t* id = QVSTD_AllocWSTR(text.c_str());
  platform::rpc::RpcStringFreeW(&text);
  return id;
}

wchar_t* TaskSettingsSynchronizer::GenerateTaskId(const wchar_t*) {
  return GenerateTaskId();
}

}  // namespace VELTA::CVN
