#include "platform/security/process_as_user.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/command_line.h"
#include "platform/base/environment.h"
#include "platform/base/error.h"
#include "platform/base/text.h"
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
};

// Runs in the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void RunChild(const SpawnPlan& plan, char* const* argv, char* const* envp,
                           int report_fd) {
  int error = 0;
  if (plan.change_identity) {
    std::vector<gid_t> groups(plan.identity.groups.begin(), plan.identity.groups.end());
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(plan.identity.gid) != 0 ||
        ::setuid(plan.identity.uid) != 0) {
      error = errno;
    }
  }
  if (error == 0 && !plan.folder.empty() && ::chdir(plan.folder.c_str()) != 0) error = errno;
  if (error == 0) {
    ::execve(plan.program.c_str(), argv, envp);
    error = errno;
  }
  [[maybe_unused]] ssize_t n = ::write(report_fd, &error, sizeof(error));
  ::_exit(127);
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

DWORD CreateProcessAsUser(const Token& token, std::wstring_view application,
                          std::wstring_view command_line, bool inherit_handles, DWORD flags,
                          const wchar_t* environment, std::wstring_view current_directory,
                          const STARTUPINFOW* startup, ProcessHandle* process) {
  if (process == nullptr || (flags & ~kAcceptedFlags) != 0 ||
      (environment != nullptr && !(flags & CREATE_UNICODE_ENVIRONMENT)) ||
      (startup != nullptr && startup->cb < sizeof(STARTUPINFOW))) {
    return ERROR_INVALID_PARAMETER;
  }
  if (!token) return ERROR_INVALID_HANDLE;
  if ((token.access() & kNeededAccess) != kNeededAccess) return ERROR_ACCESS_DENIED;
  if (inherit_handles) return ERROR_NOT_SUPPORTED;
  if (command_line.size() > kMaxCommandLine) return ERROR_FILENAME_EXCED_RANGE;

  SpawnPlan plan;
  if (const DWORD error = GetTokenIdentity(token, &plan.identity); error != ERROR_SUCCESS)
    return error;
  if (plan.identity.uid != ::geteuid()) {
    if (::geteuid() != 0) return ERROR_PRIVILEGE_NOT_HELD;
    plan.change_identity = true;
  }
  const std::vector<std::wstring> items = SplitCommandLine(command_line);
  std::wstring program_name(application);
  if (program_name.empty()) {
    if (items.empty()) return ERROR_FILE_NOT_FOUND;
    program_name = items.front();
  }
  const std::filesystem::path program = ProgramHostPath(program_name);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(program, ec)) return ERROR_FILE_NOT_FOUND;
  if (!current_directory.empty()) {
    const std::filesystem::path folder = ProgramHostPath(current_directory);
    if (!std::filesystem::is_directory(folder, ec)) return ERROR_DIRECTORY;
    plan.folder = folder.string();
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
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    return Win32FromErrno(error, ErrnoContext::kOther);
  }
  if (pid == 0) {
    ::close(report[0]);
    RunChild(plan, argv.data(), envp.data(), report[1]);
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
  return ERROR_SUCCESS;
}

}  // namespace platform::security
