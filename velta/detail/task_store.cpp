/*
 * Keeps scheduled tasks on disk, one folder per task with an XML file for each record, named after
 * the task's GUID. Every path starts from a task id that is checked and rewritten as a plain GUID,
 * and every save writes a temporary file beside its target and then moves it into place. The
 * stored task record comes first in most work, as its type decides how settings and results are
 * parsed. Removals run inside a file-system transaction. Changes to schedules and settings are
 * posted to the agent's work queue only once the files are in place. A built-in update task is
 * created or removed depending on whether group update tasks exist.
 */
#include "velta/detail/task_store.h"

#include <stdexcept>

#include "platform/base/error.h"
#include "platform/base/guid.h"
#include "platform/base/handle.h"
#include "platform/base/text.h"
#include "platform/base/time.h"
#include "platform/fs/attributes.h"
#include "platform/fs/directory.h"
#include "platform/fs/file.h"
#include "platform/fs/find.h"
#include "platform/fs/operations.h"
#include "platform/fs/transaction.h"
#include "settings/task_store/task_secret_dpapi.h"
#include "settings/tasks/task_files.h"
#include "tool/system/error.h"
#include "tool/system/files.h"
#include "tool/system/work_queue.h"
#include "velta/detail/settings_log.h"
#include "velta/detail/settings_manager_agent.h"
#include "velta/detail/settings_signals.h"
#include "velta/detail/storage_api.h"

namespace VELTA::BL {

namespace {

constexpr const char* kManagerSource = "velta\\settingsmanager";
// Shape of a plain GUID, 8-4-4-4-12 characters, 36 with the hyphens. The question marks are
// escaped because two of them followed by a hyphen form a trigraph, which a compiler that honours
// trigraphs would turn into a tilde.
constexpr const wchar_t* kTaskFolderPattern =
    L"\?\?\?\?\?\?\?\?-\?\?\?\?-\?\?\?\?-\?\?\?\?-\?\?\?\?\?\?\?\?\?\?\?\?";

std::int64_t NowUnixSeconds() {
  return platform::FileTimeToUnixSeconds(platform::CurrentClock()->NowFileTime());
}

// The file name comes from the record's class name, so TaskSchedule is kept in TaskSchedule.xml.
// Renaming a record class therefore changes the file that is looked for, and a folder holds at
// most one record of each type. Settings and results use fixed names instead, since their concrete
// class depends on the task type.
template <class T>
std::wstring RecordPath(const std::wstring& folder) {
  return folder + detail::TypeName<T>() + L".xml";
}

// Unique temporary file in the same folder, then one replace onto the record.
template <class T>
void WriteRecord(const std::wstring& folder, const T& record) {
  // The UUID keeps two writers of the same record from sharing a temporary file, and staying in
  // the target's folder keeps the later move on one volume.
  const std::wstring temporary =
      folder + detail::TypeName<T>() + L"_" + detail::NewUuidString() + L".xml";
  // If this throws, the replace is never reached and the existing record stays as it was.
  detail::SaveSerializedObjectToTemporaryFile(record, temporary);
  detail::TryReplaceFile(RecordPath<T>(folder), temporary);
}

// A missing file or a root element of another name throws here; no defaults are written, unlike
// LoadStoredTaskSettings. GetTasksInfo and LoadAllSchedules rely on that to recognise orphaned
// folders.
template <class T>
T ReadRecord(const std::wstring& folder) {
  return detail::LoadSerializedObjectFromFile<T>(RecordPath<T>(folder));
}

// Takes the holder's base class, so one function serves every task type. Only the save is wrapped
// for logging: the log line adds the task type, which the exception may lack, and the exception
// goes on to the caller. A failed move is not logged here.
void WriteResult(const std::wstring& folder, const Settings::TaskResultHolderBase& result) {
  const std::wstring temporary = folder + L"TaskResult_" + detail::NewUuidString() + L".xml";
  try {
    detail::SaveTaskResultToTemporaryFileFast(result, temporary);
  } catch (const std::exception&) {
    VELTA_BL_LOG(200) << "VELTA::BL::detail::SaveTaskResultToTemporaryFileFast"
                      << " failed: taskType = " << TaskTypeName(result.GetTaskType());
    throw;
  }
  detail::TryReplaceFile(folder + L"TaskResult.xml", temporary);
}

// The type must come from the task's own record, because it tells the loader which result class to
// expect.
std::shared_ptr<Settings::TaskResultHolderBase> ReadResult(const std::wstring& folder,
                                                           std::uint32_t type) {
  std::shared_ptr<Settings::TaskResultHolderBase> result;
  try {
    result = detail::LoadTaskResultFast(folder + L"TaskResult.xml", type);
  } catch (const std::exception&) {
    VELTA_BL_LOG(200) << "VELTA::BL::detail::LoadTaskResultFast"
                      << " failed: result taskType = " << TaskTypeName(type);
    throw;
  }
  // A holder that loads but reports another type is refused, so that no caller goes on with a
  // result belonging to a different kind of task.
  if (result->GetTaskType() != type)
    throw std::runtime_error(std::string("Invalid task root name: ") +
                             TaskTypeName(result->GetTaskType()) +
                             ", expected: " + TaskTypeName(type));
  return result;
}

void MakeFolder(const std::wstring& folder) {
  if (const DWORD code = platform::fs::CreateDirectories(folder); code != ERROR_SUCCESS)
    throw error::win32exception(code, kManagerSource, __LINE__, "unable to create task folder");
}

// Owns a file-system transaction; one that is not committed is rolled back.
class Transaction {
 public:
  // A throw from here skips the destructor, so nothing is rolled back or closed for a handle that
  // was never obtained. Both null and INVALID_HANDLE_VALUE count as failure.
  explicit Transaction(int line) : handle_(platform::fs::CreateTransaction()) {
    if (handle_ == nullptr || handle_ == INVALID_HANDLE_VALUE)
      throw error::win32exception(platform::GetLastError(), kManagerSource, line,
                                  "unable to create transaction");
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  // Leaving the scope through an exception undoes the work done under this handle. The rollback
  // has to come before the close, while the handle is still valid.
  ~Transaction() {
    if (!committed_) platform::fs::RollbackTransaction(handle_);
    platform::CloseHandle(handle_);
  }
  HANDLE get() const { return handle_; }
  void Commit(int line) {
    if (const DWORD code = platform::fs::CommitTransaction(handle_); code != ERROR_SUCCESS)
      throw error::win32exception(code, kManagerSource, line, "unable to commit transaction");
    // Set only after success, so a failed commit still ends in a rollback when the object is
    // destroyed.
    committed_ = true;
  }

 private:
  HANDLE handle_;
  bool committed_ = false;
};

// ERROR_PATH_NOT_FOUND is deliberately not covered; the directory removals that accept it test for
// it themselves.
bool IsMissing(DWORD code) {
  return code == ERROR_NOT_FOUND || code == ERROR_FILE_NOT_FOUND;
}

}  // namespace

// Meant for log text: an unknown number yields a fixed string instead of an error, so logging a
// bad category cannot stop the operation being logged.
const char* TaskCategoryName(std::uint32_t category) {
  switch (category) {
    case 0:
      return "Unknown";
    case 1:
      return "SystemLocal";
    case 2:
      return "UserLocal";
    case 3:
      return "Group";
    case 4:
      return "GroupLocal";
    default:
      return "Invalid Task Category";
  }
}

namespace detail {

// The result is formatted from the parsed GUID and never copied from the caller's text, so
// separators or dots in an id cannot reach a path. Accepted spellings that differ only in letter
// case lead to the same folder. Throws std::invalid_argument for anything else, and so do all
// functions that build a task folder path.
std::wstring TaskIdFolderName(const std::wstring& task_id) {
  // TaskFolderName is the single gate for ids that become paths.
  const auto checked = TaskFolderName(task_id);
  if (!checked) throw std::invalid_argument("invalid task id");
  const auto guid = platform::ParseGuid(*checked);
  if (!guid) throw std::invalid_argument("invalid task id");
  return platform::FormatGuid(*guid, platform::GuidFormat::kPlainLower);
}

// Ends with a backslash, so callers append file names directly. Builds the path only; nothing is
// created or looked up.
std::wstring PersistentTaskFolder(const std::wstring& task_id) {
  return GetTasksFolder() + TaskIdFolderName(task_id) + L"\\";
}

std::wstring TemporaryTaskFolder(const std::wstring& task_id) {
  return GetTempTasksFolder() + TaskIdFolderName(task_id) + L"\\";
}

// The first test is needed because INVALID_FILE_ATTRIBUTES has every bit set and would pass the
// directory test. A plain file of that name, or a failure to read the attributes, answers false.
bool TaskFolderExists(const std::wstring& task_id) {
  const DWORD attributes = platform::fs::GetFileAttributes(PersistentTaskFolder(task_id));
  return attributes != platform::fs::INVALID_FILE_ATTRIBUTES &&
         (attributes & platform::fs::FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// A load that may write: when Settings.xml is missing, the defaults for the type are saved and
// returned, so the next load finds a file. If that save fails, both functions log it before the
// exception reaches the caller.
std::shared_ptr<Settings::TaskSettingsHolderBase> LoadStoredTaskSettings(
    const std::wstring& task_id, std::uint32_t type) {
  const std::wstring path = PersistentTaskFolder(task_id) + L"Settings.xml";
  try {
    if (!StoredFileExists(path)) {
      auto defaults = detail::CreateDefaultTaskSettingsHolder(type);
      SaveStoredTaskSettings(task_id, *defaults);
      return defaults;
    }
    return LoadTaskSettings(path, type);
  } catch (const std::exception&) {
    VELTA_BL_LOG(200) << "VELTA::BL::detail::LoadTaskSettings"
                      << " failed: type = " << TaskTypeName(type);
    throw;
  }
}

// Does not create the task folder; CreateTask has done so before it calls this. The type in the
// log comes from the holder, not from the stored task record.
void SaveStoredTaskSettings(const std::wstring& task_id,
                            const Settings::TaskSettingsHolderBase& holder) {
  const std::wstring folder = PersistentTaskFolder(task_id);
  const std::wstring temporary = folder + L"Settings_" + NewUuidString() + L".xml";
  try {
    SaveTaskSettings(holder, temporary);
  } catch (const std::exception&) {
    VELTA_BL_LOG(200) << "VELTA::BL::detail::SaveTaskSettingsToTemporaryFile"
                      << " failed: type = " << TaskTypeName(holder.GetTaskType());
    throw;
  }
  TryReplaceFile(folder + L"Settings.xml", temporary);
}

}  // namespace detail

// In update mode CreateAutoUpdateTask does nothing, while removing the built-in task still works.
TaskStore::TaskStore(SettingsManagerAgent& agent, bool update_mode)
    : agent_(agent), update_mode_(update_mode) {}

// The id is returned only after every record has been written; if creation throws, the caller gets
// no id.
std::wstring TaskStore::CreatePersistentTask(std::uint32_t type, std::uint32_t category,
                                             const std::wstring& name) {
  const std::wstring id =
      platform::FormatGuid(platform::NewGuid(), platform::GuidFormat::kPlainLower);
  CreateNewTask(id, type, category, name);
  return id;
}

void TaskStore::CreateNewTask(const std::wstring& task_id, std::uint32_t type,
                              std::uint32_t category, const std::wstring& name) {
  VELTA_BL_LOG(500) << "SettingsManager::CreateNewTask task type:" << TaskTypeName(type)
                    << ", category: " << TaskCategoryName(category) << ", name: " << name
                    << ", ptid:" << task_id;
  const auto holder = detail::CreateDefaultTaskSettingsHolder(type);
  CreateTask(task_id, type, category, name, *holder);
  // A group update task takes the place of the built-in one. Doing this after CreateTask means
  // that a failed creation leaves the built-in task in force.
  if (category == kTaskCategoryGroup &&
      (type == kTaskTypeUpdateBases || type == kTaskTypeUpdateModules))
    RemoveAutoUpdateTask();
  // Posted last, so that whoever handles the signal finds the records already on disk.
  AnnounceSchedule(task_id);
}

// Writes the full set of files for a persistent task: info, run-as, schedule, history, settings
// and result. The folder has to exist before the first write. Posts no signal; CreateNewTask does
// that for tasks it creates.
void TaskStore::CreateTask(const std::wstring& task_id, std::uint32_t type, std::uint32_t category,
                           const std::wstring& name,
                           const Settings::TaskSettingsHolderBase& settings) {
  const std::wstring folder = detail::PersistentTaskFolder(task_id);
  MakeFolder(folder);
  // Type and category are passed as signed numbers here; code that reads the record casts them
  // back to std::uint32_t before comparing.
  WriteRecord(folder, Settings::TaskPersistentInfo(task_id, static_cast<std::int32_t>(type),
                                                   static_cast<std::int32_t>(category), name,
                                                   NowUnixSeconds()));
  WriteRecord(folder, Settings::TaskRunAsInfo{});
  WriteRecord(folder, Settings::TaskSchedule{});
  WriteRecord(folder, Settings::TaskHistoricalInfo(task_id, L"", 0, -1, -1, -1, 0));
  detail::SaveStoredTaskSettings(task_id, settings);
  WriteResult(folder, *detail::CreateDefaultTaskResultHolder(type));
}

// A temporary task starts with its info record alone. LoadTemporaryTaskResult needs that record
// for the type, while history and result files appear only when they are saved.
void TaskStore::CreateTemporaryTask(const std::wstring& task_id, std::uint32_t type,
                                    std::uint32_t category, const std::wstring& name) {
  VELTA_BL_LOG(500) << "SettingsManager::CreateTemporaryTask task type:" << TaskTypeName(type)
                    << ", category: " << TaskCategoryName(category) << ", name: " << name
                    << ", ptid:" << task_id;
  const std::wstring folder = detail::TemporaryTaskFolder(task_id);
  MakeFolder(folder);
  WriteRecord(folder, Settings::TaskPersistentInfo(task_id, static_cast<std::int32_t>(type),
                                                   static_cast<std::int32_t>(category), name,
                                                   NowUnixSeconds()));
}

// Can be called repeatedly: an existing folder for the fixed id ends it at once, leaving that
// task's settings and schedule untouched.
void TaskStore::CreateAutoUpdateTask() {
  if (update_mode_ || detail::TaskFolderExists(kAutoUpdateTaskId)) return;
  const auto settings = detail::CreateDefaultTaskSettingsHolder(kTaskTypeUpdateBases);
  CreateTask(kAutoUpdateTaskId, kTaskTypeUpdateBases, kTaskCategorySystemLocal, kAutoUpdateTaskName,
             *settings);

  const std::int64_t now = NowUnixSeconds();
  Settings::TaskSchedule schedule;
  schedule.Enable = true;
  schedule.Frequency = Settings::TaskScheduleFrequency::Hourly;
  schedule.UnitCount = 1;
  // Rounds down to midnight: for now = 200000 the remainder is 27200, giving 172800, exactly two
  // days. Adding 86400 and taking the remainder again keeps it right for negative times, where %
  // gives a negative result: -1 becomes -86400.
  schedule.ActivateTime = now - ((now % 86400) + 86400) % 86400;  // today 00:00:00 UTC
  schedule.DeactivateTime = now;
  schedule.EnableDeactivate = false;
  schedule.DaysOfWeek = 0;
  schedule.StartTime = 75600;
  schedule.EnableDurationLimit = false;
  schedule.DurationLimit = 30;
  schedule.RunMissedTasks = true;
  schedule.EnableRandomizationPeriod = true;
  schedule.RandomizationPeriod = 600;
  // Replaces the default schedule that CreateTask has just written.
  WriteRecord(detail::PersistentTaskFolder(kAutoUpdateTaskId), schedule);
  VELTA_BL_LOG(500) << "SettingsManager::[AutoUpdate] task was created";
}

// RemoveTask can call CreateAutoUpdateTask, but only for tasks of the group category. The built-in
// task is stored as system-local, so removing it here does not bring it straight back.
void TaskStore::RemoveAutoUpdateTask() {
  if (!detail::TaskFolderExists(kAutoUpdateTaskId)) return;
  RemoveTask(kAutoUpdateTaskId);
  VELTA_BL_LOG(500) << "SettingsManager::[AutoUpdate] task was removed";
}

// Brings the built-in task in line with the stored group tasks. Both branches do nothing when the
// state already fits, so repeated calls are harmless.
void TaskStore::InitAutoUpdateTask() {
  if (!GetTasksInfo(kTaskTypeUpdateBases, kTaskCategoryGroup).empty())
    RemoveAutoUpdateTask();
  else
    CreateAutoUpdateTask();
}

// A missing tasks folder simply means no tasks. Any other listing failure is logged and also gives
// an empty list, so callers cannot tell the two apart.
std::vector<std::wstring> TaskStore::ListPersistentTaskIds() {
  std::vector<platform::fs::DirectoryEntry> entries;
  std::vector<std::wstring> ids;
  const DWORD code = platform::fs::ListDirectory(GetTasksFolder(), &entries);
  if (code != ERROR_SUCCESS) {
    if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) {
      VELTA_BL_LOG(300) << "SettingsManager: unable to list tasks: " << code;
    }
    return ids;
  }
  // This checks length and hyphen positions, not hex digits. A 36-character name containing a "z"
  // can pass, but PersistentTaskFolder then throws, and both callers catch that and skip the
  // entry.
  for (const auto& entry : entries)
    if (entry.is_directory && entry.name.size() == 36 &&
        platform::fs::MatchesWindowsPattern(kTaskFolderPattern, entry.name))
      ids.push_back(entry.name);
  return ids;
}

// A filter of 0 matches everything, so (0, 3) returns group tasks of any type. Every call reads
// the records from disk again, and one unreadable task is logged and left out without hiding the
// others.
std::vector<Settings::TaskPersistentInfo> TaskStore::GetTasksInfo(std::uint32_t type_filter,
                                                                  std::uint32_t category_filter) {
  std::vector<Settings::TaskPersistentInfo> result;
  for (const auto& id : ListPersistentTaskIds()) {
    try {
      auto info = ReadRecord<Settings::TaskPersistentInfo>(detail::PersistentTaskFolder(id));
      if ((type_filter == 0 || static_cast<std::uint32_t>(info.Type) == type_filter) &&
          (category_filter == 0 || static_cast<std::uint32_t>(info.Category) == category_filter))
        result.push_back(std::move(info));
    } catch (const std::exception&) {
      VELTA_BL_LOG(300) << "SettingsManager::GetTasksInfo: orphaned persistent task ptid=" << id;
    }
  }
  return result;
}

// Appends to the list without clearing it. Skipped tasks show only in the log; the return value is
// true regardless.
bool TaskStore::LoadAllSchedules(TaskScheduleList& schedules) {
  for (const auto& id : ListPersistentTaskIds()) {
    Settings::TaskPersistentInfo info;
    std::wstring folder;
    try {
      folder = detail::PersistentTaskFolder(id);
      info = ReadRecord<Settings::TaskPersistentInfo>(folder);
    } catch (const std::exception&) {
      VELTA_BL_LOG(300) << "SettingsManager: unable to load schedule for all task: task info was "
                           "not found or orphaned ptid = "
                        << id;
      continue;
    }
    try {
      // The schedule is read before the list element is built, so a failed read adds nothing and
      // no task appears without its schedule.
      schedules.emplace_back(std::move(info), std::make_shared<Settings::TaskSchedule>(
                                                  ReadRecord<Settings::TaskSchedule>(folder)));
    } catch (const std::exception&) {
      VELTA_BL_LOG(300) << "SettingsManager: unable to load schedule for all task: schedule was "
                           "not found ptid = "
                        << id;
    }
  }
  return true;
}

// This and the loads below go to disk on every call and keep no copy; a missing or damaged record
// reaches the caller as an exception.
Settings::TaskPersistentInfo TaskStore::LoadPersistentTaskInfo(const std::wstring& task_id) {
  return ReadRecord<Settings::TaskPersistentInfo>(detail::PersistentTaskFolder(task_id));
}
Settings::TaskHistoricalInfo TaskStore::LoadPersistentTaskHistoricalInfo(
    const std::wstring& task_id) {
  return ReadRecord<Settings::TaskHistoricalInfo>(detail::PersistentTaskFolder(task_id));
}
Settings::TaskSchedule TaskStore::LoadPersistentTaskSchedule(const std::wstring& task_id) {
  return ReadRecord<Settings::TaskSchedule>(detail::PersistentTaskFolder(task_id));
}
Settings::TaskRunAsInfo TaskStore::LoadPersistentTaskRunAsInfo(const std::wstring& task_id) {
  return ReadRecord<Settings::TaskRunAsInfo>(detail::PersistentTaskFolder(task_id));
}
Settings::TaskHistoricalInfo TaskStore::LoadTemporaryTaskHistoricalInfo(
    const std::wstring& task_id) {
  return ReadRecord<Settings::TaskHistoricalInfo>(detail::TemporaryTaskFolder(task_id));
}
Settings::TaskPersistentInfo TaskStore::LoadTemporaryTaskInfo(const std::wstring& task_id) {
  return ReadRecord<Settings::TaskPersistentInfo>(detail::TemporaryTaskFolder(task_id));
}

// Two reads: the info record supplies the type, then the settings are parsed for it. Without a
// readable info record the settings are not touched, and no defaults are written.
std::shared_ptr<Settings::TaskSettingsHolderBase> TaskStore::LoadPersistentTaskSettings(
    const std::wstring& task_id) {
  const auto info = LoadPersistentTaskInfo(task_id);
  return detail::LoadStoredTaskSettings(task_id, static_cast<std::uint32_t>(info.Type));
}

std::shared_ptr<Settings::TaskResultHolderBase> TaskStore::LoadPersistentTaskResult(
    const std::wstring& task_id) {
  const auto info = LoadPersistentTaskInfo(task_id);
  return ReadResult(detail::PersistentTaskFolder(task_id), static_cast<std::uint32_t>(info.Type));
}

std::shared_ptr<Settings::TaskResultHolderBase> TaskStore::LoadTemporaryTaskResult(
    const std::wstring& task_id) {
  const auto info = LoadTemporaryTaskInfo(task_id);
  return ReadResult(detail::TemporaryTaskFolder(task_id), static_cast<std::uint32_t>(info.Type));
}

// The result's type is not compared with the task's record on saving; a mismatch comes to light
// when the result is loaded.
void TaskStore::SavePersistentTaskResult(const std::wstring& task_id,
                                         const Settings::TaskResultHolderBase& result) {
  WriteResult(detail::PersistentTaskFolder(task_id), result);
}
void TaskStore::SaveTemporaryTaskResult(const std::wstring& task_id,
                                        const Settings::TaskResultHolderBase& result) {
  WriteResult(detail::TemporaryTaskFolder(task_id), result);
}
void TaskStore::SavePersistentTaskHistoricalInfo(const std::wstring& task_id,
                                                 const Settings::TaskHistoricalInfo& info) {
  const std::wstring folder = detail::PersistentTaskFolder(task_id);
  detail::SaveSerializedObject(RecordPath<Settings::TaskHistoricalInfo>(folder), info);
}
void TaskStore::SaveTemporaryTaskHistoricalInfo(const std::wstring& task_id,
                                                const Settings::TaskHistoricalInfo& info) {
  const std::wstring folder = detail::TemporaryTaskFolder(task_id);
  detail::SaveSerializedObject(RecordPath<Settings::TaskHistoricalInfo>(folder), info);
}
void TaskStore::SavePersistentTaskRunAsInfo(const std::wstring& task_id,
                                            const Settings::TaskRunAsInfo& info) {
  const std::wstring folder = detail::PersistentTaskFolder(task_id);
  detail::SaveSerializedObject(RecordPath<Settings::TaskRunAsInfo>(folder), info);
}

// If the write throws, no signal is posted, so listeners are not told of a schedule that was never
// stored.
void TaskStore::SetTaskSchedule(const std::wstring& task_id,
                                const Settings::TaskSchedule& schedule) {
  WriteRecord(detail::PersistentTaskFolder(task_id), schedule);
  AnnounceSchedule(task_id);
}

// The signal carries the task type as well as the id, so a listener can pick out its own tasks
// without opening the info record.
void TaskStore::SetTaskSettings(const std::wstring& task_id,
                                const Settings::TaskSettingsHolderBase& holder) {
  detail::SaveStoredTaskSettings(task_id, holder);
  agent_.GetTaskWorkQueue().Post(signals::MakeFireTask(
      agent_.GetTaskSignalCommutator(), TaskSettingsChangedSignal{holder.GetTaskType(), task_id}));
}

// Reads the whole record, changes the name and writes it back, which preserves the type, category
// and creation time. Posts no signal.
void TaskStore::RenamePersistentTask(const std::wstring& task_id, const std::wstring& name) {
  const std::wstring folder = detail::PersistentTaskFolder(task_id);
  auto info = ReadRecord<Settings::TaskPersistentInfo>(folder);
  info.Name = name;
  detail::SaveSerializedObject(RecordPath<Settings::TaskPersistentInfo>(folder), info);
}

void TaskStore::RemoveTask(const std::wstring& task_id) {
  const std::wstring folder = detail::PersistentTaskFolder(task_id);
  // Has to be read before the folder goes, since type and category decide what happens after the
  // removal.
  const auto info = LoadPersistentTaskInfo(task_id);
  const auto type = static_cast<std::uint32_t>(info.Type);
  bool last_group_update = false;
  if (static_cast<std::uint32_t>(info.Category) == kTaskCategoryGroup &&
      (type == kTaskTypeUpdateBases || type == kTaskTypeUpdateModules)) {
    last_group_update = GetTasksInfo(kTaskTypeUpdateBases, kTaskCategoryGroup).size() == 1;
    VELTA_BL_LOG(500) << "SettingsManager:RemoveTask remove group update task is it last "
                      << last_group_update;
  }
  {
    // Declared before the transaction and therefore destroyed after it, so that a rollback also
    // runs while the impersonation object is alive.
    const auto impersonation = agent_.ImpersonateServiceToken();
    Transaction transaction(498);
    if (const DWORD code = files::remove_directory_tree(folder, transaction.get());
        code != ERROR_SUCCESS)
      throw error::win32exception(code, kManagerSource, 504, "remove directory failed");
    transaction.Commit(509);
  }
  // Runs after the block has ended, so the new task's files are written outside both the
  // transaction and the impersonation scope.
  if (last_group_update) CreateAutoUpdateTask();
  AnnounceSchedule(task_id);
}

// The Results folder and TaskResult.xml go in one transaction, so either both are removed or
// neither is. Parts that do not exist are accepted, so a task without results passes.
void TaskStore::RemovePersistentTaskResults(const std::wstring& task_id) {
  const std::wstring folder = detail::PersistentTaskFolder(task_id);
  const auto impersonation = agent_.ImpersonateServiceToken();
  Transaction transaction(583);
  if (const DWORD code = files::remove_directory_tree(folder + L"Results", transaction.get());
      code != ERROR_SUCCESS && !IsMissing(code) && code != ERROR_PATH_NOT_FOUND)
    throw error::win32exception(code, detail::kStorageSource, 1055,
                                "remove task results directory failed");
  if (!files::delete_file(folder + L"TaskResult.xml", transaction.get())) {
    // Read immediately, before another call can overwrite the thread's last error.
    const DWORD code = platform::GetLastError();
    if (!IsMissing(code))
      throw error::win32exception(code, detail::kStorageSource, 1063, "remove task result failed");
  }
  transaction.Commit(591);
}

// Removes the whole temporary task folder, including its info record, so the task can no longer be
// loaded afterwards. A folder that is already gone counts as success.
void TaskStore::RemoveTemporaryTaskResults(const std::wstring& task_id) {
  const std::wstring folder = detail::TemporaryTaskFolder(task_id);
  const auto impersonation = agent_.ImpersonateServiceToken();
  Transaction transaction(542);
  if (const DWORD code = files::remove_directory_tree(folder, transaction.get());
      code != ERROR_SUCCESS && !IsMissing(code) && code != ERROR_PATH_NOT_FOUND)
    throw error::win32exception(code, kManagerSource, 550,
                                "remove temporary task results directory failed");
  transaction.Commit(556);
}

// The signal holds only the id, and RemoveTask sends it too, so a listener must be ready to find
// no schedule stored for that id.
void TaskStore::AnnounceSchedule(const std::wstring& task_id) {
  agent_.GetTaskWorkQueue().Post(
      signals::MakeFireTask(agent_.GetTaskSignalCommutator(), TaskScheduleChangedSignal{task_id}));
}

}  // namespace VELTA::BL
