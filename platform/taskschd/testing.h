// Test control of the Task Scheduler substitute: failing calls and task files.
#pragma once

#include <string_view>

#include "platform/base/win_types.h"

namespace platform::taskschd::testing {

// Makes `method` ("CoCreateInstance", "ITaskService::Connect",
// "ITaskFolder::GetTasks", "IRegisteredTaskCollection::get_Item",
// "IExecAction::QueryInterface", ...) answer `result`: the next `times` calls,
// or every call until cleared when `times` is 0.
void FailMethod(std::string_view method, HRESULT result, unsigned times = 0);
void ClearFailures();

// Writes a task file at a task path ("\Folder\Name") of the store, making the
// folders it needs.
void WriteTaskFile(std::wstring_view task_path, std::string_view bytes);

}  // namespace platform::taskschd::testing
