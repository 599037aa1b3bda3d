#include "platform/fs/operations.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/base/environment.h"
#include "platform/base/error.h"
#include "platform/base/file_mode.h"
#include "platform/base/host_root.h"
#include "platform/base/host_state.h"
#include "platform/base/text.h"
#include "platform/fs/attributes.h"
#include "platform/fs/creation_security.h"
#include "platform/fs/file.h"
#include "platform/fs/inherited_mode.h"
#include "platform/fs/path.h"
#include "platform/fs/usn_journal.h"
#include "platform/fs/usn_tracking.h"

namespace platform::fs {

namespace {

DWORD Done(DWORD code) {
  SetLastError(code);
  return code;
}

DWORD FromErrno(int err, ErrnoContext context = ErrnoContext::kFile) {
  return Done(Win32FromErrno(err, context));
}

// Resolves a Windows path, or reports the path error.
bool Resolve(std::wstring_view path, std::filesystem::path* host, DWORD* error) {
  auto resolved = TryToHostPath(path, error);
  if (!resolved) {
    SetLastError(*error);
    return false;
  }
  *host = std::move(*resolved);
  return true;
}

// ERROR_FILE_NOT_FOUND or, when the folder is missing too, ERROR_PATH_NOT_FOUND.
DWORD Missing(const std::filesystem::path& host) {
  std::error_code ec;
  return Done(std::filesystem::is_directory(host.parent_path(), ec) ? ERROR_FILE_NOT_FOUND
                                                                    : ERROR_PATH_NOT_FOUND);
}

void SyncDirectory(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// Whether the entry may be removed or renamed away: not read-only and not held
// open without delete sharing.
DWORD CheckRemovable(const std::filesystem::path& host, bool is_link) {
  if (is_link) return ERROR_SUCCESS;
  const DWORD attributes = GetHostFileAttributes(host);
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY))
    return ERROR_ACCESS_DENIED;
  return CheckShareAccess(host, DELETE, FILE_SHARE_ALL);
}

DWORD CopyHost(const std::filesystem::path& from, const std::filesystem::path& to,
               bool fail_if_exists) {
  const ForgetResolvedPathsAfter forget;
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) return Missing(from);
  if (S_ISDIR(st.st_mode)) return Done(ERROR_ACCESS_DENIED);
  DWORD error = ERROR_SUCCESS;
  File in =
      File::OpenHost(from, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     OPEN_EXISTING, 0, &error);
  if (!in) return Done(error);
  const DWORD source_attributes = GetHostFileAttributes(from);
  File out =
      File::OpenHost(to, GENERIC_WRITE, 0, fail_if_exists ? CREATE_NEW : CREATE_ALWAYS, 0, &error);
  if (!out) return Done(error);
  std::vector<char> buffer(1 << 16);
  for (;;) {
    std::size_t read = 0;
    if (DWORD e = in.Read(buffer.data(), buffer.size(), &read)) return Done(e);
    if (read == 0) break;
    if (DWORD e = out.Write(buffer.data(), read)) return Done(e);
  }
  if (DWORD e = out.Flush()) return Done(e);
  out.Close();
  // The copy carries the source's attributes and is marked for archiving.
  if (source_attributes != INVALID_FILE_ATTRIBUTES) {
    SetHostFileAttributes(to, (source_attributes & kSettableAttributes) | FILE_ATTRIBUTE_ARCHIVE);
  }
  SyncDirectory(to.parent_path());
  return Done(ERROR_SUCCESS);
}

std::filesystem::path PendingListPath() {
  return HostRoot() / "pending_file_rename_operations";
}

// Lines "source<TAB>target" in UTF-8, guarded by an exclusive lock of the file.
class PendingList {
 public:
  PendingList() {
    std::error_code ec;
    if (!std::filesystem::exists(HostRoot(), ec))
      CreateStateFolder(HostRoot(), kPassThroughFolderMode);
    fd_ = OpenWithMode(PendingListPath(), O_RDWR | O_CREAT, kOwnerOnlyFileMode);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~PendingList() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  std::vector<PendingRename> Read() {
    std::string text;
    char buffer[4096];
    ::lseek(fd_, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof(buffer))) > 0;)
      text.append(buffer, static_cast<std::size_t>(n));
    std::vector<PendingRename> out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      const auto tab = line.find('\t');
      if (tab == std::string::npos) continue;
      out.push_back({Utf8ToWide(line.substr(0, tab)), Utf8ToWide(line.substr(tab + 1))});
    }
    return out;
  }

  bool Append(const PendingRename& entry) {
    const std::string line = WideToUtf8(entry.source) + "\t" + WideToUtf8(entry.target) + "\n";
    ::lseek(fd_, 0, SEEK_END);
    return ::write(fd_, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
           ::fsync(fd_) == 0;
  }

  void Clear() {
    if (::ftruncate(fd_, 0) == 0) ::fsync(fd_);
  }

 private:
  int fd_ = -1;
};

}  // namespace

DWORD DeleteHostFile(const std::filesystem::path& host) {
  const ForgetResolvedPathsAfter forget;
  struct stat st {};
  if (::lstat(host.c_str(), &st) != 0) return Missing(host);
  const bool is_link = S_ISLNK(st.st_mode);
  if (!is_link && S_ISDIR(st.st_mode)) return Done(ERROR_ACCESS_DENIED);
  if (DWORD e = CheckRemovable(host, is_link)) return Done(e);
  if (::unlink(host.c_str()) != 0) return FromErrno(errno);
  return Done(ERROR_SUCCESS);
}

DWORD RemoveHostDirectory(const std::filesystem::path& host) {
  const ForgetResolvedPathsAfter forget;
  struct stat st {};
  if (::lstat(host.c_str(), &st) != 0) return Missing(host);
  if (S_ISLNK(st.st_mode)) {
    // A link to a folder goes as the link, like a junction; a link to a file is not a folder.
    struct stat target {};
    if (::stat(host.c_str(), &target) != 0 || !S_ISDIR(target.st_mode))
      return Done(ERROR_DIRECTORY);
    if (::unlink(host.c_str()) != 0) return FromErrno(errno);
    return Done(ERROR_SUCCESS);
  }
  if (!S_ISDIR(st.st_mode)) return Done(ERROR_DIRECTORY);
  const DWORD attributes = GetHostFileAttributes(host);
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY))
    return Done(ERROR_ACCESS_DENIED);
  if (::rmdir(host.c_str()) != 0) return FromErrno(errno, ErrnoContext::kPath);
  return Done(ERROR_SUCCESS);
}

DWORD DeleteFile(std::wstring_view path) {
  std::filesystem::path host;
  DWORD error = ERROR_SUCCESS;
  if (!Resolve(path, &host, &error)) return error;
  const std::uint64_t reference = FileReferenceOf(host);
  const DWORD result = DeleteHostFile(host);
  if (result == ERROR_SUCCESS)
    detail::JournalPathChange(path, host, reference, USN_REASON_FILE_DELETE | USN_REASON_CLOSE);
  return Done(result);
}

DWORD RemoveDirectory(std::wstring_view path) {
  std::filesystem::path host;
  DWORD error = ERROR_SUCCESS;
  if (!Resolve(path, &host, &error)) return error;
  return RemoveHostDirectory(host);
}

namespace {

// CreateDirectoryW's checks, then the folder with `mode`; an owner-only one
// gets exactly that mode through a descriptor of the folder itself, never by
// name (the umask can only narrow it).
DWORD MakeDirectory(std::wstring_view path, mode_t mode, bool exact_mode,
                    const detail::CreationSecurity& security = {}) {
  const ForgetResolvedPathsAfter forget;
  std::filesystem::path host;
  DWORD error = ERROR_SUCCESS;
  if (!Resolve(path, &host, &error)) return error;
  std::error_code ec;
  if (!std::filesystem::is_directory(host.parent_path(), ec)) return Done(ERROR_PATH_NOT_FOUND);
  if (!exact_mode) mode = detail::InheritedMode(host.parent_path(), mode);
  if (::mkdir(host.c_str(), mode) != 0) return FromErrno(errno, ErrnoContext::kPath);
  if (exact_mode || security.owner) {
    const int fd = ::open(host.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || (exact_mode && ::fchmod(fd, mode) != 0)) {
      const int err = errno;
      if (fd >= 0) ::close(fd);
      ::rmdir(host.c_str());
      return FromErrno(err, ErrnoContext::kPath);
    }
    const DWORD owned = detail::ApplyCreationOwner(fd, security);
    ::close(fd);
    if (owned != ERROR_SUCCESS) {
      ::rmdir(host.c_str());
      return Done(owned);
    }
  }
  return Done(ERROR_SUCCESS);
}

}  // namespace

DWORD CreateDirectory(std::wstring_view path) {
  return MakeDirectory(path, 0755, false);
}

DWORD CreateDirectory(std::wstring_view path, const SECURITY_ATTRIBUTES* attributes) {
  detail::CreationSecurity security;
  if (const DWORD error = detail::ReadCreationSecurity(attributes, true, &security))
    return Done(error);
  if (!security.mode && !security.owner) return CreateDirectory(path);
  return MakeDirectory(path, security.mode.value_or(0755), security.mode.has_value(), security);
}

DWORD CreateOwnerOnlyDirectory(std::wstring_view path) {
  return MakeDirectory(path, 0700, true);
}

DWORD CopyFile(std::wstring_view existing, std::wstring_view new_name, bool fail_if_exists) {
  std::filesystem::path from, to;
  DWORD error = ERROR_SUCCESS;
  if (!Resolve(existing, &from, &error) || !Resolve(new_name, &to, &error)) return error;
  return CopyHost(from, to, fail_if_exists);
}

DWORD GetReparsePoint(std::wstring_view windows_path, DWORD* tag, std::wstring* substitute_name) {
  if (tag == nullptr || substitute_name == nullptr) return ERROR_INVALID_PARAMETER;
  DWORD error = ERROR_SUCCESS;
  const auto host = TryToHostPath(windows_path, &error);
  if (!host) return error ? error : ERROR_PATH_NOT_FOUND;
  struct stat st {};
  if (::lstat(host->c_str(), &st) != 0)
    return errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
  if (!S_ISLNK(st.st_mode)) return 4390;  // ERROR_NOT_A_REPARSE_POINT
  std::error_code ec;
  std::filesystem::path target = std::filesystem::read_symlink(*host, ec);
  if (ec) return ERROR_ACCESS_DENIED;
  if (target.is_relative()) target = host->parent_path() / target;
  target = target.lexically_normal();
  *tag = IO_REPARSE_TAG_SYMLINK;
  const auto windows = ToWindowsPath(target);
  *substitute_name = windows ? L"\\??\\" + *windows : std::wstring();
  return ERROR_SUCCESS;
}

DWORD MoveFileEx(std::wstring_view existing, std::wstring_view new_name, DWORD flags) {
  const ForgetResolvedPathsAfter forget;
  if (flags & MOVEFILE_DELAY_UNTIL_REBOOT) {
    DWORD error = ERROR_SUCCESS;
    auto source = NormalizeWindowsPath(existing, &error);
    if (!source) return Done(error);
    std::wstring target;
    if (!new_name.empty()) {
      auto normal = NormalizeWindowsPath(new_name, &error);
      if (!normal) return Done(error);
      target = *normal;
    }
    PendingList list;
    if (!list.ok() || !list.Append({*source, target})) return Done(ERROR_ACCESS_DENIED);
    return Done(ERROR_SUCCESS);
  }
  std::filesystem::path from, to;
  DWORD error = ERROR_SUCCESS;
  if (!Resolve(existing, &from, &error)) return error;
  if (new_name.empty()) return Done(ERROR_INVALID_PARAMETER);
  if (!Resolve(new_name, &to, &error)) return error;
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return Missing(from);
  const bool is_link = S_ISLNK(st.st_mode);
  if (!S_ISDIR(st.st_mode) && !is_link) {
    if (DWORD e = CheckShareAccess(from, DELETE, FILE_SHARE_ALL)) return Done(e);
  }
  struct stat target {};
  if (::lstat(to.c_str(), &target) == 0 &&
      !(target.st_ino == st.st_ino && target.st_dev == st.st_dev)) {
    if (!(flags & MOVEFILE_REPLACE_EXISTING)) return Done(ERROR_ALREADY_EXISTS);
    if (S_ISDIR(target.st_mode) || S_ISDIR(st.st_mode)) return Done(ERROR_ACCESS_DENIED);
    if (DWORD e = CheckRemovable(to, S_ISLNK(target.st_mode))) return Done(e);
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(to.parent_path(), ec)) return Done(ERROR_PATH_NOT_FOUND);
  const std::uint64_t reference = is_link ? 0 : FileReferenceOf(from);
  detail::JournalPathChange(existing, from, reference, USN_REASON_RENAME_OLD_NAME);
  if (::rename(from.c_str(), to.c_str()) != 0) {
    if (errno != EXDEV || !(flags & MOVEFILE_COPY_ALLOWED) || S_ISDIR(st.st_mode))
      return FromErrno(errno);
    if (DWORD e = CopyHost(from, to, false)) return e;
    if (DWORD e = DeleteHostFile(from)) return e;
  }
  SyncDirectory(to.parent_path());
  if (to.parent_path() != from.parent_path()) SyncDirectory(from.parent_path());
  const std::uint64_t new_reference = is_link ? 0 : FileReferenceOf(to);
  detail::JournalPathChange(new_name, to, new_reference, USN_REASON_RENAME_NEW_NAME,
                            USN_REASON_RENAME_NEW_NAME | USN_REASON_CLOSE);
  return Done(ERROR_SUCCESS);
}

DWORD ReplaceFile(std::wstring_view replaced, std::wstring_view replacement,
                  std::wstring_view backup_name, DWORD /*flags*/) {
  const ForgetResolvedPathsAfter forget;
  std::filesystem::path old_path, new_path, backup_path;
  DWORD error = ERROR_SUCCESS;
  if (!Resolve(replaced, &old_path, &error) || !Resolve(replacement, &new_path, &error))
    return error;
  if (!backup_name.empty() && !Resolve(backup_name, &backup_path, &error)) return error;
  struct stat st {};
  if (::lstat(old_path.c_str(), &st) != 0) return Missing(old_path);
  if (::lstat(new_path.c_str(), &st) != 0) return Missing(new_path);
  if (CheckRemovable(old_path, false) != ERROR_SUCCESS)
    return Done(ERROR_UNABLE_TO_REMOVE_REPLACED);
  if (CheckShareAccess(new_path, DELETE, FILE_SHARE_ALL) != ERROR_SUCCESS) {
    return Done(ERROR_UNABLE_TO_MOVE_REPLACEMENT);
  }
  const DWORD attributes = GetHostFileAttributes(old_path);
  // The replacement's data reaches the disk before it takes the name.
  {
    const int fd = ::open(new_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      ::fsync(fd);
      ::close(fd);
    }
  }
  if (!backup_path.empty()) {
    if (::rename(old_path.c_str(), backup_path.c_str()) != 0)
      return Done(ERROR_UNABLE_TO_REMOVE_REPLACED);
  }
  if (::rename(new_path.c_str(), old_path.c_str()) != 0) {
    if (!backup_path.empty()) ::rename(backup_path.c_str(), old_path.c_str());
    return Done(ERROR_UNABLE_TO_MOVE_REPLACEMENT);
  }
  if (attributes != INVALID_FILE_ATTRIBUTES) SetHostFileAttributes(old_path, attributes);
  SyncDirectory(old_path.parent_path());
  return Done(ERROR_SUCCESS);
}

std::vector<PendingRename> GetPendingFileRenameOperations() {
  PendingList list;
  if (!list.ok()) return {};
  return list.Read();
}

DWORD RunPendingFileRenameOperations() {
  const ForgetResolvedPathsAfter forget;
  PendingList list;
  if (!list.ok()) return Done(ERROR_ACCESS_DENIED);
  DWORD first = ERROR_SUCCESS;
  for (const auto& entry : list.Read()) {
    auto source = TryToHostPath(entry.source);
    DWORD e = ERROR_PATH_NOT_FOUND;
    if (source) {
      if (entry.target.empty()) {
        // At restart nothing holds the file open any more.
        std::error_code ec;
        e = std::filesystem::is_directory(*source, ec) ? RemoveHostDirectory(*source)
            : ::unlink(source->c_str()) == 0           ? ERROR_SUCCESS
                                                       : Win32FromErrno(errno);
      } else if (auto target = TryToHostPath(entry.target)) {
        e = ::rename(source->c_str(), target->c_str()) == 0 ? ERROR_SUCCESS : Win32FromErrno(errno);
      }
    }
    if (first == ERROR_SUCCESS) first = e;
  }
  list.Clear();
  return Done(first);
}

std::wstring GetTempPath() {
  std::wstring path;
  for (const wchar_t* name : {L"TMP", L"TEMP", L"USERPROFILE"}) {
    if (auto value = GetEnvironmentVariable(name); value && !value->empty()) {
      path = *value;
      break;
    }
  }
  if (path.empty()) path = GetEnvironmentVariable(L"SystemRoot").value_or(L"C:\\Windows");
  if (path.back() != L'\\') path += L'\\';
  if (auto host = TryToHostPath(path)) {
    std::error_code ec;
    std::filesystem::create_directories(*host, ec);
  }
  return path;
}

HRESULT SHGetFolderPath(int csidl, std::wstring* path) {
  const int folder = csidl & 0xFF;
  const wchar_t* variable = nullptr;
  const wchar_t* suffix = L"";
  switch (folder) {
    case CSIDL_APPDATA:
      variable = L"APPDATA";
      break;
    case CSIDL_LOCAL_APPDATA:
      variable = L"LOCALAPPDATA";
      break;
    case CSIDL_COMMON_APPDATA:
      variable = L"ProgramData";
      break;
    case CSIDL_COMMON_PROGRAMS:
      variable = L"ProgramData";
      suffix = L"\\Microsoft\\Windows\\Start Menu\\Programs";
      break;
    case CSIDL_WINDOWS:
      variable = L"SystemRoot";
      break;
    case CSIDL_SYSTEM:
      variable = L"SystemRoot";
      suffix = L"\\system32";
      break;
    case CSIDL_SYSTEMX86:
      variable = L"SystemRoot";
      suffix = L"\\SysWOW64";
      break;
    case CSIDL_PROGRAM_FILES:
      variable = L"ProgramFiles";
      break;
    case CSIDL_PROGRAM_FILESX86:
      variable = L"ProgramFiles(x86)";
      break;
    case CSIDL_PROGRAM_FILES_COMMON:
      variable = L"CommonProgramFiles";
      break;
    case CSIDL_COMMON_DOCUMENTS:
      variable = L"PUBLIC";
      suffix = L"\\Documents";
      break;
    case CSIDL_PROFILE:
      variable = L"USERPROFILE";
      break;
    default:
      return E_INVALIDARG;
  }
  auto value = GetEnvironmentVariable(variable);
  if (!value || value->empty()) return E_FAIL;
  std::wstring result = *value + suffix;
  while (result.size() > 3 && result.back() == L'\\') result.pop_back();
  if (csidl & CSIDL_FLAG_CREATE) CreateDirectories(result);
  *path = result;
  return S_OK;
}

}  // namespace platform::fs
