#include "platform/security/process_as_user.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/command_line.h"
#include "platform/base/environment.h"
#include "platform/base/error.h"
#include "platform/base/quick_child.h"
#include "platform/base/text.h"
#include "platform/fs/file_handle.h"
#include "platform/registry/registry.h"
#include "platform/security/account.h"
#include "platform/security/sid.h"

extern "C" char** environ;

namespace platform::security {
namespace {

constexpr DWORD kAcceptedFlags = CREATE_NEW_CONSOLE | NORMAL_PRIORITY_CLASS |
                                 CREATE_UNICODE_ENVIRONMENT | CREATE_DEFAULT_ERROR_MODE |
                                 CREATE_NO_WINDOW;
constexpr DWORD kNeededAccess = TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY;

// An environment kept in order with names compared without case.
class Variables {
 public:
  void Set(std::wstring_view name, std::wstring_view value) {
    const std::wstring key = ToUpper(name);
    for (auto& entry : entries_) {
      if (entry.key == key) {
        entry.value = value;
        return;
      }
    }
    entries_.push_back({key, std::wstring(name), std::wstring(value)});
  }

  std::vector<std::wstring> Texts() const {
    std::vector<std::wstring> texts;
    for (const auto& entry : entries_) texts.push_back(entry.name + L"=" + entry.value);
    return texts;
  }

 private:
  struct Entry {
    std::wstring key;
    std::wstring name;
    std::wstring value;
  };
  std::vector<Entry> entries_;
};

void AddAccountVariables(const Token& token, const Identity& identity, Variables* variables) {
  Sid user;
  if (GetTokenUser(token, &user) != ERROR_SUCCESS) return;
  std::wstring name;
  std::wstring domain;
  if (LookupAccountSid(user, &name, &domain) != ERROR_SUCCESS)
    name = L"user" + std::to_wstring(identity.uid);
  const std::wstring profile =
      identity.uid == 0 ? L"C:\\Windows\\system32\\config\\systemprofile" : L"C:\\Users\\" + name;
  variables->Set(L"USERNAME", name);
  variables->Set(L"USERPROFILE", profile);
  variables->Set(L"HOMEDRIVE", L"C:");
  variables->Set(L"HOMEPATH", profile.substr(2));
  variables->Set(L"APPDATA", profile + L"\\AppData\\Roaming");
  variables->Set(L"LOCALAPPDATA", profile + L"\\AppData\\Local");
  variables->Set(L"TEMP", profile + L"\\AppData\\Local\\Temp");
  variables->Set(L"TMP", profile + L"\\AppData\\Local\\Temp");
  // The user's own variables, kept in the hive's Environment key.
  HKEY key = nullptr;
  if (registry::RegOpenKeyEx(HKEY_USERS, ConvertSidToStringSid(user) + L"\\Environment", 0,
                             registry::KEY_READ, &key) != ERROR_SUCCESS) {
    return;
  }
  std::wstring value_name;
  DWORD type = 0;
  std::vector<BYTE> data;
  for (DWORD i = 0; registry::RegEnumValue(key, i, &value_name, &type, &data) == ERROR_SUCCESS;
       ++i) {
    std::wstring text;
    if ((type == registry::REG_SZ || type == registry::REG_EXPAND_SZ) &&
        registry::QueryStringValue(key, value_name, &text) == ERROR_SUCCESS) {
      variables->Set(value_name, text);
    }
  }
  registry::RegCloseKey(key);
}

// The texts of a block: each up to its terminator, the block up to an empty one.
std::vector<std::string> BlockTexts(const wchar_t* block) {
  std::vector<std::string> texts;
  for (const wchar_t* at = block; *at != L'\0'; at += std::wcslen(at) + 1)
    texts.push_back(WideToUtf8(at));
  return texts;
}

struct SpawnPlan {
  std::string program;
  std::vector<std::string> arguments;
  std::vector<std::string> environment;
  std::string folder;
  bool change_identity = false;
  Identity identity;
  bool set_standard = false;
  int standard[3] = {-1, -1, -1};  // -1: the null device
};

// What the child needs, made ready by the caller: the child runs on the
// caller's memory (platform/base/quick_child.h) and only reads it.
struct ChildStart {
  const SpawnPlan* plan = nullptr;
  const char* program = nullptr;
  const char* folder = nullptr;  // null: the caller's
  const gid_t* groups = nullptr;
  std::size_t group_count = 0;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int report_fd = -1;
  sigset_t signal_mask;  // the caller's, which the program starts with
};

// Moves the descriptor to `target`, keeping it open across exec.
VELTA_QUICK_CHILD_CODE bool PlaceDescriptor(int fd, int target) {
  if (fd == target) return ::syscall(SYS_fcntl, fd, F_SETFD, 0) == 0;
  return ::syscall(SYS_dup3, fd, target, 0) == target;
}

// The child between its start and exec: raw system calls only. A failure is
// reported as its errno through the report pipe.
VELTA_QUICK_CHILD_CODE int RunChild(void* raw) {
  const ChildStart& start = *static_cast<const ChildStart*>(raw);
  const SpawnPlan& plan = *start.plan;
  int error = 0;
  if (plan.change_identity) {
    // The calls change this process alone (the kernel keeps credentials per
    // thread; the C library's wrappers would reach the caller's threads).
    if (::syscall(SYS_setgroups, start.group_count, start.groups) != 0 ||
        ::syscall(SYS_setgid, plan.identity.gid) != 0 ||
        ::syscall(SYS_setuid, plan.identity.uid) != 0) {
      error = errno;
    }
  }
  if (error == 0 && plan.set_standard) {
    // First lift every source above the standard slots, so that placing one
    // never overwrites another still to be placed.
    long lifted[3];
    for (int i = 0; i < 3 && error == 0; ++i) {
      lifted[i] = plan.standard[i] >= 0 ? ::syscall(SYS_fcntl, plan.standard[i], F_DUPFD_CLOEXEC, 3)
                                        : ::syscall(SYS_openat, AT_FDCWD, "/dev/null",
                                                    (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
      if (lifted[i] < 0) error = errno;
    }
    for (int i = 0; i < 3 && error == 0; ++i) {
      if (!PlaceDescriptor(static_cast<int>(lifted[i]), i)) error = errno;
    }
  }
  if (error == 0 && start.folder != nullptr && ::syscall(SYS_chdir, start.folder) != 0)
    error = errno;
  if (error == 0) {
    // Nothing else of this process reaches the program: every descriptor
    // above the standard ones closes at exec (the report pipe included).
    if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) error = errno;
  }
  if (error == 0) {
    // The kernel's signal set is the first 64 bits of the library's.
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &start.signal_mask, nullptr, _NSIG / 8);
    ::syscall(SYS_execve, start.program, start.argv, start.envp);
    error = errno;
  }
  ::syscall(SYS_write, start.report_fd, &error, sizeof(error));
  QuickChildExit(127);
}

bool IsDrivePath(std::wstring_view path) {
  return path.size() >= 3 && std::iswalpha(path[0]) && path[1] == L':' &&
         (path[2] == L'\\' || path[2] == L'/');
}

bool IsAbsoluteProgramPath(std::wstring_view path) {
  return IsDrivePath(path) || (!path.empty() && path[0] == L'/');
}

bool IsFile(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// The value of a variable of a "NAME=value" block, names compared without case.
std::wstring BlockValue(const wchar_t* block, std::wstring_view name) {
  const std::wstring key = ToUpper(name) + L"=";
  for (const wchar_t* at = block; *at != L'\0'; at += std::wcslen(at) + 1) {
    const std::wstring_view text(at);
    if (text.size() >= key.size() && ToUpper(text.substr(0, key.size())) == key)
      return std::wstring(text.substr(key.size()));
  }
  return {};
}

std::wstring EnvironmentValue(const wchar_t* environment, std::wstring_view name) {
  if (environment != nullptr) return BlockValue(environment, name);
  const std::wstring key = ToUpper(name);
  for (const auto& [variable, value] : EnvironmentBlock()) {
    if (ToUpper(variable) == key) return value;
  }
  return {};
}

std::wstring JoinWindowsPath(std::wstring folder, std::wstring_view name) {
  if (!folder.empty() && folder.back() != L'\\' && folder.back() != L'/') folder.push_back(L'\\');
  return folder + std::wstring(name);
}

// The program a command line's first item names, by the search order above.
DWORD FindProgram(std::wstring_view item, std::wstring_view folder, const wchar_t* environment,
                  std::filesystem::path* program) {
  if (item.empty()) return ERROR_FILE_NOT_FOUND;
  std::wstring name(item);
  const bool host_path = name.front() == L'/';
  const std::size_t leaf = name.find_last_of(L"\\/");
  const std::wstring_view leaf_name =
      std::wstring_view(name).substr(leaf == std::wstring::npos ? 0 : leaf + 1);
  if (!host_path && leaf_name.find(L'.') == std::wstring_view::npos) name += L".exe";
  if (IsAbsoluteProgramPath(name)) {
    *program = ProgramHostPath(name);
    return IsFile(*program) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
  }
  std::vector<std::wstring> folders;
  if (!folder.empty()) folders.emplace_back(folder);
  if (leaf == std::wstring::npos) {
    folders.emplace_back(L"C:\\Windows\\System32");
    const std::wstring path = EnvironmentValue(environment, L"PATH");
    std::size_t start = 0;
    while (start <= path.size()) {
      const std::size_t end = std::min(path.find(L';', start), path.size());
      const std::wstring entry = path.substr(start, end - start);
      // Only folders of the host root's drives: a host folder of the PATH is
      // no folder of this machine.
      if (IsDrivePath(entry)) folders.push_back(entry);
      start = end + 1;
    }
  }
  for (const auto& candidate : folders) {
    *program = ProgramHostPath(JoinWindowsPath(candidate, name));
    if (IsFile(*program)) return ERROR_SUCCESS;
  }
  return ERROR_FILE_NOT_FOUND;
}

// The host descriptor behind a standard handle of the start-up information;
// -1 for the null device.
DWORD StandardDescriptor(HANDLE handle, int* fd, std::shared_ptr<fs::File>* keep) {
  *fd = -1;
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return ERROR_SUCCESS;
  auto file = fs::FileFromHandle(handle);
  if (!file || !file->valid()) return ERROR_INVALID_HANDLE;
  *fd = file->io_descriptor();
  *keep = std::move(file);
  return ERROR_SUCCESS;
}

DWORD Spawn(const Identity* identity, std::wstring_view application, std::wstring_view command_line,
            bool inherit_handles, const wchar_t* environment, std::wstring_view current_directory,
            const STARTUPINFOW* startup, ProcessHandle* process, DWORD* thread_id) {
  SpawnPlan plan;
  if (!current_directory.empty()) {
    const std::filesystem::path folder = ProgramHostPath(current_directory);
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) return ERROR_DIRECTORY;
    plan.folder = folder.string();
  }
  const std::vector<std::wstring> items = SplitCommandLine(command_line);
  std::filesystem::path program;
  if (application.empty()) {
    if (items.empty()) return ERROR_FILE_NOT_FOUND;
    if (const DWORD error = FindProgram(items.front(), current_directory, environment, &program);
        error != ERROR_SUCCESS) {
      return error;
    }
  } else {
    program = ProgramHostPath(application);
    if (!IsFile(program)) return ERROR_FILE_NOT_FOUND;
  }
  if (identity != nullptr) {
    plan.identity = *identity;
    if (plan.identity.uid != ::geteuid()) {
      if (::geteuid() != 0) return ERROR_PRIVILEGE_NOT_HELD;
      plan.change_identity = true;
    }
  }
  std::shared_ptr<fs::File> kept[3];
  if (startup != nullptr && (startup->dwFlags & STARTF_USESTDHANDLES)) {
    plan.set_standard = true;
    if (inherit_handles) {
      const HANDLE handles[3] = {startup->hStdInput, startup->hStdOutput, startup->hStdError};
      for (int i = 0; i < 3; ++i) {
        if (const DWORD error = StandardDescriptor(handles[i], &plan.standard[i], &kept[i]);
            error != ERROR_SUCCESS) {
          return error;
        }
      }
    }
  }
  plan.program = program.string();
  plan.arguments.push_back(plan.program);
  // A program named by the command line's first item sees that item as its own
  // name, not as an argument.
  for (std::size_t i = application.empty() ? 1 : 0; i < items.size(); ++i)
    plan.arguments.push_back(WideToUtf8(items[i]));
  if (environment != nullptr) {
    plan.environment = BlockTexts(environment);
  } else {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
      plan.environment.emplace_back(*entry);
  }
  std::vector<char*> argv;
  for (auto& argument : plan.arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& text : plan.environment) envp.push_back(text.data());
  envp.push_back(nullptr);

  // The child reports a failure before exec through this pipe; exec closes it.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Win32FromErrno(errno, ErrnoContext::kOther);
  const std::vector<gid_t> groups(plan.identity.groups.begin(), plan.identity.groups.end());
  ChildStart start{&plan,
                   plan.program.c_str(),
                   plan.folder.empty() ? nullptr : plan.folder.c_str(),
                   groups.data(),
                   groups.size(),
                   argv.data(),
                   envp.data(),
                   report[1],
                   {}};
  ::pthread_sigmask(SIG_BLOCK, nullptr, &start.signal_mask);
  // The child's change of identity marks the memory it shares with this
  // process as not dumpable; this process's own setting comes back after it.
  const int dumpable = plan.change_identity ? ::prctl(PR_GET_DUMPABLE) : -1;
  const pid_t pid = StartQuickChild(&RunChild, &start);
  if (dumpable >= 0 && ::prctl(PR_GET_DUMPABLE) != dumpable) ::prctl(PR_SET_DUMPABLE, dumpable);
  if (pid < 0) {
    const int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    return Win32FromErrno(error, ErrnoContext::kOther);
  }
  ::close(report[1]);
  int child_error = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &child_error, sizeof(child_error));
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof(child_error))) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return child_error == EPERM ? ERROR_PRIVILEGE_NOT_HELD
                                : Win32FromErrno(child_error, ErrnoContext::kOther);
  }
  *process = AdoptChildProcess(pid);
  // The program's main thread is the one the host started it with.
  if (thread_id != nullptr) *thread_id = static_cast<DWORD>(pid);
  return ERROR_SUCCESS;
}

DWORD CheckCreation(DWORD flags, const wchar_t* environment, const STARTUPINFOW* startup,
                    std::wstring_view command_line, ProcessHandle* process) {
  if (process == nullptr || (flags & ~kAcceptedFlags) != 0 ||
      (environment != nullptr && !(flags & CREATE_UNICODE_ENVIRONMENT)) ||
      (startup != nullptr && startup->cb < kStartupInfoSize32)) {
    return ERROR_INVALID_PARAMETER;
  }
  if (command_line.size() > kMaxCommandLine) return ERROR_FILENAME_EXCED_RANGE;
  return ERROR_SUCCESS;
}

}  // namespace

DWORD GetTokenLinkedToken(const Token& token, Token* linked) {
  if (!token || linked == nullptr) return ERROR_INVALID_HANDLE;
  if (!(token.access() & TOKEN_QUERY)) return ERROR_ACCESS_DENIED;
  return ERROR_NO_SUCH_LOGON_SESSION;
}

DWORD CreateEnvironmentBlock(const Token* token, bool inherit, wchar_t** block) {
  if (block == nullptr) return ERROR_INVALID_PARAMETER;
  Variables variables;
  if (inherit) {
    // The environment this process's Windows code sees, defaults included.
    for (const auto& [name, value] : EnvironmentBlock()) variables.Set(name, value);
  }
  if (token != nullptr) {
    Identity identity;
    if (const DWORD error = GetTokenIdentity(*token, &identity); error != ERROR_SUCCESS)
      return error;
    AddAccountVariables(*token, identity, &variables);
  }
  std::wstring joined;
  for (const auto& text : variables.Texts()) {
    joined += text;
    joined.push_back(L'\0');
  }
  joined.push_back(L'\0');
  auto* out = static_cast<wchar_t*>(std::malloc(joined.size() * sizeof(wchar_t)));
  if (out == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  std::wmemcpy(out, joined.data(), joined.size());
  *block = out;
  return ERROR_SUCCESS;
}

DWORD DestroyEnvironmentBlock(wchar_t* block) {
  std::free(block);
  return ERROR_SUCCESS;
}

DWORD CreateProcess(std::wstring_view application, std::wstring_view command_line,
                    bool inherit_handles, DWORD flags, const wchar_t* environment,
                    std::wstring_view current_directory, const STARTUPINFOW* startup,
                    ProcessHandle* process, DWORD* thread_id) {
  if (const DWORD error = CheckCreation(flags, environment, startup, command_line, process);
      error != ERROR_SUCCESS) {
    return error;
  }
  return Spawn(nullptr, application, command_line, inherit_handles, environment, current_directory,
               startup, process, thread_id);
}

DWORD CreateProcessAsUser(const Token& token, std::wstring_view application,
                          std::wstring_view command_line, bool inherit_handles, DWORD flags,
                          const wchar_t* environment, std::wstring_view current_directory,
                          const STARTUPINFOW* startup, ProcessHandle* process, DWORD* thread_id) {
  if (const DWORD error = CheckCreation(flags, environment, startup, command_line, process);
      error != ERROR_SUCCESS) {
    return error;
  }
  if (!token) return ERROR_INVALID_HANDLE;
  if ((token.access() & kNeededAccess) != kNeededAccess) return ERROR_ACCESS_DENIED;
  Identity identity;
  if (const DWORD error = GetTokenIdentity(token, &identity); error != ERROR_SUCCESS) return error;
  return Spawn(&identity, application, command_line, inherit_handles, environment,
               current_directory, startup, process, thread_id);
}

}  // namespace platform::security
