/*
 * Carries out one installer request, an installation, a removal or a patch, on the host root and
 * returns the installer's result code. Run takes the install lock, LocatePackage finds the
 * package, and an Installation opens a session on a private copy, sets properties, folders and
 * component states, then walks the InstallExecuteSequence table. The standard actions that change
 * files, registry, services or registration append steps to a script, which InstallFinalize
 * executes. Steps register their undo while they run, so a failure can walk the finished ones
 * backwards, while success runs the commit steps and drops the backups. An older product is
 * removed by a nested Installation, whose undo is kept until the outer script ends.
 */
#include "platform/msi/msiexec/engine.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <system_error>

#include "platform/base/guid.h"
#include "platform/base/host_root.h"
#include "platform/base/host_state.h"
#include "platform/base/text.h"
#include "platform/fs/path.h"
#include "platform/module/module.h"
#include "platform/msi/install.h"
#include "platform/msi/msiexec/idt.h"
#include "platform/msi/patches.h"
#include "platform/msi/products.h"
#include "platform/registry/registry.h"
#include "platform/scm/service_database.h"
#include "platform/security/file_security.h"
#include "platform/security/sddl.h"

namespace platform::msi::msiexec {
namespace {

namespace reg = platform::registry;
namespace sec = platform::security;
namespace stdfs = std::filesystem;

// Flags in the Type column of the CustomAction table. The low six bits hold the kind of action,
// which RunCustomAction cuts out with 0x3F, so the flags start above them: 1025 is 0x401, kind 1
// with kInScript. kRollback and kCommit are looked at only when kInScript is set too.
constexpr int kInScript = 0x400;
constexpr int kRollback = 0x100;
constexpr int kCommit = 0x200;
constexpr int kContinue = 0x40;
constexpr int kHideTarget = 0x2000;

// Ends in a backslash, so that the product code can be appended to it directly.
constexpr wchar_t kUninstallKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
// The mask has the same length for every value, so a log line does not give away how long the
// hidden text is.
constexpr wchar_t kHidden[] = L"**********";

using Row = std::vector<std::wstring>;

// ---- The log ------------------------------------------------------------------------------

class Log {
 public:
  // A log the installer makes is its account's alone: it names the
  // installation's paths and properties.
  void Open(const std::optional<stdfs::path>& file) {
    if (!file) return;
    // The file is created before the stream opens it, because std::ofstream takes no mode and
    // would leave the permissions to the umask. O_CREAT gives the mode 0600 just to a file it
    // makes itself; the descriptor is not needed further, as the stream opens the file by name.
    const int fd = ::open(file->c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
    out_.open(*file, std::ios::binary | std::ios::trunc);
  }
  void Hide(const std::wstring& value) {
    // An empty value must stay out of the set: find of an empty text matches at every position, so
    // the loop in Line would insert masks without end.
    if (value.size() >= 1) hidden_.insert(value);
  }
  // One line; every hidden property's value in it is masked.
  void Line(std::wstring text) {
    // After a replacement the search goes on behind the mask. std::size counts the terminator as
    // well, so the step is 11 - 1 = 10 characters. Searching again from the start of the mask
    // would not end for a hidden value of "*".
    for (const std::wstring& value : hidden_) {
      for (std::size_t at = text.find(value); at != std::wstring::npos;
           at = text.find(value, at + std::size(kHidden) - 1))
        text.replace(at, value.size(), kHidden);
    }
    // The flush puts the line into the file at once, so the log is complete up to the last step
    // even when a custom action's library takes the process down.
    if (out_) out_ << WideToUtf8(text) << '\n' << std::flush;
  }
  void Action(const wchar_t* what, const std::wstring& action) {
    std::time_t now = std::time(nullptr);
    char clock[16];
    std::strftime(clock, sizeof clock, "%H:%M:%S", std::localtime(&now));
    Line(std::wstring(what) + L" " + Utf8ToWide(clock) + L": " + action + L".");
  }

 private:
  std::ofstream out_;
  std::set<std::wstring> hidden_;
};

// The installer's own folder of the root (session copies of packages, the
// files a rollback puts back, the install lock): its account's alone.
stdfs::path InstallerFolder() {
  const stdfs::path folder = HostRoot() / "run" / "msiexec";
  CreateStateFolder(folder, kOwnerOnlyFolderMode);
  return folder;
}

// ---- Paths confined to the root -------------------------------------------------------------

// The host path of a Windows path, when it stays inside the root also after
// following links.
std::optional<stdfs::path> Confined(const std::wstring& windows_path) {
  auto host = fs::TryToHostPath(windows_path);
  if (!host) return std::nullopt;
  std::error_code error;
  // weakly_canonical follows the links of the part that exists and normalizes the rest as text, so
  // a target that has yet to be created can be tested too.
  const stdfs::path root = stdfs::weakly_canonical(HostRoot(), error);
  if (error) return std::nullopt;
  const stdfs::path real = stdfs::weakly_canonical(*host, error);
  if (error) return std::nullopt;
  // The comparison goes by path components, not by characters: with the root /srv/root the path
  // /srv/rootless/a stops matching at its second name, where a test of the text prefix would let
  // it pass. The path is inside when every component of the root was matched.
  const auto [end, unused] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
  if (end != root.end()) return std::nullopt;
  // The path as mapped is returned, not the resolved one, so a caller that renames a link moves
  // the link and not the file behind it.
  return host;
}

std::wstring WithSlash(std::wstring path) {
  // An empty path stays empty, so a folder without a value does not turn into "\".
  if (!path.empty() && path.back() != L'\\') path += L'\\';
  return path;
}

// ---- The script -----------------------------------------------------------------------------

struct Operation {
  std::wstring name;  // for the log
  std::function<UINT()> run;
  std::function<void()> undo;    // set by run when it changed something
  std::function<void()> commit;  // set by run for what waits for the script's success
};

// One step of the script. An operation fills `operation` and leaves the rest; a custom action
// fills `action`, `data` and `type` and leaves `operation` null, so `kind` must be tested before
// `operation` is used.
struct ScriptEntry {
  enum class Kind { kOperation, kDeferred, kRollback, kCommit };
  Kind kind = Kind::kOperation;
  std::shared_ptr<Operation> operation;
  std::wstring action;  // custom actions
  // The value of the property named like the action, read when the action was scheduled. It
  // becomes the CustomActionData of the deferred session.
  std::wstring data;
  int type = 0;
};

// ---- The installation -------------------------------------------------------------------------

// An installation or removal in this process, which holds the install lock
// (RemoveExistingProducts runs the removal of an older product this way).
UINT RunRequest(const Request& request, Log& log);
// The package a request names and the folder of its files; another result
// than 0 when there is none.
UINT LocatePackage(const Request& request, Log& log, stdfs::path* package, stdfs::path* source);
// Numbers the session copies of this process. A nested removal runs while the outer session's copy
// is still open, and with the process id alone both would get the same file name.
int next_session = 0;

// One run over one product. done_ and commits_ point into script_, so an entry added to script_
// while they are filled can invalidate them. The session's action runner and the script's closures
// hold `this`, which is why the object can be neither copied nor moved.
class Installation {
 public:
  // Within another installation's script (the removal of an older product
  // by RemoveExistingProducts between InstallInitialize and InstallFinalize),
  // a successful run keeps what undoes it until that script ends: Undo or
  // Commit then.
  Installation(Request request, Log& log, bool within_script = false)
      : request_(std::move(request)), log_(log), within_script_(within_script) {}
  ~Installation() {
    Close();
    // The custom-action libraries stay loaded to the end of the process: they
    // pin themselves once an action has run, and their statics live on.
  }
  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;

  // The outer script failed: everything this run did is undone, the rollback
  // actions of its package included, and its cached package comes back.
  void Undo() {
    log_.Line(L"Rolling back the removal of " + product_code_ + L".");
    // The package must move back before RollBack: it waits in the rollback folder, and RollBack
    // deletes that folder at its end.
    if (!kept_package_.empty()) {
      std::error_code ignored;
      if (auto cached = CachedPackage(product_code_))
        stdfs::rename(kept_package_, *cached, ignored);
    }
    // Close has to come second, because the rollback actions still read the CustomAction and
    // Binary tables through the open session.
    RollBack();
    Close();
  }
  // The outer script succeeded: this run's commit actions run and what it
  // kept for an undo goes.
  void Commit() {
    CommitScript();
    Close();
  }

  // The order of the steps matters. ResolveDirectories builds on the folder properties
  // LoadProperties sets, SetStates reads the property Installed and fills components_, and the
  // sequence needs all of these. The early returns leave the cleaning up to the destructor, whose
  // Close copes with handles that are still 0.
  UINT Run(const stdfs::path& package, const stdfs::path& source_dir) {
    // The session works on a copy: the package itself stays as it is.
    work_ = InstallerFolder() / ("session-" + std::to_string(::getpid()) + "-" +
                                 std::to_string(next_session++) + ".msi");
    std::error_code error;
    stdfs::copy_file(package, work_, stdfs::copy_options::overwrite_existing, error);
    if (error) return ERROR_INSTALL_PACKAGE_OPEN_FAILED;
    try {
      session_ = host::CreateSession(work_);
    } catch (const std::exception&) {
      return ERROR_INSTALL_PACKAGE_OPEN_FAILED;
    }
    database_ = MsiGetActiveDatabase(session_);
    // MsiDoActionW called by a custom action in this session comes back through this function. The
    // argument `true` limits it to the package's own custom actions: a standard action asked for
    // this way gets ERROR_FUNCTION_NOT_CALLED.
    host::SetActionRunner(session_, [this](std::wstring_view action) {
      return DoAction(std::wstring(action), true);
    });
    LoadProperties(package, source_dir);
    // The code names the cached package, the Uninstall key and the registration, so nothing can be
    // done for a package without one.
    if (product_code_.empty()) {
      log_.Line(L"The package has no ProductCode property.");
      return ERROR_INSTALL_PACKAGE_OPEN_FAILED;
    }
    ResolveDirectories();
    SetStates();
    UINT result = RunSequence();
    // Runs the script for a package whose sequence has no InstallFinalize; otherwise
    // StandardAction has already run it and script_done_ is set.
    if (result == ERROR_SUCCESS && !script_done_) result = RunScript();
    // The cached copy is what a later removal by product code and a later patch start from, so it
    // is written just for an installation that succeeded.
    if (result == ERROR_SUCCESS && request_.mode == Request::Mode::kInstall) CachePackage(package);
    if (result == ERROR_SUCCESS && request_.mode == Request::Mode::kRemove) UncachePackage();
    // Within a script the session stays for the rollback actions an undo runs.
    if (result != ERROR_SUCCESS || !within_script_) Close();
    return result;
  }

  // Gives the place of the cached package, or nothing when that lies outside the root. Whether a
  // file exists there is left to the caller. It is static because LocatePackage and
  // ApplyPatchRequest need it without an installation.
  static std::optional<stdfs::path> CachedPackage(const std::wstring& code) {
    return Confined(L"C:\\Windows\\Installer\\" + code + L".msi");
  }

 private:
  // May run twice, from Run and again from the destructor: the handles are set to 0 after closing
  // and a zero handle is skipped. The session copy is removed after both handles are closed, since
  // the session's database is that file.
  void Close() {
    if (database_) MsiCloseHandle(database_);
    database_ = 0;
    if (session_) MsiCloseHandle(session_);
    session_ = 0;
    std::error_code ignored;
    if (!work_.empty()) stdfs::remove(work_, ignored);
  }

  // A removed product's cached package goes; within a script it waits in the
  // rollback folder for the undo.
  void UncachePackage() {
    auto cached = CachedPackage(product_code_);
    if (!cached) return;
    std::error_code error;
    if (!within_script_) {
      stdfs::remove(*cached, error);
      return;
    }
    const stdfs::path kept = RollbackFolder() / "package.msi";
    stdfs::create_directories(kept.parent_path(), error);
    stdfs::rename(*cached, kept, error);
    // Set only when the move worked, so that Undo does not try to bring back a package that was
    // not put aside.
    if (!error) kept_package_ = kept;
  }

  // ---- Tables ----
  std::vector<Row> Rows(const std::wstring& query) {
    std::vector<Row> rows;
    MSIHANDLE view = 0;
    // A query that does not compile gives no rows, and that includes a query on a table the
    // package lacks. Callers can therefore read optional tables such as AppSearch or Upgrade
    // without asking first whether they exist.
    if (MsiDatabaseOpenViewW(database_, query.c_str(), &view) != ERROR_SUCCESS) return rows;
    if (MsiViewExecute(view, 0) == ERROR_SUCCESS) {
      MSIHANDLE record = 0;
      while (MsiViewFetch(view, &record) == ERROR_SUCCESS) {
        Row row;
        const UINT count = MsiRecordGetFieldCount(record);
        // Field 0 of a record is its template and not a column, so the columns start at 1. In the
        // row they start at 0: row[0] is the first column named in the SELECT.
        for (UINT i = 1; i <= count; ++i) row.push_back(Field(record, i));
        rows.push_back(std::move(row));
        MsiCloseHandle(record);
      }
    }
    MsiCloseHandle(view);
    return rows;
  }
  static std::wstring Field(MSIHANDLE record, UINT index) {
    // Two calls: the first, with a buffer of length 0, brings back the text's length, the second
    // gets the text. For "abc" the size becomes 3, the buffer holds 4 characters for the
    // terminator, and the second call sets the length to 3 again.
    DWORD size = 0;
    wchar_t empty[1] = {L'\0'};
    MsiRecordGetStringW(record, index, empty, &size);
    std::wstring text(size + 1, L'\0');
    DWORD length = size + 1;
    MsiRecordGetStringW(record, index, text.data(), &length);
    text.resize(length);
    return text;
  }
  std::wstring Property(const std::wstring& name) const { return host::Property(session_, name); }
  void SetProperty(const std::wstring& name, const std::wstring& value) {
    host::SetProperty(session_, name, value);
  }
  std::wstring Format(const std::wstring& text) {
    // The text becomes the template, field 0, of a record without further fields, so property
    // references in it are replaced: with INSTALLDIR set to "C:\App\", "[INSTALLDIR]bin" gives
    // "C:\App\bin". Where MsiFormatRecordW refuses, as for a text over its size limit, the result
    // is empty.
    const MSIHANDLE record = MsiCreateRecord(0);
    MsiRecordSetStringW(record, 0, text.c_str());
    DWORD size = 0;
    wchar_t empty[1] = {L'\0'};
    std::wstring out;
    if (MsiFormatRecordW(session_, record, empty, &size) == ERROR_MORE_DATA) {
      out.assign(size + 1, L'\0');
      DWORD length = size + 1;
      MsiFormatRecordW(session_, record, out.data(), &length);
      out.resize(length);
    }
    MsiCloseHandle(record);
    return out;
  }

  // ---- Properties, folders, states ----
  void LoadProperties(const stdfs::path& package, const stdfs::path& source_dir) {
    // Later values replace earlier ones, so the order is a ranking: the package's Property table
    // first, then the folders and fixed values of the installer, then the request's own
    // properties.
    for (const Row& row : Rows(L"SELECT `Property`, `Value` FROM `Property`"))
      SetProperty(row[0], row[1]);
    // Read before the request's properties are applied, so a ProductCode given on the command line
    // does not change which product this run works on.
    product_code_ = Property(L"ProductCode");
    const bool installed = ProductInstalled(product_code_);
    const std::pair<const wchar_t*, const wchar_t*> folders[] = {
        {L"ROOTDRIVE", L"C:\\"},
        {L"WindowsFolder", L"C:\\Windows\\"},
        {L"SystemFolder", L"C:\\Windows\\System32\\"},
        {L"System64Folder", L"C:\\Windows\\System32\\"},
        {L"ProgramFilesFolder", L"C:\\Program Files (x86)\\"},
        {L"ProgramFiles64Folder", L"C:\\Program Files\\"},
        {L"CommonFilesFolder", L"C:\\Program Files (x86)\\Common Files\\"},
        {L"CommonFiles64Folder", L"C:\\Program Files\\Common Files\\"},
        {L"CommonAppDataFolder", L"C:\\ProgramData\\"},
        {L"TempFolder", L"C:\\Windows\\Temp\\"},
    };
    for (const auto& [name, value] : folders) {
      SetProperty(name, value);
      // Remembered so that ResolveDirectories keeps these folders out of product_folders_, the
      // list from which RemoveFolders deletes.
      system_folders_.insert(name);
    }
    SetProperty(L"ALLUSERS", L"1");
    SetProperty(L"UILevel", L"2");
    SetProperty(L"VersionNT", L"603");
    SetProperty(L"VersionNT64", L"603");
    SetProperty(L"UserSID", L"S-1-5-18");
    SetProperty(L"OriginalDatabase", fs::ToWindowsPath(package).value_or(package.wstring()));
    // Informs the package's conditions and actions only. InstallFiles copies from source_dir_, so
    // a source folder outside the root leaves this property empty without stopping the copying.
    SetProperty(L"SourceDir", WithSlash(fs::ToWindowsPath(source_dir).value_or(L"")));
    if (installed) SetProperty(L"Installed", L"1");
    if (request_.mode == Request::Mode::kRemove) SetProperty(L"REMOVE", L"ALL");
    // Last, so that the command line wins over every value above, the standard folders and REMOVE
    // included.
    for (const auto& [name, value] : request_.properties) SetProperty(name, value);
    source_dir_ = source_dir;
    // MsiHiddenProperties: these values never reach the log.
    std::wstring hidden = Property(L"MsiHiddenProperties");
    // Splits the list at semicolons. std::min turns "not found" into the end of the text, so the
    // last name needs no semicolon: for "A;B" the names are cut at 0 to 1 and 2 to 3, and start
    // becomes 4, past the size of 3, which ends the loop. Log::Hide stores the value and not the
    // name, so this must come after the request's properties are set.
    for (std::size_t start = 0; start <= hidden.size();) {
      const std::size_t semicolon = std::min(hidden.find(L';', start), hidden.size());
      const std::wstring name = hidden.substr(start, semicolon - start);
      if (!name.empty()) {
        hidden_names_.insert(name);
        log_.Hide(Property(name));
      }
      start = semicolon + 1;
    }
    // Logged only now, because the hidden names have to be known before the first value is
    // written.
    for (const auto& [name, value] : request_.properties) {
      log_.Line(L"Property(C): " + name + L" = " +
                (hidden_names_.count(name) ? std::wstring(kHidden) : value));
    }
  }

  static bool ProductInstalled(const std::wstring& code) {
    // A product counts as installed when a version string is registered for it. The null buffer
    // asks for the length alone, which is enough to learn whether the value exists.
    DWORD size = 0;
    return !code.empty() && MsiGetProductInfoW(code.c_str(), INSTALLPROPERTY_VERSIONSTRING,
                                               nullptr, &size) == ERROR_SUCCESS;
  }

  void ResolveDirectories() {
    std::map<std::wstring, std::pair<std::wstring, std::wstring>> table;  // id -> parent, name
    for (const Row& row : Rows(L"SELECT `Directory`, `Directory_Parent`, `DefaultDir` FROM "
                               L"`Directory`")) {
      // DefaultDir has the form target:source, and each side may be short|long. The colon is cut
      // first, so that a bar on the source side is not taken for the target's: "APPDIR|My
      // App:SRC|Source" becomes "APPDIR|My App" and then "My App".
      std::wstring name = row[2];
      if (auto colon = name.find(L':'); colon != std::wstring::npos) name = name.substr(0, colon);
      if (auto bar = name.find(L'|'); bar != std::wstring::npos) name = name.substr(bar + 1);
      table[row[0]] = {row[1], name};
    }
    // Finds a folder by resolving its parent first and stores the result as a property, which also
    // serves as the memory: the next child of the same folder gets the answer from the property. A
    // folder named App below ProgramFiles64Folder becomes "C:\Program Files\App\".
    std::function<std::wstring(const std::wstring&, int)> resolve =
        [&](const std::wstring& id, int depth) -> std::wstring {
      // A folder set already (standard folders, the command line) is kept.
      if (std::wstring set = Property(id); !set.empty()) return WithSlash(set);
      auto it = table.find(id);
      // The limit on the depth ends the recursion for parents that refer to each other in a
      // circle.
      if (it == table.end() || depth > 32) return {};
      std::wstring path;
      if (id == L"TARGETDIR" || it->second.first.empty() || it->second.first == id) {
        path = Property(L"ROOTDRIVE");
      } else {
        path = resolve(it->second.first, depth + 1);
        // A name of "." means the same folder as the parent, so nothing is appended.
        if (it->second.second != L".") path = WithSlash(path + it->second.second);
      }
      SetProperty(id, path);
      return path;
    };
    for (const auto& [id, entry] : table) {
      const std::wstring path = resolve(id, 0);
      // What is left here are the product's own folders, the ones RemoveFolders may delete when
      // they are empty.
      if (id != L"TARGETDIR" && !standard_folder(id)) product_folders_.push_back(path);
    }
  }
  // The system's folders the installer sets itself: never the product's.
  bool standard_folder(const std::wstring& id) const { return system_folders_.count(id) != 0; }

  bool Removing() const { return request_.mode == Request::Mode::kRemove; }

  void SetStates() {
    // The whole product moves in one direction: each component and feature gets the same pair of
    // states. A removal of an installed product goes from LOCAL to ABSENT, a first installation
    // from ABSENT to LOCAL, and a reinstallation from LOCAL to LOCAL, which ComponentInstalling
    // still counts as installing.
    const bool installed = !Property(L"Installed").empty();
    const int before = installed ? INSTALLSTATE_LOCAL : INSTALLSTATE_ABSENT;
    const int after = Removing() ? INSTALLSTATE_ABSENT : INSTALLSTATE_LOCAL;
    for (const Row& row : Rows(L"SELECT `Component`, `Directory_`, `KeyPath` FROM `Component`")) {
      host::SetComponentState(session_, row[0], before, after);
      // Kept for Files, which needs the component's directory, and for ServiceBinary, which needs
      // its key path.
      components_[row[0]] = {row[1], row[2]};
    }
    for (const Row& row : Rows(L"SELECT `Feature` FROM `Feature`"))
      host::SetFeatureState(session_, row[0], before, after);
  }

  // ---- The sequence ----
  UINT RunSequence() {
    // A condition is evaluated when its row has its turn and not beforehand, so it sees the
    // properties that earlier actions set, such as those of AppSearch or FindRelatedProducts.
    for (const Row& row : Rows(L"SELECT `Action`, `Condition`, `Sequence` FROM "
                               L"`InstallExecuteSequence` ORDER BY `Sequence`")) {
      const std::wstring& action = row[0];
      if (!row[1].empty()) {
        const int truth = MsiEvaluateConditionW(session_, row[1].c_str());
        // An unreadable condition stops the installation, because neither running nor skipping the
        // action could be justified by it.
        if (truth == MSICONDITION_ERROR) {
          log_.Line(L"Action " + action + L": its condition cannot be read: " + row[1]);
          return ERROR_INSTALL_FAILURE;
        }
        if (truth == MSICONDITION_FALSE) {
          log_.Line(L"Skipping action: " + action + L" (condition is false)");
          continue;
        }
      }
      const UINT result = DoAction(action, false);
      if (result != ERROR_SUCCESS) return result;
    }
    return ERROR_SUCCESS;
  }

  UINT DoAction(const std::wstring& action, bool from_custom_action) {
    log_.Action(L"Action start", action);
    UINT result = ERROR_SUCCESS;
    // The CustomAction table is asked first, so a custom action takes precedence over a standard
    // action of the same name.
    if (auto custom = Rows(L"SELECT `Action`, `Type`, `Source`, `Target` FROM `CustomAction`");
        std::any_of(custom.begin(), custom.end(), [&](const Row& r) { return r[0] == action; })) {
      const Row& row =
          *std::find_if(custom.begin(), custom.end(), [&](const Row& r) { return r[0] == action; });
      result = CustomAction(row);
    } else if (!from_custom_action) {
      result = CancelledDuring(action, StandardAction(action));
    } else {
      log_.Line(L"Action " + action + L" is not a custom action of the package.");
      result = ERROR_FUNCTION_NOT_CALLED;
    }
    // The return values are the numbers a Windows Installer log uses: 1 for success, 2 for a
    // cancel by the user, 3 for any other failure.
    log_.Line(L"Action ended: " + action + L". Return value " +
              (result == ERROR_SUCCESS ? L"1" : result == ERROR_INSTALL_USEREXIT ? L"2" : L"3") +
              L".");
    return result;
  }

  UINT CustomAction(const Row& row) {
    const std::wstring& action = row[0];
    const int type = static_cast<int>(std::wcstol(row[1].c_str(), nullptr, 10));
    // An action for the script is only recorded here; RunScript runs it later, in the place it has
    // among the operations.
    if (type & kInScript) {
      ScriptEntry entry;
      // The rollback flag is tested first, so a type with both flags is a rollback action. With
      // neither, the action runs in its turn within the script.
      entry.kind = (type & kRollback)  ? ScriptEntry::Kind::kRollback
                   : (type & kCommit) ? ScriptEntry::Kind::kCommit
                                      : ScriptEntry::Kind::kDeferred;
      entry.action = action;
      // Read now, because a deferred session does not see the install session's properties. A
      // package passes data by setting a property with the action's name, for example with a type
      // 51 action, earlier in the sequence than the action itself.
      entry.data = Property(action);
      entry.type = type;
      script_.push_back(std::move(entry));
      return ERROR_SUCCESS;
    }
    const UINT result = CancelledDuring(action, RunCustomAction(row, session_));
    // The flag turns every result into success, a cancel by the user included, since it is applied
    // after CancelledDuring. RunDeferred keeps the same order.
    return (type & kContinue) ? ERROR_SUCCESS : result;
  }

  // The user's Cancel while the action ran (the test control of
  // platform/msi/install.h) ends it with 1602.
  UINT CancelledDuring(const std::wstring& action, UINT result) {
    // The callers run the action first and pass its result in, so the cancel is asked for
    // afterwards and replaces even a failure. A cancel that is found is used up by the question.
    if (!testing::TakeCancelDuringAction(action)) return result;
    log_.Line(L"The user cancelled the installation during " + action + L".");
    return ERROR_INSTALL_USEREXIT;
  }

  // Runs the action's code in the session (the install session, or a
  // deferred one of the script).
  UINT RunCustomAction(const Row& row, MSIHANDLE session) {
    const int type = static_cast<int>(std::wcstol(row[1].c_str(), nullptr, 10));
    // The mask leaves the kind of action without the flags: 1345 is 0x541, that is kInScript,
    // kRollback and kContinue together with kind 1.
    switch (type & 0x3F) {
      // A function of a library. The Source column names a row of the Binary table, and that row's
      // Data column holds the name of the library, not its content; the Target column is the entry
      // point.
      case 1: {
        auto binary = Rows(L"SELECT `Name`, `Data` FROM `Binary`");
        auto it = std::find_if(binary.begin(), binary.end(),
                               [&](const Row& r) { return r[0] == row[2]; });
        if (it == binary.end()) {
          log_.Line(L"Error 1723: action " + row[0] + L": no Binary row " + row[2] + L".");
          return ERROR_INSTALL_FAILURE;
        }
        // The library is one of this program's folder, named without a path.
        const std::wstring& library = (*it)[1];
        if (library.empty() || library.find_first_of(L"\\/:") != std::wstring::npos ||
            library.find(L"..") != std::wstring::npos) {
          log_.Line(L"Error 1723: action " + row[0] + L": the Binary row " + row[2] +
                    L" names no library of the installer's folder.");
          return ERROR_INSTALL_FAILURE;
        }
        HMODULE module = LoadLibrary(library.c_str());
        if (!module) {
          log_.Line(L"Error 1723: action " + row[0] + L": library " + (*it)[1] +
                    L" cannot be loaded.");
          return ERROR_INSTALL_FAILURE;
        }
        using Entry = UINT (*)(MSIHANDLE);
        auto entry = GetProcAddressAs<Entry>(module, WideToUtf8(row[3]).c_str());
        if (!entry) {
          log_.Line(L"Error 1723: action " + row[0] + L": entry point " + row[3] +
                    L" not found in " + (*it)[1] + L".");
          return ERROR_INSTALL_FAILURE;
        }
        // The count before the call separates this action's messages from earlier ones in the same
        // session; the lines from that index on are copied to the log, where hidden values are
        // masked.
        const std::size_t lines = host::LogLines(session).size();
        const UINT result = entry(session);
        const auto written = host::LogLines(session);
        for (std::size_t i = lines; i < written.size(); ++i) log_.Line(written[i]);
        if (result != ERROR_SUCCESS && result != ERROR_INSTALL_USEREXIT)
          log_.Line(L"CustomAction " + row[0] + L" returned actual error code " +
                    std::to_wstring(result));
        // Any other code becomes ERROR_INSTALL_FAILURE, so callers have to tell apart just
        // success, cancel and failure. The action's own code is kept in the log line above.
        return result == ERROR_SUCCESS || result == ERROR_INSTALL_USEREXIT
                   ? result
                   : ERROR_INSTALL_FAILURE;
      }
      // Always fails, with the package's own message. The condition on its sequence row decides
      // whether the installation gets this far.
      case 19:
        log_.Line(L"Error: " + Format(row[3]));
        return ERROR_INSTALL_FAILURE;
      // Sets the property named in the Source column to the formatted Target. SetProperty writes
      // to the install session, so the action makes sense only there and is refused in a deferred
      // session.
      case 51:
        if (session != session_) return ERROR_INSTALL_FAILURE;
        SetProperty(row[2], Format(row[3]));
        return ERROR_SUCCESS;
      default:
        log_.Line(L"Action " + row[0] + L": custom action type " + row[1] +
                  L" is not one this installer runs.");
        return ERROR_INSTALL_FAILURE;
    }
  }

  // ---- Standard actions ----
  UINT StandardAction(const std::wstring& action) {
    if (action == L"InstallInitialize") {
      // Opens the stretch of the sequence in which the builders below may add operations, and in
      // which RemoveExistingProducts becomes a step of the script instead of running at once.
      in_script_ = true;
      return ERROR_SUCCESS;
    }
    if (action == L"InstallFinalize") {
      in_script_ = false;
      return RunScript();
    }
    if (action == L"FindRelatedProducts") return FindRelatedProducts();
    if (action == L"AppSearch") return AppSearch();
    if (action == L"RemoveExistingProducts") return RemoveExistingProducts();
    using Builder = void (Installation::*)();
    // These functions only schedule operations. Those for files, registry values and services test
    // the state of each component, so one sequence can hold the actions of both directions: during
    // an installation no component goes to ABSENT, and RemoveFiles adds nothing.
    const std::map<std::wstring, Builder> builders = {
        {L"CreateFolders", &Installation::CreateFolders},
        {L"InstallFiles", &Installation::InstallFiles},
        {L"WriteRegistryValues", &Installation::WriteRegistryValues},
        {L"InstallServices", &Installation::InstallServices},
        {L"RegisterProduct", &Installation::RegisterOrUnregisterProduct},
        {L"StopServices", &Installation::StopServices},
        {L"DeleteServices", &Installation::DeleteServices},
        {L"RemoveRegistryValues", &Installation::RemoveRegistryValues},
        {L"RemoveFiles", &Installation::RemoveFiles},
        {L"RemoveFolders", &Installation::RemoveFolders},
    };
    auto it = builders.find(action);
    if (it == builders.end()) return ERROR_SUCCESS;  // costing, validation, publishing
    if (!in_script_) {
      log_.Line(L"Action " + action + L" runs only between InstallInitialize and InstallFinalize.");
      return ERROR_INSTALL_FAILURE;
    }
    (this->*(it->second))();
    return ERROR_SUCCESS;
  }

  void Schedule(std::wstring name, std::function<UINT(Operation&)> run) {
    auto operation = std::make_shared<Operation>();
    operation->name = std::move(name);
    // The closure is stored inside the operation it refers to, so it holds a plain pointer; a
    // shared_ptr there would keep the operation alive forever. The step receives the operation so
    // that it can add its undo with Chain while it runs.
    Operation* raw = operation.get();
    operation->run = [raw, run = std::move(run)] { return run(*raw); };
    ScriptEntry entry;
    entry.operation = std::move(operation);
    script_.push_back(std::move(entry));
  }

  // A component the session does not know counts as neither installing nor removing, so rows that
  // refer to it are passed over.
  bool ComponentInstalling(const std::wstring& component) {
    int installed = 0;
    int action = 0;
    if (MsiGetComponentStateW(session_, component.c_str(), &installed, &action) != ERROR_SUCCESS)
      return false;
    return action == INSTALLSTATE_LOCAL;
  }
  bool ComponentRemoving(const std::wstring& component) {
    int installed = 0;
    int action = 0;
    if (MsiGetComponentStateW(session_, component.c_str(), &installed, &action) != ERROR_SUCCESS)
      return false;
    return action == INSTALLSTATE_ABSENT;
  }

  // Creates the folder and the missing ones above it; the undo removes those it made.
  UINT MakeFolder(const std::wstring& folder, Operation& operation) {
    auto host = Confined(folder);
    if (!host) return Refused(folder);
    std::vector<stdfs::path> made;
    // Walks up to the first folder that exists. When just C:\A is there, C:\A\B\C gives C and then
    // B, deepest first, which is the order the undo has to remove them in. The undo deletes empty
    // folders only, so one that has received other files stays.
    for (stdfs::path at = *host; !stdfs::exists(at); at = at.parent_path()) made.push_back(at);
    std::error_code error;
    stdfs::create_directories(*host, error);
    if (error) {
      log_.Line(L"Error 1310: cannot create the folder " + folder);
      return ERROR_INSTALL_FAILURE;
    }
    Chain(operation, [made] {
      std::error_code ignored;
      for (const auto& path : made) stdfs::remove(path, ignored);
    });
    return ERROR_SUCCESS;
  }
  // Puts the new undo in front of the earlier ones, so the parts of one operation are taken back
  // in reverse. InstallFile relies on it: the file is removed first, and its folder, made before
  // the file, is empty by then.
  static void Chain(Operation& operation, std::function<void()> undo) {
    auto earlier = std::move(operation.undo);
    operation.undo = [earlier = std::move(earlier), undo = std::move(undo)] {
      undo();
      if (earlier) earlier();
    };
  }
  UINT Refused(const std::wstring& path) {
    log_.Line(L"Error 1310: the path " + path + L" is not inside the host root.");
    return ERROR_INSTALL_FAILURE;
  }

  // The DACL the MsiLockPermissionsEx rows of the folder's Directory give
  // (the installer applies that table itself from Windows 7 on): the first
  // row whose condition holds; nothing when none does.
  std::optional<std::wstring> FolderLock(const std::wstring& directory) {
    for (const Row& row : Rows(L"SELECT `MsiLockPermissionsEx`, `LockObject`, `Table`, `SDDLText`, "
                               L"`Condition` FROM `MsiLockPermissionsEx`")) {
      if (row[2] != L"CreateFolder" || row[1] != directory) continue;
      if (!row[4].empty() && MsiEvaluateConditionW(session_, row[4].c_str()) != MSICONDITION_TRUE)
        continue;
      // Condition and text are resolved while the step is being built, with the properties of that
      // moment, as the step itself runs only with the script.
      return Format(row[3]);
    }
    return std::nullopt;
  }

  // What a folder's security is on the host: its owner, group and mode, and
  // the descriptor of its own when it has one.
  struct HostSecurity {
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t mode = 0;
    // Empty when the folder has no such attribute. RestoreHostSecurity then removes the attribute
    // instead of writing one.
    std::optional<std::vector<char>> descriptor;
  };
  // The folder itself, never what a link there points to.
  static int OpenFolder(const stdfs::path& path) {
    // Reading and restoring use the open descriptor for all further calls, so they deal with one
    // and the same folder even when the name is replaced in between.
    return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  static std::optional<HostSecurity> ReadHostSecurity(const stdfs::path& path) {
    const int fd = OpenFolder(path);
    if (fd < 0) return std::nullopt;
    std::optional<HostSecurity> saved;
    struct stat status {};
    if (::fstat(fd, &status) == 0) {
      saved = HostSecurity{status.st_uid, status.st_gid,
                           static_cast<mode_t>(status.st_mode & 07777), std::nullopt};
      // A call without a buffer returns the attribute's size. ENODATA just means that the folder
      // has no descriptor of its own; any other error empties the result, since an unknown
      // descriptor must not be mistaken for a missing one, which the undo would delete.
      const ssize_t size = ::fgetxattr(fd, security::kSecurityAttribute, nullptr, 0);
      if (size >= 0) {
        std::vector<char> bytes(static_cast<std::size_t>(size));
        const ssize_t read =
            ::fgetxattr(fd, security::kSecurityAttribute, bytes.data(), bytes.size());
        if (read >= 0) {
          bytes.resize(static_cast<std::size_t>(read));
          saved->descriptor = std::move(bytes);
        } else {
          saved.reset();
        }
      } else if (errno != ENODATA) {
        saved.reset();
      }
    }
    ::close(fd);
    return saved;
  }
  // Puts the folder back as it was; one that is not a folder any more
  // (removed, or replaced by a link) is left alone.
  static void RestoreHostSecurity(const stdfs::path& path, const HostSecurity& saved) {
    const int fd = OpenFolder(path);
    if (fd < 0) return;
    if (saved.descriptor) {
      ::fsetxattr(fd, security::kSecurityAttribute, saved.descriptor->data(),
                  saved.descriptor->size(), 0);
    } else {
      ::fremovexattr(fd, security::kSecurityAttribute);
    }
    struct stat status {};
    // The owner is changed only where it differs. The mode is set after it, so that the saved mode
    // is what remains even if the change of owner altered the mode bits.
    if (::fstat(fd, &status) == 0 && (status.st_uid != saved.uid || status.st_gid != saved.gid))
      (void)::fchown(fd, saved.uid, saved.gid);
    ::fchmod(fd, saved.mode);
    ::close(fd);
  }

  // Applies the lock's descriptor (its DACL, and the owner and group when it
  // names them) to the folder, whether the installation made it or found it;
  // the undo gives the folder its earlier owner, group, mode and descriptor.
  UINT LockFolder(const std::wstring& folder, const std::wstring& sddl, Operation& op) {
    sec::SecurityDescriptor wanted;
    if (sec::ParseSddl(WideToUtf8(sddl), &wanted) != ERROR_SUCCESS || !wanted.dacl) {
      log_.Line(L"Error 1926: the lock of " + folder + L" is no DACL: " + sddl);
      return ERROR_INSTALL_FAILURE;
    }
    auto host = Confined(folder);
    if (!host) return Refused(folder);
    const auto saved = ReadHostSecurity(*host);
    // Without the earlier state there could be no undo, so the step fails before it changes
    // anything.
    if (!saved) {
      log_.Line(L"Error 1926: the security of " + folder + L" cannot be read.");
      return ERROR_INSTALL_FAILURE;
    }
    // Registered before the change, so a call that fails halfway is taken back as well. In a
    // CreateFolder step this undo runs ahead of the one that removes the folder.
    Chain(op, [path = *host, before = *saved] { RestoreHostSecurity(path, before); });
    // The protected flag keeps the parent folder's entries from being inherited into this DACL.
    // Owner and group are announced only when the descriptor names them; otherwise the folder
    // keeps its own.
    DWORD information = sec::DACL_SECURITY_INFORMATION | sec::PROTECTED_DACL_SECURITY_INFORMATION;
    if (wanted.owner) information |= sec::OWNER_SECURITY_INFORMATION;
    if (wanted.group) information |= sec::GROUP_SECURITY_INFORMATION;
    const DWORD rc = sec::SetNamedSecurityInfoW(
        folder.c_str(), sec::SE_FILE_OBJECT, information, wanted.owner ? &*wanted.owner : nullptr,
        wanted.group ? &*wanted.group : nullptr, &*wanted.dacl);
    if (rc != ERROR_SUCCESS) {
      log_.Line(L"Error 1926: cannot set the security of " + folder + L" (" + std::to_wstring(rc) +
                L").");
      return ERROR_INSTALL_FAILURE;
    }
    return ERROR_SUCCESS;
  }

  void CreateFolders() {
    for (const Row& row : Rows(L"SELECT `Directory_`, `Component_` FROM `CreateFolder`")) {
      if (!ComponentInstalling(row[1])) continue;
      const std::wstring folder = Property(row[0]);
      const auto lock = FolderLock(row[0]);
      Schedule(L"CreateFolder " + folder, [this, folder, lock](Operation& op) {
        UINT rc = MakeFolder(folder, op);
        if (rc == ERROR_SUCCESS && lock) rc = LockFolder(folder, *lock, op);
        return rc;
      });
    }
  }

  struct FileEntry {
    std::wstring key, component, name, target;
    // True when the File row has a version. InstallFiles replaces such a file without comparing it
    // with the package's.
    bool versioned = false;
  };
  std::vector<FileEntry> Files() {
    std::vector<FileEntry> files;
    for (const Row& row :
         Rows(L"SELECT `File`, `Component_`, `FileName`, `Version` FROM `File`")) {
      std::wstring name = row[2];
      if (auto bar = name.find(L'|'); bar != std::wstring::npos) name = name.substr(bar + 1);
      // Files depend on components_, which SetStates fills, and a file of an unknown component is
      // left out. The folder comes from the directory's property at the time of the call.
      const auto component = components_.find(row[1]);
      if (component == components_.end()) continue;
      files.push_back({row[0], row[1], name, WithSlash(Property(component->second.first)) + name,
                       !row[3].empty()});
    }
    return files;
  }

  static bool SameContent(const stdfs::path& a, const stdfs::path& b) {
    std::error_code error;
    // The sizes are compared first, so files of different length are not read. A size that cannot
    // be determined counts as different content.
    if (stdfs::file_size(a, error) != stdfs::file_size(b, error) || error) return false;
    std::ifstream left(a, std::ios::binary);
    std::ifstream right(b, std::ios::binary);
    return std::equal(std::istreambuf_iterator<char>(left), {},
                      std::istreambuf_iterator<char>(right));
  }

  // Moves an existing file aside so that the undo can put it back.
  std::optional<stdfs::path> Backup(const stdfs::path& file) {
    // There are three results: nothing when no file was there, an empty path when the file could
    // not be moved, and otherwise the place where it is kept. symlink_status looks at the link
    // itself, so a link whose target is missing is moved aside too.
    if (!stdfs::exists(stdfs::symlink_status(file))) return std::nullopt;
    // Backups get running numbers instead of their own names, because files from different folders
    // may have the same name.
    const stdfs::path backup = RollbackFolder() / std::to_string(backups_++);
    std::error_code error;
    stdfs::create_directories(backup.parent_path(), error);
    stdfs::rename(file, backup, error);
    if (error) return stdfs::path();
    return backup;
  }
  void ChainRestore(Operation& op, const stdfs::path& file, const std::optional<stdfs::path>& kept) {
    // Removes what now stands at the place and then moves the old file back; where there was no
    // old file, the removal is all.
    Chain(op, [file, kept] {
      std::error_code ignored;
      stdfs::remove(file, ignored);
      if (kept && !kept->empty()) stdfs::rename(*kept, file, ignored);
    });
  }

  void InstallFiles() {
    for (const FileEntry& file : Files()) {
      if (!ComponentInstalling(file.component)) continue;
      Schedule(L"InstallFile " + file.target, [this, file](Operation& op) {
        // The source is the file's long name in the source folder (a program
        // of ours has no ".exe").
        stdfs::path source = source_dir_ / WideToUtf8(file.name);
        if (!stdfs::exists(source) && source.extension() == ".exe")
          source.replace_extension();
        std::error_code resolved;
        // A link in the source folder is resolved to its file here. When it leads nowhere,
        // `resolved` holds the error and the file is reported as missing.
        if (stdfs::is_symlink(source)) source = stdfs::canonical(source, resolved);
        if (resolved || !stdfs::is_regular_file(source)) {
          log_.Line(L"Error 1308: source file not found: " + source.wstring());
          return ERROR_INSTALL_FAILURE;
        }
        // Keeps everything up to and including the last backslash: "C:\App\bin\a.txt" gives
        // "C:\App\bin\".
        const std::wstring folder = file.target.substr(0, file.target.rfind(L'\\') + 1);
        if (UINT rc = MakeFolder(folder, op); rc != ERROR_SUCCESS) return rc;
        auto target = Confined(file.target);
        if (!target) return Refused(file.target);
        // An unversioned file that differs from the package's was changed on
        // the machine (a rule document a user edited): a reinstallation keeps it.
        if (!file.versioned && stdfs::is_regular_file(stdfs::symlink_status(*target)) &&
            !SameContent(source, *target)) {
          // Nothing of the file was touched, so it needs no undo; the one for the folder is
          // already registered by MakeFolder.
          log_.Line(L"File " + file.target + L" was changed since it was installed: kept.");
          return ERROR_SUCCESS;
        }
        const auto kept = Backup(*target);
        if (kept && kept->empty()) {
          log_.Line(L"Error 1306: the file " + file.target + L" is in use.");
          return ERROR_INSTALL_FAILURE;
        }
        // Registered before the copy starts, so a partly written target is removed too when the
        // copy fails.
        ChainRestore(op, *target, kept);
        // A copy, never a link: whatever later writes to the installed file
        // must not reach the package's.
        std::error_code error;
        stdfs::copy_file(source, *target, stdfs::copy_options::overwrite_existing, error);
        if (error) {
          log_.Line(L"Error 1305: cannot write " + file.target);
          return ERROR_INSTALL_FAILURE;
        }
        return ERROR_SUCCESS;
      });
    }
  }

  void RemoveFiles() {
    for (const FileEntry& file : Files()) {
      if (!ComponentRemoving(file.component)) continue;
      Schedule(L"RemoveFile " + file.target, [this, file](Operation& op) {
        auto target = Confined(file.target);
        if (!target) return Refused(file.target);
        // The removal is a move into the rollback folder, and the content is really gone only when
        // CommitScript deletes that folder. A file that is already missing gives no backup, and
        // the step still succeeds.
        const auto kept = Backup(*target);
        if (kept && kept->empty()) {
          log_.Line(L"Error 1306: the file " + file.target + L" is in use.");
          return ERROR_INSTALL_FAILURE;
        }
        Chain(op, [target = *target, kept] {
          std::error_code ignored;
          if (kept) stdfs::rename(*kept, target, ignored);
        });
        return ERROR_SUCCESS;
      });
    }
  }

  // The product's own folders that are empty, deepest first.
  void RemoveFolders() {
    std::vector<std::wstring> folders = product_folders_;
    // A folder's path is longer than that of any folder above it, so sorting by length puts
    // children first: "C:\App\logs\" has 12 characters, "C:\App\" has 7. Once logs is gone, App
    // may be empty and can go in the same pass.
    std::sort(folders.begin(), folders.end(),
              [](const std::wstring& a, const std::wstring& b) { return a.size() > b.size(); });
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
    Schedule(L"RemoveFolders", [folders](Operation& op) {
      for (const std::wstring& folder : folders) {
        auto host = Confined(folder);
        std::error_code error;
        // A folder that still holds something, such as files the product did not install, stays
        // and is not an error.
        if (!host || !stdfs::is_directory(stdfs::symlink_status(*host)) ||
            !stdfs::is_empty(*host, error))
          continue;
        if (stdfs::remove(*host, error))
          Chain(op, [path = *host] {
            std::error_code ignored;
            stdfs::create_directories(path, ignored);
          });
      }
      return ERROR_SUCCESS;
    });
  }

  // ---- Registry ----
  struct RegistryEntry {
    HKEY root;
    // Key and name are formatted when the row is read, the value is not: WriteValue has to see the
    // type prefix of the raw value before any property is put into it.
    std::wstring key, name, value, component;
  };
  std::vector<RegistryEntry> RegistryRows() {
    std::vector<RegistryEntry> entries;
    for (const Row& row :
         Rows(L"SELECT `Root`, `Key`, `Name`, `Value`, `Component_` FROM `Registry`")) {
      const long root = std::wcstol(row[0].c_str(), nullptr, 10);
      // Roots 0, 1 and 3 have their own hives; every other number goes to the local machine. That
      // covers 2 and also -1, which leaves the choice to the kind of installation, here one for
      // all users (ALLUSERS is 1).
      HKEY hive = root == 0   ? HKEY_CLASSES_ROOT
                  : root == 1 ? HKEY_CURRENT_USER
                  : root == 3 ? HKEY_USERS
                              : HKEY_LOCAL_MACHINE;
      entries.push_back({hive, Format(row[1]), Format(row[2]), row[3], row[4]});
    }
    return entries;
  }

  struct SavedValue {
    // False for a missing value as well as for a missing key; Restore then deletes the value.
    bool present = false;
    DWORD type = 0;
    std::vector<BYTE> data;
  };
  static SavedValue Save(HKEY root, const std::wstring& key, const std::wstring& name) {
    SavedValue saved;
    HKEY handle = nullptr;
    if (reg::RegOpenKeyEx(root, key, 0, reg::KEY_READ, &handle) != ERROR_SUCCESS) return saved;
    DWORD size = 0;
    if (reg::RegQueryValueEx(handle, name, &saved.type, nullptr, &size) == ERROR_SUCCESS) {
      saved.data.resize(size);
      saved.present =
          reg::RegQueryValueEx(handle, name, &saved.type, saved.data.data(), &size) ==
          ERROR_SUCCESS;
    }
    reg::RegCloseKey(handle);
    return saved;
  }
  static void Restore(HKEY root, const std::wstring& key, const std::wstring& name,
                      const SavedValue& saved) {
    HKEY handle = nullptr;
    // Creating instead of opening brings the key back when it is gone, as after UnregisterProduct,
    // which deletes the whole key before its undo restores the values.
    if (reg::RegCreateKeyEx(root, key, 0, reg::KEY_ALL_ACCESS, &handle) != ERROR_SUCCESS) return;
    if (saved.present) {
      reg::RegSetValueEx(handle, name, saved.type, saved.data.data(),
                         static_cast<DWORD>(saved.data.size()));
    } else {
      reg::RegDeleteValue(handle, name);
    }
    reg::RegCloseKey(handle);
  }
  // Removes the key and its parents while they are empty, never the hive's first level.
  static std::vector<std::wstring> PruneKeys(HKEY root, std::wstring key) {
    std::vector<std::wstring> removed;
    // With "Software\Maker\App" empty, App is deleted, then Maker if that left it empty;
    // "Software" has no backslash and ends the loop. A key that is missing already is passed over
    // in favour of its parent, and the first one still in use stops the climb. The result lists
    // the deleted keys deepest first.
    while (key.find(L'\\') != std::wstring::npos) {
      HKEY handle = nullptr;
      if (reg::RegOpenKeyEx(root, key, 0, reg::KEY_READ, &handle) != ERROR_SUCCESS) {
        key = key.substr(0, key.rfind(L'\\'));
        continue;
      }
      reg::RegKeyInfo info;
      const bool empty = reg::RegQueryInfoKey(handle, &info) == ERROR_SUCCESS &&
                         info.subkeys == 0 && info.values == 0;
      reg::RegCloseKey(handle);
      if (!empty || reg::RegDeleteKey(root, key) != ERROR_SUCCESS) break;
      removed.push_back(key);
      key = key.substr(0, key.rfind(L'\\'));
    }
    return removed;
  }

  UINT WriteValue(const RegistryEntry& entry, Operation& op) {
    HKEY handle = nullptr;
    std::vector<std::wstring> made;
    // Collects the keys that do not exist yet, from the entry's own key upwards, before
    // RegCreateKeyEx makes them all. The undo deletes exactly these, children before parents, and
    // leaves keys that were there before.
    for (std::wstring at = entry.key;;) {
      HKEY probe = nullptr;
      if (reg::RegOpenKeyEx(entry.root, at, 0, reg::KEY_READ, &probe) == ERROR_SUCCESS) {
        reg::RegCloseKey(probe);
        break;
      }
      made.push_back(at);
      if (at.find(L'\\') == std::wstring::npos) break;
      at = at.substr(0, at.rfind(L'\\'));
    }
    if (reg::RegCreateKeyEx(entry.root, entry.key, 0, reg::KEY_ALL_ACCESS, &handle) !=
        ERROR_SUCCESS) {
      log_.Line(L"Error 1402: cannot open key " + entry.key);
      return ERROR_INSTALL_FAILURE;
    }
    const HKEY root = entry.root;
    Chain(op, [root, made] {
      for (const auto& key : made) reg::RegDeleteKey(root, key);
    });
    LONG rc = ERROR_SUCCESS;
    // With an empty value these three names mark a row that is about the key itself: the key was
    // created above, and no value is written.
    if (!(entry.value.empty() && (entry.name == L"+" || entry.name == L"*" || entry.name == L"-"))) {
      const SavedValue saved = Save(entry.root, entry.key, entry.name);
      // Chained after the undo for the keys and so run before it: the value is put back or deleted
      // first, then the new keys can go.
      Chain(op, [root, key = entry.key, name = entry.name, saved] {
        Restore(root, key, name, saved);
      });
      const std::wstring& value = entry.value;
      // The prefix gives the type: "#%" an expandable text, "##" a text that starts with "#", a
      // single "#" a number. "##1" writes the text "#1", "#1" the number 1, and a lone "#" is
      // plain text. The prefix is read before formatting, so "[P]" with P set to "#5" writes the
      // text "#5" and no number.
      if (value.size() > 1 && value[0] == L'#' && value[1] == L'%') {
        rc = reg::SetStringValue(handle, entry.name, Format(value.substr(2)), reg::REG_EXPAND_SZ);
      } else if (value.size() > 1 && value[0] == L'#' && value[1] == L'#') {
        rc = reg::SetStringValue(handle, entry.name, Format(value.substr(1)));
      } else if (value.size() > 1 && value[0] == L'#') {
        const std::wstring number = Format(value.substr(1));
        // Parsed in 64 bits and then cut to 32, so "#4294967295" and "#-1" both store 0xFFFFFFFF.
        rc = reg::SetDwordValue(handle, entry.name,
                                static_cast<DWORD>(std::wcstoll(number.c_str(), nullptr, 10)));
      } else {
        rc = reg::SetStringValue(handle, entry.name, Format(value));
      }
    }
    reg::RegCloseKey(handle);
    if (rc != ERROR_SUCCESS) {
      log_.Line(L"Error 1406: cannot write value " + entry.name + L" of key " + entry.key);
      return ERROR_INSTALL_FAILURE;
    }
    return ERROR_SUCCESS;
  }

  void WriteRegistryValues() {
    for (const RegistryEntry& entry : RegistryRows()) {
      if (!ComponentInstalling(entry.component)) continue;
      Schedule(L"WriteRegistryValue " + entry.key + L" " + entry.name,
               [this, entry](Operation& op) { return WriteValue(entry, op); });
    }
  }

  void RemoveRegistryValues() {
    for (const RegistryEntry& entry : RegistryRows()) {
      if (!ComponentRemoving(entry.component)) continue;
      Schedule(L"RemoveRegistryValue " + entry.key + L" " + entry.name, [entry](Operation& op) {
        const SavedValue saved = Save(entry.root, entry.key, entry.name);
        HKEY handle = nullptr;
        if (reg::RegOpenKeyEx(entry.root, entry.key, 0, reg::KEY_ALL_ACCESS, &handle) ==
            ERROR_SUCCESS) {
          reg::RegDeleteValue(handle, entry.name);
          reg::RegCloseKey(handle);
        }
        const HKEY root = entry.root;
        // Runs after the value is deleted and its key closed, so that the key counts as empty if
        // this was its last value.
        const auto removed = PruneKeys(root, entry.key);
        Chain(op, [root, entry, saved, removed] {
          // The list has the deepest key first; walking it backwards recreates the parents before
          // their children.
          for (auto it = removed.rbegin(); it != removed.rend(); ++it) {
            HKEY made = nullptr;
            if (reg::RegCreateKeyEx(root, *it, 0, reg::KEY_ALL_ACCESS, &made) == ERROR_SUCCESS)
              reg::RegCloseKey(made);
          }
          Restore(root, entry.key, entry.name, saved);
        });
        return ERROR_SUCCESS;
      });
    }
  }

  // ---- Services ----
  struct ServiceEntry {
    std::wstring name, display_name, start_name, arguments, component, description;
    DWORD type = 0, start = 0, error_control = 0;
  };
  std::vector<ServiceEntry> Services() {
    std::vector<ServiceEntry> services;
    for (const Row& row :
         Rows(L"SELECT `Name`, `DisplayName`, `ServiceType`, `StartType`, `ErrorControl`, "
              L"`StartName`, `Arguments`, `Component_`, `Description` FROM `ServiceInstall`")) {
      ServiceEntry entry;
      entry.name = Format(row[0]);
      entry.display_name = Format(row[1]);
      entry.type = static_cast<DWORD>(std::wcstoul(row[2].c_str(), nullptr, 10));
      entry.start = static_cast<DWORD>(std::wcstoul(row[3].c_str(), nullptr, 10));
      entry.error_control = static_cast<DWORD>(std::wcstoul(row[4].c_str(), nullptr, 10));
      // A service without an account in its row runs as LocalSystem, the default of the Windows
      // service manager.
      entry.start_name = row[5].empty() ? L"LocalSystem" : Format(row[5]);
      entry.arguments = Format(row[6]);
      entry.component = row[7];
      entry.description = Format(row[8]);
      services.push_back(std::move(entry));
    }
    return services;
  }
  // The service's program: its component's key file.
  std::wstring ServiceBinary(const ServiceEntry& entry) {
    const auto component = components_.find(entry.component);
    if (component == components_.end()) return {};
    for (const FileEntry& file : Files()) {
      if (file.key == component->second.second) {
        // The path is quoted because it may contain blanks, and the arguments follow outside the
        // quotes: "C:\Program Files\App\svc.exe" -k. Without quotes the program's name could be
        // taken to end at the first blank.
        std::wstring line = L"\"" + file.target + L"\"";
        if (!entry.arguments.empty()) line += L" " + entry.arguments;
        return line;
      }
    }
    // Reached when the component's key path is not a file of the package. InstallServices treats
    // the empty line as an error.
    return {};
  }

  scm::QueryServiceConfigW ServiceConfig(const ServiceEntry& entry) {
    scm::QueryServiceConfigW config;
    config.dwServiceType = entry.type;
    config.dwStartType = entry.start;
    config.dwErrorControl = entry.error_control;
    config.lpBinaryPathName = ServiceBinary(entry);
    config.lpDisplayName = entry.display_name;
    config.lpServiceStartName = entry.start_name;
    return config;
  }

  void InstallServices() {
    for (const ServiceEntry& entry : Services()) {
      if (!ComponentInstalling(entry.component)) continue;
      Schedule(L"InstallService " + entry.name, [this, entry](Operation& op) {
        scm::ScManager manager;
        DWORD rc = scm::OpenSCManager(nullptr, nullptr, scm::SC_MANAGER_ALL_ACCESS, &manager);
        const scm::QueryServiceConfigW config = ServiceConfig(entry);
        if (rc == ERROR_SUCCESS && config.lpBinaryPathName.empty()) {
          log_.Line(L"Error 1923: service " + entry.name + L" has no key file to run.");
          return ERROR_INSTALL_FAILURE;
        }
        if (rc == ERROR_SUCCESS) rc = scm::CreateService(manager, entry.name, config);
        if (rc == ERROR_SERVICE_EXISTS) return ERROR_SUCCESS;  // an upgrade keeps it
        if (rc != ERROR_SUCCESS) {
          log_.Line(L"Error 1923: service " + entry.name + L" could not be installed (" +
                    std::to_wstring(rc) + L").");
          return ERROR_INSTALL_FAILURE;
        }
        // Reached only when this step created the service. One that existed before has returned
        // above, so a rollback does not delete a service the run did not make.
        Chain(op, [name = entry.name] { DeleteService(name); });
        return ERROR_SUCCESS;
      });
    }
  }
  static DWORD DeleteService(const std::wstring& name) {
    scm::ScManager manager;
    DWORD rc = scm::OpenSCManager(nullptr, nullptr, scm::SC_MANAGER_ALL_ACCESS, &manager);
    scm::ScService service;
    if (rc == ERROR_SUCCESS) rc = scm::OpenService(manager, name, scm::SERVICE_ALL_ACCESS, &service);
    if (rc == ERROR_SUCCESS) rc = scm::DeleteService(service);
    return rc;
  }

  void StopServices() {
    for (const ServiceEntry& entry : Services()) {
      if (!ComponentRemoving(entry.component)) continue;
      // Asks the service to stop and goes on without looking at the answer, so a service that is
      // missing or not running does not hold up the removal.
      Schedule(L"StopService " + entry.name, [name = entry.name](Operation&) {
        scm::ScManager manager;
        scm::ScService service;
        if (scm::OpenSCManager(nullptr, nullptr, scm::SC_MANAGER_ALL_ACCESS, &manager) ==
                ERROR_SUCCESS &&
            scm::OpenService(manager, name, scm::SERVICE_ALL_ACCESS, &service) == ERROR_SUCCESS) {
          scm::ServiceStatus status;
          scm::ControlService(service, scm::SERVICE_CONTROL_STOP, &status);
        }
        return ERROR_SUCCESS;
      });
    }
  }

  void DeleteServices() {
    for (const ServiceEntry& entry : Services()) {
      if (!ComponentRemoving(entry.component)) continue;
      Schedule(L"DeleteService " + entry.name, [this, entry](Operation& op) {
        scm::ScManager manager;
        DWORD rc = scm::OpenSCManager(nullptr, nullptr, scm::SC_MANAGER_ALL_ACCESS, &manager);
        scm::ScService service;
        if (rc == ERROR_SUCCESS)
          rc = scm::OpenService(manager, entry.name, scm::SERVICE_ALL_ACCESS, &service);
        // A service that is already gone is what the step wanted, and it needs no undo.
        if (rc == ERROR_SERVICE_DOES_NOT_EXIST) return ERROR_SUCCESS;
        const scm::QueryServiceConfigW config = ServiceConfig(entry);
        if (rc == ERROR_SUCCESS) rc = scm::DeleteService(service);
        if (rc != ERROR_SUCCESS) {
          log_.Line(L"Error 1922: service " + entry.name + L" could not be deleted (" +
                    std::to_wstring(rc) + L").");
          return ERROR_INSTALL_FAILURE;
        }
        // The undo creates the service from the package's own ServiceInstall row, captured here as
        // a complete configuration.
        Chain(op, [name = entry.name, config] {
          scm::ScManager again;
          if (scm::OpenSCManager(nullptr, nullptr, scm::SC_MANAGER_ALL_ACCESS, &again) ==
              ERROR_SUCCESS)
            scm::CreateService(again, name, config);
        });
        return ERROR_SUCCESS;
      });
    }
  }

  // ---- Product registration ----
  struct SavedProduct {
    bool present = false;
    std::vector<std::pair<std::wstring, std::wstring>> properties;
  };
  static std::wstring ProductInfo(const std::wstring& code, const wchar_t* name) {
    // Asks for the length first and then for the text, as Field does for records. An unknown
    // product or property gives an empty text.
    DWORD size = 0;
    if (MsiGetProductInfoW(code.c_str(), name, nullptr, &size) != ERROR_SUCCESS) return {};
    std::wstring text(size + 1, L'\0');
    DWORD length = size + 1;
    MsiGetProductInfoW(code.c_str(), name, text.data(), &length);
    text.resize(length);
    return text;
  }
  static SavedProduct SaveProduct(const std::wstring& code) {
    SavedProduct saved;
    saved.present = ProductInstalled(code);
    if (!saved.present) return saved;
    // The same five properties that RegisterProduct writes. One added there has to be added here
    // too, or an undo would lose its earlier value.
    for (const wchar_t* name :
         {INSTALLPROPERTY_INSTALLEDPRODUCTNAME, INSTALLPROPERTY_VERSIONSTRING,
          INSTALLPROPERTY_PUBLISHER, INSTALLPROPERTY_INSTALLLOCATION, L"UpgradeCode"}) {
      std::wstring value = ProductInfo(code, name);
      if (!value.empty()) saved.properties.emplace_back(name, std::move(value));
    }
    return saved;
  }
  static void RestoreProduct(const std::wstring& code, const SavedProduct& saved) {
    // An exception must not leave an undo: it would end the loop in RollBack and leave the earlier
    // steps standing.
    try {
      if (saved.present) {
        testing::SetProductInfo(code, saved.properties);
      } else {
        testing::RemoveProductInfo(code);
        testing::RemoveProduct(code);
      }
    } catch (const std::exception&) {
    }
  }
  // Serves both directions: RegisterProduct writes these names and values, UnregisterProduct uses
  // the names to save what is there.
  std::vector<std::pair<std::wstring, std::wstring>> UninstallValues() {
    return {{L"DisplayName", Property(L"ProductName")},
            {L"DisplayVersion", Property(L"ProductVersion")},
            {L"Publisher", Property(L"Manufacturer")},
            {L"InstallLocation", Property(L"INSTALLDIR")},
            {L"UninstallString", L"MsiExec.exe /X" + product_code_}};
  }

  // On removal the product's registration goes.
  void RegisterOrUnregisterProduct() {
    if (Removing()) {
      UnregisterProduct();
    } else {
      RegisterProduct();
    }
  }

  void RegisterProduct() {
    Schedule(L"RegisterProduct " + product_code_, [this](Operation& op) {
      const SavedProduct saved = SaveProduct(product_code_);
      std::vector<std::pair<std::wstring, std::wstring>> properties = {
          {INSTALLPROPERTY_INSTALLEDPRODUCTNAME, Property(L"ProductName")},
          {INSTALLPROPERTY_VERSIONSTRING, Property(L"ProductVersion")},
          {INSTALLPROPERTY_PUBLISHER, Property(L"Manufacturer")},
          {INSTALLPROPERTY_INSTALLLOCATION, Property(L"INSTALLDIR")}};
      if (!Property(L"UpgradeCode").empty())
        properties.emplace_back(L"UpgradeCode", Property(L"UpgradeCode"));
      // A reinstallation keeps the patch list it finds. An empty list is created only where there
      // was none, and only then does the undo remove it.
      const bool had_patches = stdfs::exists(testing::PatchListPath(product_code_));
      try {
        testing::SetProductInfo(product_code_, properties);
        if (!had_patches) testing::SetPatches(product_code_, {});
      } catch (const std::exception& error) {
        log_.Line(L"Error 1402: the product cannot be registered: " + Utf8ToWide(error.what()));
        return ERROR_INSTALL_FAILURE;
      }
      const std::wstring code = product_code_;
      Chain(op, [code, saved, had_patches] {
        RestoreProduct(code, saved);
        std::error_code ignored;
        if (!had_patches) stdfs::remove(testing::PatchListPath(code), ignored);
      });
      for (const auto& [name, value] : UninstallValues()) {
        RegistryEntry entry{HKEY_LOCAL_MACHINE, kUninstallKey + product_code_, name, value,
                            L""};
        // WriteValue adds its undo to the same operation, so a failure at a later value takes back
        // the earlier ones and then the registration. The entry's component is empty because
        // WriteValue does not look at it.
        if (UINT rc = WriteValue(entry, op); rc != ERROR_SUCCESS) return rc;
      }
      return ERROR_SUCCESS;
    });
  }

  void UnregisterProduct() {
    Schedule(L"UnpublishProduct " + product_code_, [this](Operation& op) {
      // Everything the undo needs is read before the first deletion, since it can be had from
      // nowhere else afterwards.
      const SavedProduct saved = SaveProduct(product_code_);
      std::vector<std::pair<std::wstring, SavedValue>> values;
      const std::wstring key = kUninstallKey + product_code_;
      for (const auto& [name, value] : UninstallValues())
        values.emplace_back(name, Save(HKEY_LOCAL_MACHINE, key, name));
      std::error_code ignored;
      const stdfs::path patches = testing::PatchListPath(product_code_);
      // Moving the patch list aside removes it and keeps it for the undo in one step.
      const auto kept_patches = Backup(patches);
      testing::RemoveProductInfo(product_code_);
      reg::RegDeleteTree(HKEY_LOCAL_MACHINE, key);
      reg::RegDeleteKey(HKEY_LOCAL_MACHINE, key);
      const std::wstring code = product_code_;
      Chain(op, [code, saved, values, key, patches, kept_patches] {
        RestoreProduct(code, saved);
        for (const auto& [name, value] : values) Restore(HKEY_LOCAL_MACHINE, key, name, value);
        std::error_code failed;
        if (kept_patches && !kept_patches->empty()) stdfs::rename(*kept_patches, patches, failed);
      });
      return ERROR_SUCCESS;
    });
  }

  // ---- AppSearch ----
  // Each AppSearch property found through its RegLocator row (raw values,
  // msidbLocatorTypeRawValue: a number as "#n", an expandable text as "#%text")
  // is set; one not found keeps its value.
  UINT AppSearch() {
    const auto locators = Rows(L"SELECT `Signature_`, `Root`, `Key`, `Name`, `Type` FROM `RegLocator`");
    for (const Row& search : Rows(L"SELECT `Property`, `Signature_` FROM `AppSearch`")) {
      auto locator = std::find_if(locators.begin(), locators.end(),
                                  [&](const Row& r) { return r[0] == search[1]; });
      if (locator == locators.end()) continue;
      const Row& row = *locator;
      // The low four bits are the kind of locator, so flags above them do not matter: 18 is 0x12
      // and still a raw value.
      if ((std::wcstol(row[4].c_str(), nullptr, 10) & 0x0F) != 2) {
        log_.Line(L"AppSearch: signature " + row[0] + L" is not a raw registry value; skipped.");
        continue;
      }
      const long root = std::wcstol(row[1].c_str(), nullptr, 10);
      const HKEY hive = root == 0 ? HKEY_CLASSES_ROOT
                        : root == 1 ? HKEY_CURRENT_USER
                        : root == 3 ? HKEY_USERS
                                    : HKEY_LOCAL_MACHINE;
      const SavedValue value = Save(hive, Format(row[2]), Format(row[3]));
      if (!value.present) continue;
      std::wstring text;
      if (value.type == reg::REG_DWORD && value.data.size() == 4) {
        DWORD number = 0;
        // Copied and not cast, since the byte buffer need not be aligned for a DWORD. The text is
        // the unsigned number: a value of 5 gives "#5".
        std::memcpy(&number, value.data.data(), 4);
        text = L"#" + std::to_wstring(number);
      } else if (value.type == reg::REG_SZ || value.type == reg::REG_EXPAND_SZ) {
        // Registry text has two bytes per character, the low one first, and is put together by
        // hand because wchar_t may be wider: 0x41 0x00 gives "A". An odd byte at the end is
        // ignored, and the first NUL ends the text.
        for (std::size_t i = 0; i + 1 < value.data.size(); i += 2) {
          const wchar_t c = static_cast<wchar_t>(value.data[i] | (value.data[i + 1] << 8));
          if (c == L'\0') break;
          text += c;
        }
        if (value.type == reg::REG_EXPAND_SZ) text = L"#%" + text;
      } else {
        continue;
      }
      SetProperty(search[0], text);
      log_.Line(L"AppSearch: property " + search[0] + L" found.");
    }
    return ERROR_SUCCESS;
  }

  // ---- Upgrades ----
  // Each Upgrade row's ActionProperty lists the installed products of its
  // upgrade code within its versions (msidbUpgradeAttributesVersionMinInclusive
  // 0x100 and VersionMaxInclusive 0x200); OnlyDetect (0x2) rows are not removed.
  static std::vector<int> Version(const std::wstring& text) {
    // Gives exactly four numbers, filled up with zeros, so that the vectors compare part by part:
    // "1.10" becomes 1, 10, 0, 0 and is greater than "1.9", which as text it would not be. Parts
    // beyond the fourth are dropped.
    std::vector<int> parts;
    for (std::size_t start = 0; start <= text.size() && !text.empty();) {
      const std::size_t dot = std::min(text.find(L'.', start), text.size());
      parts.push_back(static_cast<int>(std::wcstol(text.substr(start, dot - start).c_str(), nullptr, 10)));
      start = dot + 1;
    }
    parts.resize(4, 0);
    return parts;
  }
  UINT FindRelatedProducts() {
    if (Removing()) return ERROR_SUCCESS;
    for (const Row& row : Rows(L"SELECT `UpgradeCode`, `VersionMin`, `VersionMax`, `Attributes`, "
                               L"`ActionProperty` FROM `Upgrade`")) {
      const long attributes = std::wcstol(row[3].c_str(), nullptr, 10);
      // A GUID in braces has 38 characters, and the terminator makes 39.
      wchar_t code[39] = {};
      for (DWORD index = 0;
           MsiEnumRelatedProductsW(row[0].c_str(), 0, index, code) == ERROR_SUCCESS; ++index) {
        // In a reinstallation the product finds itself under its own upgrade code; it must not end
        // up among the products to be removed.
        if (code == product_code_) continue;
        const auto version = Version(ProductInfo(code, INSTALLPROPERTY_VERSIONSTRING));
        // An empty bound leaves its side open. A version equal to the bound counts only with the
        // matching bit: with a minimum of 1.0.0, version 1.0.0 is found when 0x100 is set and
        // passed over when it is not. The maximum works the same way with 0x200.
        if (!row[1].empty()) {
          const auto min = Version(row[1]);
          if (version < min || (version == min && !(attributes & 0x100))) continue;
        }
        if (!row[2].empty()) {
          const auto max = Version(row[2]);
          if (version > max || (version == max && !(attributes & 0x200))) continue;
        }
        std::wstring list = Property(row[4]);
        // The property collects the codes, separated by semicolons, behind whatever it held before
        // this row.
        SetProperty(row[4], list.empty() ? std::wstring(code) : list + L";" + code);
        if (!(attributes & 0x2)) related_.push_back(code);
        log_.Line(L"FindRelatedProducts: found the related product " + std::wstring(code) +
                  L" (" + row[4] + L").");
      }
    }
    return ERROR_SUCCESS;
  }
  // Removes the older products; their data (files the package did not
  // install) stays for the new one. Before InstallInitialize the removals are
  // done at once and stay done whatever follows; between InstallInitialize
  // and InstallFinalize they are a step of the script: a later failure puts
  // the older products back as they were, and their commit actions wait for
  // the end of the script.
  UINT RemoveExistingProducts() {
    if (!in_script_) return RemoveRelatedProducts(nullptr);
    // related_ is filled by FindRelatedProducts, so that action has to come earlier in the
    // sequence for anything to be removed here.
    if (!related_.empty())
      Schedule(L"RemoveExistingProducts",
               [this](Operation& op) { return RemoveRelatedProducts(&op); });
    return ERROR_SUCCESS;
  }
  UINT RemoveRelatedProducts(Operation* op) {
    for (const std::wstring& code : related_) {
      Request removal;
      removal.mode = Request::Mode::kRemove;
      removal.package = code;
      // Tells the older package that it is being replaced, so its conditions can tell an upgrade
      // from a plain removal.
      removal.properties = {{L"UPGRADINGPRODUCTCODE", product_code_}};
      log_.Line(L"RemoveExistingProducts: removing " + code + L".");
      stdfs::path package;
      stdfs::path source;
      UINT rc = LocatePackage(removal, log_, &package, &source);
      // Shared because the undo and the commit function both hold the nested installation. It
      // stays alive with its open session and its backups until the outer script drops the
      // operation.
      std::shared_ptr<Installation> run;
      if (rc == ERROR_SUCCESS) {
        run = std::make_shared<Installation>(removal, log_, op != nullptr);
        rc = run->Run(package, source);
      }
      if (rc != ERROR_SUCCESS) {
        log_.Line(L"RemoveExistingProducts: the removal of " + code + L" failed with " +
                  std::to_wstring(rc) + L".");
        return ERROR_INSTALL_FAILURE;
      }
      if (op == nullptr) continue;
      // Reached only for a removal that succeeded; one that failed has rolled itself back. When a
      // later product in the list fails, this undo brings back those removed before it.
      Chain(*op, [run] { run->Undo(); });
      auto earlier = std::move(op->commit);
      // Commits run in the order of the removals, while Chain runs the undos the other way round.
      op->commit = [earlier = std::move(earlier), run] {
        if (earlier) earlier();
        run->Commit();
      };
    }
    return ERROR_SUCCESS;
  }

  // ---- Running the script ----
  UINT RunDeferred(const ScriptEntry& entry, bool rollback) {
    auto custom = Rows(L"SELECT `Action`, `Type`, `Source`, `Target` FROM `CustomAction`");
    auto it = std::find_if(custom.begin(), custom.end(),
                           [&](const Row& r) { return r[0] == entry.action; });
    if (it == custom.end()) return ERROR_INSTALL_FAILURE;
    log_.Action(rollback ? L"Rollback action" : L"Deferred action", entry.action);
    log_.Line(L"CustomActionData: " +
              ((entry.type & kHideTarget) || hidden_names_.count(entry.action)
                   ? std::wstring(kHidden)
                   : entry.data));
    // Each deferred action gets a fresh session that holds its data, the product code and the
    // user's SID but no database. The values are set from the host's side, because a deferred
    // session refuses MsiSetPropertyW.
    const MSIHANDLE deferred = host::CreateDeferredSession(entry.data);
    host::SetProperty(deferred, L"ProductCode", product_code_);
    host::SetProperty(deferred, L"UserSID", Property(L"UserSID"));
    if (rollback) host::SetMode(deferred, MSIRUNMODE_ROLLBACK, true);
    if (entry.kind == ScriptEntry::Kind::kCommit) host::SetMode(deferred, MSIRUNMODE_COMMIT, true);
    UINT result = RunCustomAction(*it, deferred);
    MsiCloseHandle(deferred);
    // A rollback runs to its end whatever the user does.
    if (!rollback) result = CancelledDuring(entry.action, result);
    if (entry.type & kContinue) result = ERROR_SUCCESS;
    log_.Line(std::wstring(rollback ? L"Rollback action" : L"Deferred action") + L" ended: " +
              entry.action + L". Return value " +
              (result == ERROR_SUCCESS            ? L"1"
               : result == ERROR_INSTALL_USEREXIT ? L"2"
                                                  : L"3") +
              L".");
    return result;
  }

  UINT RunScript() {
    // Set before the first step, so that Run does not start the script again after
    // InstallFinalize, whatever the outcome.
    script_done_ = true;
    UINT failure = ERROR_SUCCESS;
    for (const ScriptEntry& entry : script_) {
      switch (entry.kind) {
        case ScriptEntry::Kind::kRollback:
          // Nothing runs here; the action merely becomes due. In the order R1, A, R2, B a failure
          // in A undoes A and then runs R1, while R2 was not reached and does not run. A rollback
          // action therefore has to stand before the step it takes back.
          done_.push_back(&entry);
          continue;
        case ScriptEntry::Kind::kCommit:
          commits_.push_back(&entry);
          continue;
        case ScriptEntry::Kind::kOperation: {
          log_.Line(L"Executing op: " + entry.operation->name);
          // Listed before it runs, so that a step failing halfway has the parts it already
          // registered undone as well.
          done_.push_back(&entry);
          failure = entry.operation->run();
          break;
        }
        case ScriptEntry::Kind::kDeferred:
          // Not added to done_: a deferred action has no undo of its own and relies on a rollback
          // action scheduled before it.
          failure = RunDeferred(entry, false);
          break;
      }
      if (failure != ERROR_SUCCESS) break;
    }
    if (failure != ERROR_SUCCESS) {
      failure = failure == ERROR_INSTALL_USEREXIT ? ERROR_INSTALL_USEREXIT : ERROR_INSTALL_FAILURE;
      log_.Line(L"Installation failed with " + std::to_wstring(failure) +
                L": rolling back what the script did.");
      RollBack();
      return failure;
    }
    // A nested run keeps done_ and commits_ as they are; the outer script later calls Undo or
    // Commit on it.
    if (!within_script_) CommitScript();
    return ERROR_SUCCESS;
  }

  // The rollback actions that became due and the undo of every operation
  // done, in reverse order.
  void RollBack() {
    for (auto it = done_.rbegin(); it != done_.rend(); ++it) {
      if ((*it)->kind == ScriptEntry::Kind::kRollback) {
        // The result is ignored, so a failing rollback action does not keep the remaining steps
        // from being undone.
        RunDeferred(**it, true);
      } else if ((*it)->operation->undo) {
        log_.Line(L"Rollback op: " + (*it)->operation->name);
        (*it)->operation->undo();
      }
    }
    done_.clear();
    commits_.clear();
    std::error_code ignored;
    // Last, because the undo functions above move their files back out of this folder.
    stdfs::remove_all(RollbackFolder(), ignored);
  }

  void CommitScript() {
    // The results are ignored: the machine is already in its new state, and a failing commit
    // action does not turn the success into a failure.
    for (const ScriptEntry* entry : commits_) RunDeferred(*entry, false);
    for (const ScriptEntry* entry : done_) {
      if (entry->kind == ScriptEntry::Kind::kOperation && entry->operation->commit)
        entry->operation->commit();
    }
    done_.clear();
    commits_.clear();
    std::error_code ignored;
    // From here on nothing can be undone, since this deletes the replaced and removed files for
    // good.
    stdfs::remove_all(RollbackFolder(), ignored);
  }

  stdfs::path RollbackFolder() const {
    // Derived from the session copy's name, so a nested run has a folder of its own:
    // session-77-1.msi gives session-77-1-rollback, and clearing one does not touch the other's
    // backups.
    return work_.parent_path() / (work_.stem().string() + "-rollback");
  }

  void CachePackage(const stdfs::path& package) {
    auto cached = CachedPackage(product_code_);
    if (!cached) return;
    std::error_code error;
    stdfs::create_directories(cached->parent_path(), error);
    // A reinstallation may run from the cached package itself, which must not be copied onto
    // itself. For a patch, `package` is the patched copy, so the cache holds the patched tables
    // afterwards.
    if (stdfs::absolute(package, error) != stdfs::absolute(*cached, error))
      stdfs::copy_file(package, *cached, stdfs::copy_options::overwrite_existing, error);
  }

  const Request request_;
  Log& log_;
  const bool within_script_;
  stdfs::path kept_package_;                 // a removed product's cached package, for an undo
  std::vector<const ScriptEntry*> done_;     // what an undo takes back, in the order it was done
  std::vector<const ScriptEntry*> commits_;  // the commit actions, in the order they became due
  stdfs::path work_;
  stdfs::path source_dir_;
  MSIHANDLE session_ = 0;
  MSIHANDLE database_ = 0;
  std::wstring product_code_;
  // Names from MsiHiddenProperties. RunDeferred uses them as well, to mask the data of an action
  // that has the same name.
  std::set<std::wstring> hidden_names_;
  std::set<std::wstring> system_folders_;
  std::map<std::wstring, std::pair<std::wstring, std::wstring>> components_;  // dir, key path
  std::vector<std::wstring> product_folders_;
  // Filled while the sequence runs and walked by RunScript. The pointers in done_ and commits_
  // lead into this vector.
  std::vector<ScriptEntry> script_;
  std::vector<std::wstring> related_;
  bool in_script_ = false;
  bool script_done_ = false;
  int backups_ = 0;
};

// One installation at a time per root, as the installer's execute mutex.
class InstallLock {
 public:
  InstallLock() {
    const stdfs::path file = InstallerFolder() / "execute.lock";
    fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // The lock is not waited for; a second installer finds it taken and reports that at once. The
    // kernel releases it when the descriptor closes, also when the process dies, so a leftover
    // file blocks nobody. Run takes it once for the whole request: nested removals must not take
    // it again, as a second open of the file would conflict even within this process.
    held_ = fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
  }
  ~InstallLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  InstallLock(const InstallLock&) = delete;
  InstallLock& operator=(const InstallLock&) = delete;
  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

std::optional<stdfs::path> PackagePath(const std::wstring& package) {
  // A drive letter marks a Windows path, such as C:\Temp\a.msi, which is mapped into the root.
  // Anything else is taken as a host path, which is also how ApplyPatchRequest passes its patched
  // copy.
  if (package.size() > 2 && package[1] == L':') return Confined(package);
  return stdfs::path(WideToUtf8(package));
}

}  // namespace

namespace {

UINT RunRequest(const Request& request, Log& log) {
  stdfs::path package;
  stdfs::path source;
  if (const UINT rc = LocatePackage(request, log, &package, &source); rc != ERROR_SUCCESS)
    return rc;
  Installation installation(request, log);
  return installation.Run(package, source);
}

UINT LocatePackage(const Request& request, Log& log, stdfs::path* found, stdfs::path* source) {
  std::optional<stdfs::path> package;
  if (request.mode == Request::Mode::kRemove && !request.package.empty() &&
      request.package[0] == L'{') {
    // Checked before the text becomes part of a file name.
    if (!ParseGuid(request.package)) return ERROR_INVALID_COMMAND_LINE;
    package = Installation::CachedPackage(request.package);
    if (!package || !stdfs::exists(*package)) {
      log.Line(L"The product " + request.package + L" is not installed.");
      return ERROR_UNKNOWN_PRODUCT;
    }
  } else {
    package = PackagePath(request.package);
  }
  if (!package || !stdfs::is_regular_file(*package)) {
    log.Line(L"The package " + request.package + L" cannot be opened.");
    return ERROR_INSTALL_PACKAGE_OPEN_FAILED;
  }
  // The files of the package lie beside it, or in the folder SOURCEDIR names.
  *found = *package;
  *source = package->parent_path();
  // The name is compared exactly, and when it is given more than once the last one counts.
  for (const auto& [name, value] : request.properties) {
    if (name == L"SOURCEDIR") *source = stdfs::path(WideToUtf8(value));
  }
  return ERROR_SUCCESS;
}

// A patch: the product's cached package with the patch's tables, installed
// over the product as a reinstallation; the patch is recorded in the
// product's patch list once it succeeded.
UINT ApplyPatchRequest(const Request& request, Log& log) {
  const auto patch = PackagePath(request.patch);
  if (!patch || !stdfs::is_regular_file(*patch)) {
    log.Line(L"The patch " + request.patch + L" cannot be opened.");
    return ERROR_INSTALL_PACKAGE_OPEN_FAILED;
  }
  idt::PatchInfo info;
  try {
    info = idt::ReadPatch(*patch);
  } catch (const std::exception& error) {
    log.Line(L"The patch cannot be read: " + Utf8ToWide(error.what()));
    return ERROR_PATCH_PACKAGE_INVALID;
  }
  const auto cached = ParseGuid(info.target) ? Installation::CachedPackage(info.target)
                                             : std::nullopt;
  if (!cached || !stdfs::exists(*cached)) {
    log.Line(L"The patch's product " + info.target + L" is not installed.");
    return ERROR_PATCH_TARGET_NOT_FOUND;
  }
  // The patch is applied to a copy, so the cached package stays as it was unless the
  // reinstallation succeeds and caches the patched one.
  const stdfs::path patched =
      InstallerFolder() / ("patched-" + std::to_string(::getpid()) + ".msi");
  std::error_code error;
  stdfs::copy_file(*cached, patched, stdfs::copy_options::overwrite_existing, error);
  if (error) return ERROR_INSTALL_FAILURE;
  try {
    idt::ApplyPatch(patched, *patch);
  } catch (const std::exception& failure) {
    log.Line(L"The patch does not apply: " + Utf8ToWide(failure.what()));
    stdfs::remove(patched, error);
    return ERROR_PATCH_PACKAGE_INVALID;
  }
  Request reinstall = request;
  reinstall.mode = Request::Mode::kInstall;
  reinstall.package = Utf8ToWide(patched.string());
  // Inserted in front of the request's own properties, because LoadProperties applies them in
  // order and a value from the command line is to win.
  reinstall.properties.insert(reinstall.properties.begin(),
                              {{L"PATCH", fs::ToWindowsPath(*patch).value_or(request.patch)},
                               {L"REINSTALL", L"ALL"}});
  UINT result = RunRequest(reinstall, log);
  if (result == ERROR_SUCCESS) {
    // SetPatches takes the whole list, so the patches already recorded are read first. A code from
    // the new patch is added only when it is not among them, which keeps applying the same patch
    // twice from listing it twice.
    std::vector<testing::PatchEntry> patches;
    std::wstring code;
    std::wstring transforms;
    for (DWORD index = 0; MsiEnumPatches(info.target, index, &code, &transforms) == ERROR_SUCCESS;
         ++index) {
      testing::PatchEntry entry;
      entry.code = code;
      if (!transforms.empty()) entry.properties.emplace_back(INSTALLPROPERTY_TRANSFORMS, transforms);
      patches.push_back(std::move(entry));
    }
    for (const std::wstring& applied : info.patch_codes) {
      if (std::none_of(patches.begin(), patches.end(),
                       [&](const testing::PatchEntry& e) { return e.code == applied; }))
        patches.push_back({applied, MSIPATCHSTATE_APPLIED, {}});
    }
    try {
      testing::SetPatches(info.target, patches);
    } catch (const std::exception& failure) {
      log.Line(L"The patch cannot be recorded: " + Utf8ToWide(failure.what()));
      result = ERROR_INSTALL_FAILURE;
    }
  }
  stdfs::remove(patched, error);
  return result;
}

}  // namespace

UINT Run(const Request& request) {
  Log log;
  log.Open(request.log);
  InstallLock lock;
  if (!lock.held()) {
    log.Line(L"Another installation is in progress.");
    return ERROR_INSTALL_ALREADY_RUNNING;
  }
  const std::size_t handles = host::OpenHandles();
  const UINT result = request.mode == Request::Mode::kPatch ? ApplyPatchRequest(request, log)
                                                           : RunRequest(request, log);
  // The installation and its session are gone by now, so what exceeds the count taken before was
  // left open by custom actions. The inner minimum keeps the unsigned subtraction from wrapping: 5
  // after 3 gives 2, while 2 after 3 gives 0.
  const std::size_t left = host::OpenHandles() - std::min(host::OpenHandles(), handles);
  log.Line(L"Installer handles left open: " + std::to_wstring(left));
  log.Line(result == ERROR_SUCCESS     ? L"Installation completed successfully."
           : result == ERROR_INSTALL_USEREXIT ? L"Installation was cancelled by the user."
                                              : L"Installation failed: " + std::to_wstring(result));
  return result;
}

std::optional<Request> ParseCommandLine(const std::vector<std::wstring>& arguments,
                                        std::wstring* error) {
  Request request;
  bool mode_set = false;
  auto lower = [](std::wstring text) {
    for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(c));
    return text;
  };
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    // Options are compared in lower case; paths, property names and values are taken from the
    // argument as it was written.
    const std::wstring option = lower(arguments[i]);
    const bool has_next = i + 1 < arguments.size();
    if (option == L"/i" || option == L"/x" || option == L"/p") {
      // Exactly one of the three modes is allowed, so a second one is refused just like one
      // without its argument.
      if (mode_set || !has_next) {
        *error = L"one of /i, /x or /p with its package";
        return std::nullopt;
      }
      mode_set = true;
      request.mode = option == L"/i"   ? Request::Mode::kInstall
                     : option == L"/x" ? Request::Mode::kRemove
                                       : Request::Mode::kPatch;
      (option == L"/p" ? request.patch : request.package) = arguments[++i];
    } else if (option.rfind(L"/l", 0) == 0) {
      if (!has_next) {
        *error = L"/l*v needs its log file";
        return std::nullopt;
      }
      request.log = stdfs::path(WideToUtf8(arguments[++i]));
    } else if (option == L"/qn" || option == L"/quiet" || option == L"/norestart" ||
               option == L"/qb") {
      // Accepted so that usual command lines work, but without effect on the request.
      continue;
    } else if (auto equals = arguments[i].find(L'='); equals != std::wstring::npos && equals > 0) {
      // The argument is cut at its first equals sign, so the value may contain more of them:
      // "A=b=c" sets A to "b=c". An argument that starts with the sign has no name and falls
      // through to the unknown options.
      std::wstring name = arguments[i].substr(0, equals);
      for (wchar_t c : name) {
        if (!std::iswalnum(c) && c != L'_' && c != L'.') {
          *error = L"not a property name: " + name;
          return std::nullopt;
        }
      }
      request.properties.emplace_back(std::move(name), arguments[i].substr(equals + 1));
    } else {
      *error = L"unknown option " + arguments[i];
      return std::nullopt;
    }
  }
  if (!mode_set) {
    *error = L"one of /i, /x or /p with its package";
    return std::nullopt;
  }
  return request;
}

}  // namespace platform::msi::msiexec
