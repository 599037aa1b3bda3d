// Reading and writing the main service's task information for the task
// synchronisers. Control-interface failures never raise here: they give the
// empty list, false or an untouched record. The SDK's own errors while
// copying or removing parameters pass to the caller.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "connector/facade.h"
#include "settings/tasks/task_info.h"

namespace VELTA::CVN {

inline constexpr std::int32_t kHiddenTaskCategory = 4;
inline constexpr std::int32_t kGroupTaskCategory = 3;
inline constexpr std::int32_t kServerTaskCategory = 2;

// Every persistent task the network agent may see, in the product's order.
std::vector<Settings::TaskInfo> GetVisibleTasksInfo(
    const std::shared_ptr<Facade::TasksManager>& tasks);
// The runtime records of those tasks; a record whose task cannot be read stays.
std::vector<Settings::TaskRuntimeInfo> GetVisibleTasksRuntimeInfo(
    const std::shared_ptr<Facade::TasksManager>& tasks);
bool ReadTaskInfo(const std::shared_ptr<Facade::TasksManager>& tasks, const std::wstring& ptid,
                  Settings::TaskInfo& out);
bool IsHiddenTask(const std::shared_ptr<Facade::TasksManager>& tasks, const std::wstring& ptid);
// 3 when the task information marks a group task, else 2.
int GetTaskCategory(const QVPAR::Params* task_info);
// With empty settings; the name is the one the task is created under.
bool CreateTask(const std::shared_ptr<Facade::TasksManager>& tasks, const std::wstring& ptid,
                std::int32_t type, std::int32_t category, const std::wstring& name = {});
// The outputs become copies of the inputs without what the synchroniser
// itself handles.
void CopyUnsupportedFields(const QVPAR::Params* task_params, const QVPAR::Params* task_info,
                           QVPAR::Params** unsupported_params, QVPAR::Params** unsupported_info,
                           int category);
bool StoreTaskNameAndDescription(const std::shared_ptr<Facade::TasksManager>& tasks,
                                 const std::wstring& ptid, const QVPAR::Params* task_info);

}  // namespace VELTA::CVN
