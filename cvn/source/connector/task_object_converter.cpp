#include "connector/task_object_converter.h"

#include <array>

namespace VELTA::CVN::Facade {

namespace {

struct TaskTypeName {
  std::int32_t code;
  const wchar_t* name;
};

const std::array<TaskTypeName, 9>& TaskTypeNameTable() {
  static const std::array<TaskTypeName, 9> table = {{
      {0x1006, L"ioc-scan"},
      {0x1001, L"remove-file"},
      {0x1002, L"quarantine-file"},
      {0x1003, L"restore-file"},
      {0x1004, L"execute-command"},
      {0x1005, L"terminate-process"},
      {0x1009, L"update"},
      {0x1007, L"yara-scan"},
      {0x100C, L"get-file"},
  }};
  return table;
}

}  // namespace

std::wstring GetTaskTypeName(std::int32_t code) {
  for (const TaskTypeName& entry : TaskTypeNameTable()) {
    if (entry.code == code) return entry.name;
  }
  return {};
}

std::int32_t GetTaskTypeByName(const wchar_t* name) {
  if (name == nullptr) return 0;
  for (const TaskTypeName& entry : TaskTypeNameTable()) {
    if (std::wstring_view(entry.name) == name) return entry.code;
  }
  return 0;
}

}  // namespace VELTA::CVN::Facade
