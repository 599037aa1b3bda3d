// Task Scheduler 2.0 objects as the autorun scan walks them: the task service,
// its folders, registered tasks, their definitions and actions. Backed by the
// task store, C:\Windows\System32\Tasks: a subfolder is a task folder, a file
// a registered task (task_xml.h). Files that cannot be read as tasks (too
// large, refused, not regular files) are not registered tasks and are left
// out. Interfaces are C++ classes named after the COM interfaces; each
// method answers with the HRESULT Windows gives, and test control can make a
// named method fail ("ITaskFolder::GetTasks", see testing.h).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/win_types.h"
#include "platform/taskschd/task_xml.h"
#include "platform/xml/variant.h"

namespace platform::taskschd {

inline constexpr LONG TASK_ENUM_HIDDEN = 1;

// Calls before ITaskService::Connect.
inline constexpr HRESULT SCHED_E_SERVICE_NOT_CONNECTED = HRESULT_FROM_WIN32(1251);
// A folder or task path that names nothing.
inline constexpr HRESULT SCHED_E_PATH_NOT_FOUND = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
// A path with empty, "." or ".." components or characters no task name has.
inline constexpr HRESULT SCHED_E_INVALID_PATH = HRESULT_FROM_WIN32(ERROR_INVALID_NAME);

// IExecAction.
class ExecAction {
 public:
  explicit ExecAction(std::shared_ptr<const TaskActionRecord> record)
      : record_(std::move(record)) {}
  HRESULT get_Id(std::wstring* id) const;
  HRESULT get_Path(std::wstring* path) const;
  HRESULT get_Arguments(std::wstring* arguments) const;
  HRESULT get_WorkingDirectory(std::wstring* folder) const;

 private:
  std::shared_ptr<const TaskActionRecord> record_;
};

// IComHandlerAction.
class ComHandlerAction {
 public:
  explicit ComHandlerAction(std::shared_ptr<const TaskActionRecord> record)
      : record_(std::move(record)) {}
  HRESULT get_Id(std::wstring* id) const;
  HRESULT get_ClassId(std::wstring* class_id) const;
  HRESULT get_Data(std::wstring* data) const;

 private:
  std::shared_ptr<const TaskActionRecord> record_;
};

// IAction: the type, and the typed views through QueryInterface
// (E_NOINTERFACE for an action of another type).
class Action {
 public:
  explicit Action(std::shared_ptr<const TaskActionRecord> record) : record_(std::move(record)) {}
  HRESULT get_Id(std::wstring* id) const;
  HRESULT get_Type(TASK_ACTION_TYPE* type) const;
  HRESULT QueryInterface(std::shared_ptr<ExecAction>* view) const;
  HRESULT QueryInterface(std::shared_ptr<ComHandlerAction>* view) const;

 private:
  std::shared_ptr<const TaskActionRecord> record_;
};

// IActionCollection: indexes from 1 to Count (E_INVALIDARG outside).
class ActionCollection {
 public:
  explicit ActionCollection(std::shared_ptr<const TaskDocument> task) : task_(std::move(task)) {}
  HRESULT get_Count(LONG* count) const;
  HRESULT get_Item(LONG index, std::shared_ptr<Action>* action) const;

 private:
  std::shared_ptr<const TaskDocument> task_;
};

// ITaskDefinition.
class TaskDefinition {
 public:
  explicit TaskDefinition(std::shared_ptr<const TaskDocument> task) : task_(std::move(task)) {}
  HRESULT get_Actions(std::shared_ptr<ActionCollection>* actions) const;
  HRESULT get_XmlText(std::wstring* xml) const;
  // ITaskSettings::get_Hidden and get_Enabled, taken here directly.
  HRESULT get_Hidden(bool* hidden) const;
  HRESULT get_Enabled(bool* enabled) const;

 private:
  std::shared_ptr<const TaskDocument> task_;
};

// IRegisteredTask.
class RegisteredTask {
 public:
  RegisteredTask(std::wstring path, std::shared_ptr<const TaskDocument> task)
      : path_(std::move(path)), task_(std::move(task)) {}
  HRESULT get_Name(std::wstring* name) const;
  HRESULT get_Path(std::wstring* path) const;
  HRESULT get_Enabled(bool* enabled) const;
  HRESULT get_Definition(std::shared_ptr<TaskDefinition>* definition) const;
  HRESULT get_Xml(std::wstring* xml) const;
  // The substitute's own access, never failed by test control.
  const std::wstring& path() const { return path_; }

 private:
  std::wstring path_;  // "\Folder\Name"
  std::shared_ptr<const TaskDocument> task_;
};

// IRegisteredTaskCollection: the tasks of a folder when it was asked for
// them. Items by 1-based index (any integer VARIANT) or by name (VT_BSTR);
// E_INVALIDARG for an index outside, SCHED_E_PATH_NOT_FOUND for an unknown name.
class RegisteredTaskCollection {
 public:
  explicit RegisteredTaskCollection(std::vector<std::shared_ptr<RegisteredTask>> tasks)
      : tasks_(std::move(tasks)) {}
  HRESULT get_Count(LONG* count) const;
  HRESULT get_Item(const xml::Variant& index, std::shared_ptr<RegisteredTask>* task) const;

 private:
  std::vector<std::shared_ptr<RegisteredTask>> tasks_;
};

class TaskFolderCollection;

// ITaskFolder.
class TaskFolder {
 public:
  explicit TaskFolder(std::vector<std::wstring> components) : components_(std::move(components)) {}
  HRESULT get_Name(std::wstring* name) const;  // "\" for the root
  HRESULT get_Path(std::wstring* path) const;  // "\" or "\A\B"
  // A folder below this one ("A\B", or from the root with a leading "\").
  HRESULT GetFolder(std::wstring_view path, std::shared_ptr<TaskFolder>* folder) const;
  // Flags must be 0 (E_INVALIDARG).
  HRESULT GetFolders(LONG flags, std::shared_ptr<TaskFolderCollection>* folders) const;
  // 0 lists the tasks that are not hidden, TASK_ENUM_HIDDEN all of them;
  // other flags E_INVALIDARG. Names in the order of the store, by name.
  HRESULT GetTasks(LONG flags, std::shared_ptr<RegisteredTaskCollection>* tasks) const;
  HRESULT GetTask(std::wstring_view path, std::shared_ptr<RegisteredTask>* task) const;
  // The substitute's own access, never failed by test control.
  const std::vector<std::wstring>& components() const { return components_; }

 private:
  std::vector<std::wstring> components_;
};

// ITaskFolderCollection: as the task collection, over subfolders.
class TaskFolderCollection {
 public:
  explicit TaskFolderCollection(std::vector<std::shared_ptr<TaskFolder>> folders)
      : folders_(std::move(folders)) {}
  HRESULT get_Count(LONG* count) const;
  HRESULT get_Item(const xml::Variant& index, std::shared_ptr<TaskFolder>* folder) const;

 private:
  std::vector<std::shared_ptr<TaskFolder>> folders_;
};

// ITaskService.
class TaskService {
 public:
  // The local computer and the caller's own account only: each argument is
  // empty (VT_EMPTY, or an empty VT_BSTR); a server name other than this
  // computer's gives HRESULT_FROM_WIN32(ERROR_BAD_NETPATH), credentials
  // E_ACCESSDENIED.
  HRESULT Connect(const xml::Variant& server, const xml::Variant& user, const xml::Variant& domain,
                  const xml::Variant& password);
  HRESULT get_Connected(bool* connected) const;
  // "\" for the root folder; SCHED_E_SERVICE_NOT_CONNECTED before Connect.
  HRESULT GetFolder(std::wstring_view path, std::shared_ptr<TaskFolder>* folder) const;

 private:
  bool connected_ = false;
};

// CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskService).
HRESULT CreateTaskService(std::shared_ptr<TaskService>* service);

// The task store's folder: C:\Windows\System32\Tasks.
inline constexpr wchar_t kTaskStorePath[] = L"C:\\Windows\\System32\\Tasks";

}  // namespace platform::taskschd
