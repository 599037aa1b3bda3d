// The stored records of response tasks: one folder per persistent task under
// the tasks folder (description, run-as data, schedule, history, settings,
// last result and a "Results" folder), one per temporary task under the
// temporary tasks folder, and the built-in bases update task that stands in
// for a group update task until an administrator creates one.
//
// Task ids come from callers (RPC, the command line): every folder is named
// from an id only after the id has been accepted as a GUID, and always in the
// same lower-case 36-character form, so that no id can reach outside the tasks
// folder and two spellings of one id never name two folders.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "settings/tasks/task_info.h"
#include "settings/tasks/task_result_holder.h"
#include "settings/tasks/task_settings_holder.h"

namespace VELTA::BL {

class SettingsManagerAgent;

inline constexpr const wchar_t* kAutoUpdateTaskId = L"00000000-0000-0000-0000-000000000001";
inline constexpr const wchar_t* kAutoUpdateTaskName = L"Update Bases and Modules";
inline constexpr std::uint32_t kTaskTypeUpdateBases = 0x1009;
inline constexpr std::uint32_t kTaskTypeUpdateModules = 0x100A;
inline constexpr std::uint32_t kTaskCategorySystemLocal = 1;
inline constexpr std::uint32_t kTaskCategoryGroup = 3;

// "Unknown", "SystemLocal", "UserLocal", "Group", "GroupLocal" or
// "Invalid Task Category".
const char* TaskCategoryName(std::uint32_t category);

using TaskScheduleList =
    std::vector<std::pair<Settings::TaskPersistentInfo, std::shared_ptr<Settings::TaskSchedule>>>;

namespace detail {

// The folder name of a task id ("xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx");
// std::invalid_argument "invalid task id" for anything that is not a GUID.
std::wstring TaskIdFolderName(const std::wstring& task_id);
// "Tasks\<id>\" and "Temp\Tasks\<id>\" below the product data folder.
std::wstring PersistentTaskFolder(const std::wstring& task_id);
std::wstring TemporaryTaskFolder(const std::wstring& task_id);

// Whether the task's folder exists as a folder.
bool TaskFolderExists(const std::wstring& task_id);

// Settings.xml of the task: read with the root checked against the type; a
// missing file is stored with the type's defaults, which are returned.
std::shared_ptr<Settings::TaskSettingsHolderBase> LoadStoredTaskSettings(
    const std::wstring& task_id, std::uint32_t type);
// Writes Settings.xml through a unique temporary file and a replace.
void SaveStoredTaskSettings(const std::wstring& task_id,
                            const Settings::TaskSettingsHolderBase& holder);

}  // namespace detail

// The task operations of the settings manager. Takes no lock of its own: the
// unique temporary names and the final replace keep each record file whole.
class TaskStore {
 public:
  // The agent outlives the store. update_mode: never create the built-in task.
  TaskStore(SettingsManagerAgent& agent, bool update_mode);

  // A new lower-case task id whose records are created; returns the id.
  std::wstring CreatePersistentTask(std::uint32_t type, std::uint32_t category,
                                    const std::wstring& name);
  void CreateNewTask(const std::wstring& task_id, std::uint32_t type, std::uint32_t category,
                     const std::wstring& name);
  void CreateTemporaryTask(const std::wstring& task_id, std::uint32_t type, std::uint32_t category,
                           const std::wstring& name);

  void CreateAutoUpdateTask();
  void RemoveAutoUpdateTask();
  // End of the manager's initialisation: the built-in task exists exactly
  // when there is no group UpdateBases task.
  void InitAutoUpdateTask();

  bool LoadAllSchedules(TaskScheduleList& schedules);
  // 0 as a filter matches every value.
  std::vector<Settings::TaskPersistentInfo> GetTasksInfo(std::uint32_t type_filter,
                                                         std::uint32_t category_filter);

  Settings::TaskPersistentInfo LoadPersistentTaskInfo(const std::wstring& task_id);
  Settings::TaskHistoricalInfo LoadPersistentTaskHistoricalInfo(const std::wstring& task_id);
  Settings::TaskSchedule LoadPersistentTaskSchedule(const std::wstring& task_id);
  Settings::TaskRunAsInfo LoadPersistentTaskRunAsInfo(const std::wstring& task_id);
  Settings::TaskHistoricalInfo LoadTemporaryTaskHistoricalInfo(const std::wstring& task_id);
  Settings::TaskPersistentInfo LoadTemporaryTaskInfo(const std::wstring& task_id);
  std::shared_ptr<Settings::TaskSettingsHolderBase> LoadPersistentTaskSettings(
      const std::wstring& task_id);
  std::shared_ptr<Settings::TaskResultHolderBase> LoadPersistentTaskResult(
      const std::wstring& task_id);
  std::shared_ptr<Settings::TaskResultHolderBase> LoadTemporaryTaskResult(
      const std::wstring& task_id);

  void SavePersistentTaskResult(const std::wstring& task_id,
                                const Settings::TaskResultHolderBase& result);
  void SaveTemporaryTaskResult(const std::wstring& task_id,
                               const Settings::TaskResultHolderBase& result);
  void SavePersistentTaskHistoricalInfo(const std::wstring& task_id,
                                        const Settings::TaskHistoricalInfo& info);
  void SaveTemporaryTaskHistoricalInfo(const std::wstring& task_id,
                                       const Settings::TaskHistoricalInfo& info);
  void SavePersistentTaskRunAsInfo(const std::wstring& task_id,
                                   const Settings::TaskRunAsInfo& info);
  void SetTaskSchedule(const std::wstring& task_id, const Settings::TaskSchedule& schedule);
  void SetTaskSettings(const std::wstring& task_id, const Settings::TaskSettingsHolderBase& holder);
  void RenamePersistentTask(const std::wstring& task_id, const std::wstring& name);

  // Each removal runs in one file-system transaction: on any failure nothing
  // is removed. Throws error::win32exception.
  void RemoveTask(const std::wstring& task_id);
  void RemovePersistentTaskResults(const std::wstring& task_id);
  void RemoveTemporaryTaskResults(const std::wstring& task_id);

 private:
  void CreateTask(const std::wstring& task_id, std::uint32_t type, std::uint32_t category,
                  const std::wstring& name, const Settings::TaskSettingsHolderBase& settings);
  void AnnounceSchedule(const std::wstring& task_id);
  std::vector<std::wstring> ListPersistentTaskIds();

  SettingsManagerAgent& agent_;
  bool update_mode_;
};

}  // namespace VELTA::BL
