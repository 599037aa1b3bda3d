#include "connector/task_info_helpers.h"

#include <exception>

#include "connector/section_bridges.h"
#include "connector/task_record_conversion.h"

namespace VELTA::CVN {

namespace {

const std::wstring& DescriptionName() {
  static const std::wstring name = std::wstring(L"VELTA") + L"_Task_Description";
  return name;
}

// The text of a value, empty when missing or of another type.
std::wstring TextOf(const QVPAR::Params* params, const wchar_t* name) {
  if (params == nullptr || !params->HasValue(name)) return {};
  return Facade::GetParamValue<std::wstring>(
      Facade::ParamsPtr::Share(const_cast<QVPAR::Params*>(params)), name);
}

}  // namespace

std::vector<Settings::TaskInfo> GetVisibleTasksInfo(
    const std::shared_ptr<Facade::TasksManager>& tasks) {
  Facade::Blob blob;
  if (tasks->GetAllTasksInfo(0, 0, blob) != 0 || blob.empty()) return {};
  const auto list = Facade::ReadFromBlob<Settings::TaskInfoList>(blob);
  std::vector<Settings::TaskInfo> visible;
  for (const auto& item : list.Items) {
    if (item && item->PersistentInfo.Category != kHiddenTaskCategory) visible.push_back(*item);
  }
  return visible;
}

std::vector<Settings::TaskRuntimeInfo> GetVisibleTasksRuntimeInfo(
    const std::shared_ptr<Facade::TasksManager>& tasks) {
  Facade::Blob blob;
  if (tasks->GetAllTasksRuntimeInfo(blob) != 0 || blob.empty()) return {};
  const auto list = Facade::ReadFromBlob<Settings::TaskRuntimeInfoList>(blob);
  std::vector<Settings::TaskRuntimeInfo> visible;
  for (const auto& item : list.Items) {
    if (item && !IsHiddenTask(tasks, item->PersistentTaskId)) visible.push_back(*item);
  }
  return visible;
}

bool ReadTaskInfo(const std::shared_ptr<Facade::TasksManager>& tasks, const std::wstring& ptid,
                  Settings::TaskInfo& out) {
  Facade::Blob blob;
  if (tasks->GetTaskInfoByPersistentId(ptid, blob) != 0 || blob.empty()) return false;
  try {
    const auto container =
        cctool::Serialization::StlDTree::CreateContainer(blob.data(), blob.size());
    Settings::TaskInfo info;
    Settings::Deserialize(info, *container);
    out = std::move(info);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool IsHiddenTask(const std::shared_ptr<Facade::TasksManager>& tasks, const std::wstring& ptid) {
  Settings::TaskInfo info;
  return ReadTaskInfo(tasks, ptid, info) && info.PersistentInfo.Category == kHiddenTaskCategory;
}

int GetTaskCategory(const QVPAR::Params* task_info) {
  return task_info != nullptr && task_info->HasValue(L"PRTS_TASK_GROUPID") ? kGroupTaskCategory
                                                                           : kServerTaskCategory;
}

bool CreateTask(const std::shared_ptr<Facade::TasksManager>& tasks, const std::wstring& ptid,
                std::int32_t type, std::int32_t category, const std::wstring& name) {
  return tasks->CreatePersistentTaskEx(ptid, type, category, name, L"") == 0;
}

void CopyUnsupportedFields(const QVPAR::Params* task_params, const QVPAR::Params* task_info,
                           QVPAR::Params** unsupported_params, QVPAR::Params** unsupported_info,
                           int category) {
  if (task_info != nullptr && unsupported_info != nullptr) task_info->Clone(unsupported_info);
  if (task_params != nullptr && unsupported_params != nullptr) {
    task_params->Clone(unsupported_params);
  }
  if (unsupported_params != nullptr && *unsupported_params != nullptr) {
    (*unsupported_params)->DeleteValue(L"System task flag", false);
  }
  if (unsupported_info != nullptr && *unsupported_info != nullptr) {
    (*unsupported_info)->DeleteValue(L"DisplayName", false);
    (*unsupported_info)->DeleteValue(DescriptionName().c_str(), false);
    if (category != kGroupTaskCategory) {
      (*unsupported_info)->DeleteValue(L"PRTS_TASK_CREATION_DATE", false);
    }
  }
}

bool StoreTaskNameAndDescription(const std::shared_ptr<Facade::TasksManager>& tasks,
                                 const std::wstring& ptid, const QVPAR::Params* task_info) {
  try {
    const std::wstring name = TextOf(task_info, L"DisplayName");
    const std::wstring description = TextOf(task_info, DescriptionName().c_str());
    return tasks->SetPersistentTaskInfo(ptid, name, description) == 0;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace VELTA::CVN
