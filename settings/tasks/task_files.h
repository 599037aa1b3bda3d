// The XML files of the task store: one file per task's settings and one per
// stored result, each with a root element named after the task type that
// carries the settings namespace (xmlns).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "settings/tasks/task_result_holder.h"
#include "settings/tasks/task_settings_holder.h"

namespace VELTA::BL::detail {

// Writes the holder's record under a root element named root_name.
void SaveTaskSettings(const Settings::TaskSettingsHolderBase& holder, const std::wstring& path,
                      const std::wstring& root_name);
// The root name is the type name of the holder ("RemoveFile", ...).
void SaveTaskSettings(const Settings::TaskSettingsHolderBase& holder, const std::wstring& path);

// Reads a settings file into a new default holder of the type. A root element
// whose name differs (regardless of case) raises std::runtime_error "invalid
// task root name: <name>, expected: <expected>".
std::shared_ptr<Settings::TaskSettingsHolderBase> LoadTaskSettings(
    const std::wstring& path, std::uint32_t type, const std::wstring& expected_root_name);
std::shared_ptr<Settings::TaskSettingsHolderBase> LoadTaskSettings(const std::wstring& path,
                                                                   std::uint32_t type);

// Writes a result under a root element named after the holder's task type.
void SaveTaskResultToTemporaryFileFast(const Settings::TaskResultHolderBase& holder,
                                       const std::wstring& path);

// Loads a result file without knowing its type beforehand: the decimal text
// of its "TaskType" element chooses the holder, and the root element must
// carry that type's name (compared without regard to case).
std::shared_ptr<Settings::TaskResultHolderBase> LoadTaskResult(const std::wstring& path);

// The result of a task of the given type. Forensic results (GetForensic) are
// read straight into the type's holder, whatever the root element is called;
// every other type goes through LoadTaskResult.
std::shared_ptr<Settings::TaskResultHolderBase> LoadTaskResultFast(const std::wstring& path,
                                                                   std::uint32_t type);

}  // namespace VELTA::BL::detail
