/*
 * Serves Task Scheduler objects out of a directory tree: folder paths are resolved against the
 * disk one name at a time, task files are parsed into a TaskDocument, and getters copy values out
 * of it. Control runs from CreateTaskService through Connect to GetFolder, whose TaskFolder reads
 * the store again for each listing or lookup. A loaded TaskDocument is shared read-only by the
 * task, its definition, its action collection and its actions, so each outlives the others.
 * Methods that open with RETURN_IF_INJECTED first consult a process-wide, mutex-guarded table of
 * forced failures.
 */
#include "platform/taskschd/task_service.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/base/os_identity.h"
#include "platform/base/text.h"
#include "platform/fs/file.h"
#include "platform/fs/path.h"
#include "platform/taskschd/test_hooks.h"

namespace platform::taskschd {

namespace detail {

namespace {
struct Injected {
  HRESULT result;
  unsigned remaining;  // 0: until cleared
};
std::mutex g_failures_mutex;
// Call with g_failures_mutex held, and keep the reference no longer than the lock. The map is
// never deleted, so a call made while the process exits still finds it. std::less<> lets a
// string_view be looked up without building a string.
std::map<std::string, Injected, std::less<>>& Failures() {
  static auto* failures = new std::map<std::string, Injected, std::less<>>;
  return *failures;
}
}  // namespace

// Replaces an earlier entry for the same method, its count included. The name must equal the
// string in that method's RETURN_IF_INJECTED; any other name is stored but matches no call.
void SetInjectedFailure(std::string_view method, HRESULT result, unsigned times) {
  std::lock_guard lock(g_failures_mutex);
  Failures()[std::string(method)] = Injected{result, times};
}

void ClearInjectedFailures() {
  std::lock_guard lock(g_failures_mutex);
  Failures().clear();
}

// Looks up and counts down under one lock, so two threads cannot both take the last failure. With
// times 2, the first call lowers remaining to 1, the second lowers it to 0 and erases the entry,
// and the third gets S_OK. With times 0 the entry stays until it is cleared.
HRESULT InjectedFailure(std::string_view method) {
  std::lock_guard lock(g_failures_mutex);
  auto it = Failures().find(method);
  if (it == Failures().end()) return S_OK;
  // Copied out first, because the erase below destroys the entry.
  const HRESULT result = it->second.result;
  if (it->second.remaining != 0 && --it->second.remaining == 0) Failures().erase(it);
  return result;
}

}  // namespace detail

namespace {

using detail::InjectedFailure;

// Stands as the first statement of a method returning HRESULT: an injected result then wins over
// argument checks and leaves the out parameters untouched. Anything but S_OK is returned, success
// codes such as S_FALSE included. The do/while makes the macro a single statement.
#define RETURN_IF_INJECTED(method)                                                        \
  do {                                                                                    \
    if (HRESULT injected_ = InjectedFailure(method); injected_ != S_OK) return injected_; \
  } while (false)

// A task or folder name: no separators, no characters names on the store's
// volume cannot hold, never "." or "..".
bool IsTaskName(std::wstring_view name) {
  // Refusing the empty name is what makes Components reject a doubled separator, and refusing ".."
  // keeps a joined path from climbing out of the store folder.
  if (name.empty() || name == L"." || name == L"..") return false;
  for (wchar_t c : name)
    if (c < 0x20 || std::wstring_view(L"/\\:*?\"<>|").find(c) != std::wstring_view::npos)
      return false;
  return true;
}

// Components of a path below `base`; a leading "\" starts from the root.
std::optional<std::vector<std::wstring>> Components(std::vector<std::wstring> base,
                                                    std::wstring_view path) {
  // With base {A}, "B\C" gives {A, B, C}, "\B" gives {B}, "\" gives the empty list, which is the
  // root, and an empty path gives {A} itself.
  if (!path.empty() && path[0] == L'\\') {
    base.clear();
    path.remove_prefix(1);
  }
  while (!path.empty()) {
    // The last component has no separator after it, so find gives npos and min turns that into the
    // end of the path. The min in remove_prefix likewise stops the step over the separator from
    // passing the end.
    const std::size_t end = std::min(path.find(L'\\'), path.size());
    const std::wstring_view name = path.substr(0, end);
    if (!IsTaskName(name)) return std::nullopt;
    base.emplace_back(name);
    path.remove_prefix(std::min(end + 1, path.size()));
    // A trailing "\" names the folder itself; "A\\B" is refused above.
  }
  return base;
}

// {A, B} gives "\A\B". The leading "\" also serves as the separator when LoadTask appends the
// result to kTaskStorePath.
std::wstring JoinPath(const std::vector<std::wstring>& components) {
  if (components.empty()) return L"\\";
  std::wstring out;
  for (const auto& c : components) out += L"\\" + c;
  return out;
}

// An empty list gives the store folder itself, without the trailing "\" that JoinPath would add.
// On nullopt the callers go on with an empty listing or answer SCHED_E_PATH_NOT_FOUND.
std::optional<std::filesystem::path> HostFolder(const std::vector<std::wstring>& components) {
  std::wstring path = kTaskStorePath;
  for (const auto& c : components) path += L"\\" + c;
  return fs::TryToHostPath(path);
}

struct StoreEntry {
  std::wstring name;
};

// The folders and the task files of a store folder, by name; links and
// anything else that is neither are passed over.
void ListStoreFolder(const std::filesystem::path& folder, std::vector<StoreEntry>* folders,
                     std::vector<StoreEntry>* files) {
  // The error_code overloads report filesystem errors here instead of throwing. A folder that
  // cannot be opened adds nothing to the lists, and an error partway ends the walk with the
  // entries gathered so far. Either list may be null when the caller wants only the other kind.
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    // symlink_status looks at the entry itself and does not follow it, so a link to a directory or
    // to a file matches neither test below.
    const auto status = it->symlink_status(ec);
    if (ec) break;
    auto name = TryUtf8ToWide(it->path().filename().string());
    // Names that do not convert, or that Components would refuse, are skipped, so each listed name
    // can be used in a path again.
    if (!name || !IsTaskName(*name)) continue;
    if (std::filesystem::is_directory(status)) {
      if (folders) folders->push_back({*name});
    } else if (std::filesystem::is_regular_file(status)) {
      if (files) files->push_back({*name});
    }
  }
  // directory_iterator promises no order. Sorting without regard to case gives the collections
  // built from these lists their order, and so the meaning of their numeric indexes.
  auto by_name = [](const StoreEntry& a, const StoreEntry& b) {
    return CompareNoCase(a.name, b.name) < 0;
  };
  if (folders) std::sort(folders->begin(), folders->end(), by_name);
  if (files) std::sort(files->begin(), files->end(), by_name);
}

// Reads one task file of at most kMaxTaskFileBytes.
HRESULT ReadTaskFile(const std::wstring& windows_path, TaskDocument* task) {
  std::vector<std::uint8_t> bytes;
  const DWORD error = fs::ReadFileBytes(windows_path, &bytes, kMaxTaskFileBytes);
  // Mapped separately so that a file over the limit answers with the same code ReadTaskXml gives
  // for a buffer over it.
  if (error == ERROR_FILE_TOO_LARGE) return SCHED_E_TASK_FILE_TOO_LARGE;
  if (error != ERROR_SUCCESS) return HRESULT_FROM_WIN32(error);
  return ReadTaskXml(bytes.data(), bytes.size(), task);
}

// Gives nullptr for any failure to read or parse and drops the cause; GetTasks then skips the
// file, while GetTask answers SCHED_E_MALFORMEDXML. For folder {A} and file T it reads "\A\T"
// below kTaskStorePath, and that same "\A\T" becomes the task's path.
std::shared_ptr<RegisteredTask> LoadTask(const std::vector<std::wstring>& folder,
                                         const StoreEntry& file) {
  auto task = std::make_shared<TaskDocument>();
  std::vector<std::wstring> path = folder;
  path.push_back(file.name);
  if (ReadTaskFile(kTaskStorePath + JoinPath(path), task.get()) != S_OK) return nullptr;
  return std::make_shared<RegisteredTask>(JoinPath(path), std::move(task));
}

// The 0-based position a collection index names among `names`; nullopt outside.
std::optional<std::size_t> Position(const xml::Variant& index,
                                    const std::vector<std::wstring>& names, HRESULT* error) {
  std::int64_t number = 0;
  switch (index.vt) {
    case xml::VT_I1:
    case xml::VT_I2:
    case xml::VT_I4:
    case xml::VT_I8:
      number = index.i;
      break;
    case xml::VT_UI1:
    case xml::VT_UI2:
    case xml::VT_UI4:
    case xml::VT_UI8:
      // A value above INT64_MAX does not fit in number; -1 stands in for it and is refused by the
      // range check below.
      number =
          index.u > static_cast<std::uint64_t>(INT64_MAX) ? -1 : static_cast<std::int64_t>(index.u);
      break;
    case xml::VT_BSTR:
      // A string is taken as a name, never as a number: "2" looks for an entry called 2. The first
      // match, ignoring case, wins.
      for (std::size_t i = 0; i < names.size(); ++i)
        if (EqualsNoCase(names[i], index.str)) return i;
      *error = SCHED_E_PATH_NOT_FOUND;
      return std::nullopt;
    default:
      *error = E_INVALIDARG;
      return std::nullopt;
  }
  // The lower bound is tested first, so only positive values reach the unsigned cast. With three
  // names, 1 gives position 0 and 3 gives position 2, while 0 and 4 are refused.
  if (number < 1 || static_cast<std::uint64_t>(number) > names.size()) {
    *error = E_INVALIDARG;
    return std::nullopt;
  }
  return static_cast<std::size_t>(number - 1);
}

// "\A\T" gives "T". Without a "\" find_last_of gives npos, and npos + 1 wraps to 0, so the whole
// string comes back.
std::wstring LastComponent(const std::wstring& path) {
  return path.substr(path.find_last_of(L'\\') + 1);
}

// Resolves `path` from `base` to a folder of the store, keeping the names as
// the store spells them.
HRESULT OpenFolder(const std::vector<std::wstring>& base, std::wstring_view path,
                   std::vector<std::wstring>* found) {
  const auto components = Components(base, path);
  if (!components) return SCHED_E_INVALID_PATH;
  found->clear();
  // Goes down one level at a time: each name is looked up, ignoring case, in a listing of the
  // folder found so far, and the spelling on disk is kept. Asking for "\abc" where the disk has
  // ABC gives {ABC}. Listings leave out links, so a path that runs through one is not found.
  for (const auto& c : *components) {
    const auto host = HostFolder(*found);
    std::vector<StoreEntry> folders;
    if (host) ListStoreFolder(*host, &folders, nullptr);
    auto it = std::find_if(folders.begin(), folders.end(),
                           [&](const StoreEntry& e) { return EqualsNoCase(e.name, c); });
    if (it == folders.end()) return SCHED_E_PATH_NOT_FOUND;
    found->push_back(it->name);
  }
  // For the root the loop above does not run, so this check is what reports a missing store. For
  // deeper folders it catches one that vanished after its parent was listed.
  const auto host = HostFolder(*found);
  std::error_code ec;
  if (!host || !std::filesystem::is_directory(*host, ec)) return SCHED_E_PATH_NOT_FOUND;
  return S_OK;
}

HRESULT CopyOut(std::wstring* out, const std::wstring& text) {
  if (out == nullptr) return E_POINTER;
  *out = text;
  return S_OK;
}

// Only these two forms count as left out; a value of another type is a supplied argument, which
// Connect then has to judge.
bool IsEmptyArgument(const xml::Variant& v) {
  return v.vt == xml::VT_EMPTY || (v.vt == xml::VT_BSTR && v.str.empty());
}

}  // namespace

// Actions.

HRESULT ExecAction::get_Id(std::wstring* id) const {
  RETURN_IF_INJECTED("IExecAction::get_Id");
  return CopyOut(id, record_->id);
}
HRESULT ExecAction::get_Path(std::wstring* path) const {
  RETURN_IF_INJECTED("IExecAction::get_Path");
  return CopyOut(path, record_->path);
}
HRESULT ExecAction::get_Arguments(std::wstring* arguments) const {
  RETURN_IF_INJECTED("IExecAction::get_Arguments");
  return CopyOut(arguments, record_->arguments);
}
HRESULT ExecAction::get_WorkingDirectory(std::wstring* folder) const {
  RETURN_IF_INJECTED("IExecAction::get_WorkingDirectory");
  return CopyOut(folder, record_->working_directory);
}

HRESULT ComHandlerAction::get_Id(std::wstring* id) const {
  RETURN_IF_INJECTED("IComHandlerAction::get_Id");
  return CopyOut(id, record_->id);
}
HRESULT ComHandlerAction::get_ClassId(std::wstring* class_id) const {
  RETURN_IF_INJECTED("IComHandlerAction::get_ClassId");
  return CopyOut(class_id, record_->class_id);
}
HRESULT ComHandlerAction::get_Data(std::wstring* data) const {
  RETURN_IF_INJECTED("IComHandlerAction::get_Data");
  return CopyOut(data, record_->data);
}

HRESULT Action::get_Id(std::wstring* id) const {
  RETURN_IF_INJECTED("IAction::get_Id");
  return CopyOut(id, record_->id);
}
HRESULT Action::get_Type(TASK_ACTION_TYPE* type) const {
  RETURN_IF_INJECTED("IAction::get_Type");
  if (type == nullptr) return E_POINTER;
  *type = record_->type;
  return S_OK;
}
// The type is checked here because ExecAction does not look at it again. On E_NOINTERFACE the
// caller's pointer keeps its old value. Injected failures go by the interface asked for, not by
// IAction.
HRESULT Action::QueryInterface(std::shared_ptr<ExecAction>* view) const {
  RETURN_IF_INJECTED("IExecAction::QueryInterface");
  if (view == nullptr) return E_POINTER;
  if (record_->type != TASK_ACTION_EXEC) return E_NOINTERFACE;
  *view = std::make_shared<ExecAction>(record_);
  return S_OK;
}
HRESULT Action::QueryInterface(std::shared_ptr<ComHandlerAction>* view) const {
  RETURN_IF_INJECTED("IComHandlerAction::QueryInterface");
  if (view == nullptr) return E_POINTER;
  if (record_->type != TASK_ACTION_COM_HANDLER) return E_NOINTERFACE;
  *view = std::make_shared<ComHandlerAction>(record_);
  return S_OK;
}

HRESULT ActionCollection::get_Count(LONG* count) const {
  RETURN_IF_INJECTED("IActionCollection::get_Count");
  if (count == nullptr) return E_POINTER;
  *count = static_cast<LONG>(task_->actions.size());
  return S_OK;
}
// The action gets an aliasing shared_ptr: it points at one record but shares ownership of the
// whole TaskDocument, so it stays valid after the collection and the task are gone. This relies on
// the actions vector not changing once the document is loaded, since growth would move the
// records.
HRESULT ActionCollection::get_Item(LONG index, std::shared_ptr<Action>* action) const {
  RETURN_IF_INJECTED("IActionCollection::get_Item");
  if (action == nullptr) return E_POINTER;
  if (index < 1 || static_cast<std::size_t>(index) > task_->actions.size()) return E_INVALIDARG;
  // The record lives as long as the document that holds it.
  const TaskActionRecord* record = &task_->actions[static_cast<std::size_t>(index) - 1];
  *action = std::make_shared<Action>(std::shared_ptr<const TaskActionRecord>(task_, record));
  return S_OK;
}

// Definition and task.

HRESULT TaskDefinition::get_Actions(std::shared_ptr<ActionCollection>* actions) const {
  RETURN_IF_INJECTED("ITaskDefinition::get_Actions");
  if (actions == nullptr) return E_POINTER;
  *actions = std::make_shared<ActionCollection>(task_);
  return S_OK;
}
HRESULT TaskDefinition::get_XmlText(std::wstring* xml) const {
  RETURN_IF_INJECTED("ITaskDefinition::get_XmlText");
  return CopyOut(xml, task_->xml);
}
// Fails under the ITaskSettings name, so a failure set for "ITaskDefinition::get_Hidden" has no
// effect here.
HRESULT TaskDefinition::get_Hidden(bool* hidden) const {
  RETURN_IF_INJECTED("ITaskSettings::get_Hidden");
  if (hidden == nullptr) return E_POINTER;
  *hidden = task_->hidden;
  return S_OK;
}
HRESULT TaskDefinition::get_Enabled(bool* enabled) const {
  RETURN_IF_INJECTED("ITaskSettings::get_Enabled");
  if (enabled == nullptr) return E_POINTER;
  *enabled = task_->enabled;
  return S_OK;
}

HRESULT RegisteredTask::get_Name(std::wstring* name) const {
  RETURN_IF_INJECTED("IRegisteredTask::get_Name");
  return CopyOut(name, LastComponent(path_));
}
HRESULT RegisteredTask::get_Path(std::wstring* path) const {
  RETURN_IF_INJECTED("IRegisteredTask::get_Path");
  return CopyOut(path, path_);
}
HRESULT RegisteredTask::get_Enabled(bool* enabled) const {
  RETURN_IF_INJECTED("IRegisteredTask::get_Enabled");
  if (enabled == nullptr) return E_POINTER;
  *enabled = task_->enabled;
  return S_OK;
}
HRESULT RegisteredTask::get_Definition(std::shared_ptr<TaskDefinition>* definition) const {
  RETURN_IF_INJECTED("IRegisteredTask::get_Definition");
  if (definition == nullptr) return E_POINTER;
  *definition = std::make_shared<TaskDefinition>(task_);
  return S_OK;
}
HRESULT RegisteredTask::get_Xml(std::wstring* xml) const {
  RETURN_IF_INJECTED("IRegisteredTask::get_Xml");
  return CopyOut(xml, task_->xml);
}

HRESULT RegisteredTaskCollection::get_Count(LONG* count) const {
  RETURN_IF_INJECTED("IRegisteredTaskCollection::get_Count");
  if (count == nullptr) return E_POINTER;
  *count = static_cast<LONG>(tasks_.size());
  return S_OK;
}
HRESULT RegisteredTaskCollection::get_Item(const xml::Variant& index,
                                           std::shared_ptr<RegisteredTask>* task) const {
  RETURN_IF_INJECTED("IRegisteredTaskCollection::get_Item");
  if (task == nullptr) return E_POINTER;
  // Runs parallel to tasks_, entry for entry, so the position found among the names can index the
  // tasks directly.
  std::vector<std::wstring> names;
  for (const auto& t : tasks_) names.push_back(LastComponent(t->path()));
  HRESULT error = S_OK;
  const auto at = Position(index, names, &error);
  if (!at) return error;
  *task = tasks_[*at];
  return S_OK;
}

// Folders.

HRESULT TaskFolder::get_Name(std::wstring* name) const {
  RETURN_IF_INJECTED("ITaskFolder::get_Name");
  return CopyOut(name, components_.empty() ? L"\\" : components_.back());
}
HRESULT TaskFolder::get_Path(std::wstring* path) const {
  RETURN_IF_INJECTED("ITaskFolder::get_Path");
  return CopyOut(path, JoinPath(components_));
}

HRESULT TaskFolder::GetFolder(std::wstring_view path, std::shared_ptr<TaskFolder>* folder) const {
  RETURN_IF_INJECTED("ITaskFolder::GetFolder");
  if (folder == nullptr) return E_POINTER;
  std::vector<std::wstring> found;
  if (HRESULT hr = OpenFolder(components_, path, &found); FAILED(hr)) return hr;
  *folder = std::make_shared<TaskFolder>(std::move(found));
  return S_OK;
}

HRESULT TaskFolder::GetFolders(LONG flags, std::shared_ptr<TaskFolderCollection>* folders) const {
  RETURN_IF_INJECTED("ITaskFolder::GetFolders");
  if (folders == nullptr) return E_POINTER;
  if (flags != 0) return E_INVALIDARG;
  const auto host = HostFolder(components_);
  std::vector<StoreEntry> entries;
  if (host) ListStoreFolder(*host, &entries, nullptr);
  std::vector<std::shared_ptr<TaskFolder>> out;
  for (const auto& e : entries) {
    // Each child carries its full path from the root, so it works without its parent.
    std::vector<std::wstring> path = components_;
    path.push_back(e.name);
    out.push_back(std::make_shared<TaskFolder>(std::move(path)));
  }
  *folders = std::make_shared<TaskFolderCollection>(std::move(out));
  return S_OK;
}

HRESULT TaskFolder::GetTasks(LONG flags, std::shared_ptr<RegisteredTaskCollection>* tasks) const {
  RETURN_IF_INJECTED("ITaskFolder::GetTasks");
  if (tasks == nullptr) return E_POINTER;
  // Only the TASK_ENUM_HIDDEN bit may be set: 0 and 1 pass, 2 and 3 are refused.
  if ((flags & ~TASK_ENUM_HIDDEN) != 0) return E_INVALIDARG;
  const auto host = HostFolder(components_);
  std::vector<StoreEntry> files;
  if (host) ListStoreFolder(*host, nullptr, &files);
  std::vector<std::shared_ptr<RegisteredTask>> out;
  for (const auto& f : files) {
    auto task = LoadTask(components_, f);
    // A file that does not load is left out and the listing goes on, so one broken file does not
    // hide the other tasks.
    if (!task) continue;
    bool hidden = false;
    std::shared_ptr<TaskDefinition> definition;
    task->get_Definition(&definition);
    if (definition) definition->get_Hidden(&hidden);
    if (hidden && (flags & TASK_ENUM_HIDDEN) == 0) continue;
    out.push_back(std::move(task));
  }
  *tasks = std::make_shared<RegisteredTaskCollection>(std::move(out));
  return S_OK;
}

HRESULT TaskFolder::GetTask(std::wstring_view path, std::shared_ptr<RegisteredTask>* task) const {
  RETURN_IF_INJECTED("ITaskFolder::GetTask");
  if (task == nullptr) return E_POINTER;
  auto components = Components(components_, path);
  // The root has no last component to serve as the task name; back() and pop_back() below need a
  // non-empty list.
  if (!components || components->empty()) return SCHED_E_INVALID_PATH;
  const std::wstring name = components->back();
  components->pop_back();
  std::vector<std::wstring> folder;
  // The components already start at the root, so they are joined into an absolute path and opened
  // from an empty base. From folder {A}, the path "B\T" opens "\A\B" and looks for T there.
  if (HRESULT hr = OpenFolder({}, JoinPath(*components), &folder); FAILED(hr)) return hr;
  const auto host = HostFolder(folder);
  std::vector<StoreEntry> files;
  if (host) ListStoreFolder(*host, nullptr, &files);
  for (const auto& f : files) {
    if (!EqualsNoCase(f.name, name)) continue;
    *task = LoadTask(folder, f);
    return *task ? S_OK : SCHED_E_MALFORMEDXML;
  }
  return SCHED_E_PATH_NOT_FOUND;
}

HRESULT TaskFolderCollection::get_Count(LONG* count) const {
  RETURN_IF_INJECTED("ITaskFolderCollection::get_Count");
  if (count == nullptr) return E_POINTER;
  *count = static_cast<LONG>(folders_.size());
  return S_OK;
}

HRESULT TaskFolderCollection::get_Item(const xml::Variant& index,
                                       std::shared_ptr<TaskFolder>* folder) const {
  RETURN_IF_INJECTED("ITaskFolderCollection::get_Item");
  if (folder == nullptr) return E_POINTER;
  std::vector<std::wstring> names;
  // back() needs a non-empty path, which GetFolders ensures by appending a name to each folder it
  // puts in a collection.
  for (const auto& f : folders_) names.push_back(f->components().back());
  HRESULT error = S_OK;
  const auto at = Position(index, names, &error);
  if (!at) return error;
  *folder = folders_[*at];
  return S_OK;
}

// Service.

HRESULT TaskService::Connect(const xml::Variant& server, const xml::Variant& user,
                             const xml::Variant& domain, const xml::Variant& password) {
  RETURN_IF_INJECTED("ITaskService::Connect");
  // The server is judged before the credentials, so a foreign server name together with a password
  // gives ERROR_BAD_NETPATH, not E_ACCESSDENIED. A server argument that is neither empty nor a
  // VT_BSTR counts as not local.
  if (!IsEmptyArgument(server)) {
    const bool local =
        server.vt == xml::VT_BSTR && (EqualsNoCase(server.str, GetComputerName()) ||
                                      EqualsNoCase(server.str, GetComputerDnsName()) ||
                                      EqualsNoCase(server.str, L"localhost") || server.str == L".");
    if (!local) return HRESULT_FROM_WIN32(ERROR_BAD_NETPATH);
  }
  if (!IsEmptyArgument(user) || !IsEmptyArgument(domain) || !IsEmptyArgument(password))
    return E_ACCESSDENIED;
  // Reached only when all four arguments pass; a refused call leaves the flag as it was. Folders
  // already handed out do not consult it.
  connected_ = true;
  return S_OK;
}

HRESULT TaskService::get_Connected(bool* connected) const {
  // Takes no injected failure, and answers before Connect as well.
  if (connected == nullptr) return E_POINTER;
  *connected = connected_;
  return S_OK;
}

HRESULT TaskService::GetFolder(std::wstring_view path, std::shared_ptr<TaskFolder>* folder) const {
  RETURN_IF_INJECTED("ITaskService::GetFolder");
  // Tested before the pointer, so an unconnected service gives this code even for a null folder.
  if (!connected_) return SCHED_E_SERVICE_NOT_CONNECTED;
  if (folder == nullptr) return E_POINTER;
  std::vector<std::wstring> found;
  if (HRESULT hr = OpenFolder({}, path.empty() ? L"\\" : path, &found); FAILED(hr)) return hr;
  *folder = std::make_shared<TaskFolder>(std::move(found));
  return S_OK;
}

HRESULT CreateTaskService(std::shared_ptr<TaskService>* service) {
  RETURN_IF_INJECTED("CoCreateInstance");
  if (service == nullptr) return E_POINTER;
  *service = std::make_shared<TaskService>();
  return S_OK;
}

#undef RETURN_IF_INJECTED

}  // namespace platform::taskschd
