#include "velta/tasks/execute_command_task.h"

#include <cwctype>
#include <exception>
#include <optional>

#include "platform/base/guid.h"
#include "platform/base/handle.h"
#include "platform/fs/attributes.h"
#include "platform/fs/file_handle.h"
#include "platform/security/process.h"
#include "platform/security/process_as_user.h"
#include "platform/security/token.h"
#include "settings/tasks/task_result_holder.h"
#include "settings/tasks/task_settings_holder.h"
#include "tool/system/error.h"
#include "tool/system/impersonation.h"
#include "tool/system/system_version.h"
#include "tool/system/winapi.h"
#include "tool/system/winapi_service.h"
#include "tool/system/wow64.h"
#include "velta/detail/storage_api.h"
#include "velta/eventnotifier/product_event_writer.h"
#include "velta/tasks/task_files.h"
#include "velta/tasks/task_log.h"
#include "velta/tasks/task_services.h"

namespace VELTA::BL {

namespace {

constexpr const char* kSource = "velta/executecommandtask";
constexpr int kCreateProcessLine = 205;
constexpr int kFileSizeLine = 62;
// How long one wait for the program lasts before a stop request is looked at.
constexpr DWORD kWaitStepMs = 1500;
constexpr DWORD kStartupInfoSize = platform::security::kStartupInfoSize32;

[[noreturn]] void Fail(DWORD code, int line, const char* text) {
  throw error::win32exception(code, kSource, line, text);
}

bool EnclosedInQuotes(const std::wstring& text) {
  return text.size() >= 2 && text.front() == L'"' && text.back() == L'"';
}

// An executable the command line can carry as its first item: not empty, no
// NUL, and no quote but the pair that may enclose it (a quote inside would end
// the item early and make the rest arguments).
void CheckExecutable(const std::wstring& executable) {
  const std::wstring inner =
      EnclosedInQuotes(executable) ? executable.substr(1, executable.size() - 2) : executable;
  if (inner.empty() || inner.find(L'\0') != std::wstring::npos ||
      inner.find(L'"') != std::wstring::npos) {
    Fail(ERROR_INVALID_PARAMETER, __LINE__, "invalid executable");
  }
}

// A working folder is an absolute path of a drive ("C:\..."): a relative
// folder would depend on the service's own, a device form names no folder.
void CheckWorkingDirectory(const std::wstring& folder) {
  if (folder.empty()) return;
  const bool drive = folder.size() >= 3 && std::iswalpha(folder[0]) && folder[1] == L':' &&
                     folder[2] == L'\\';
  if (!drive || folder.find(L'\0') != std::wstring::npos)
    Fail(ERROR_DIRECTORY, __LINE__, "invalid working directory");
}

// A file handle closed when the run ends, before the guards delete the files.
struct OutputFile {
  HANDLE handle = INVALID_HANDLE_VALUE;
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile() {
    if (handle != INVALID_HANDLE_VALUE) platform::CloseHandle(handle);
  }
};

std::wstring NewUuid() {
  return platform::FormatGuid(platform::NewGuid(), platform::GuidFormat::kPlainLower);
}

}  // namespace

std::wstring QuoteIfBlank(const std::wstring& text) {
  if (text.find(L' ') == std::wstring::npos || EnclosedInQuotes(text)) return text;
  return L"\"" + text + L"\"";
}

std::wstring BuildCommandLine(const std::wstring& executable, const std::wstring& arguments) {
  std::wstring line = QuoteIfBlank(executable);
  if (!arguments.empty()) line += L" " + arguments;
  return line;
}

ExecuteCommandTask::ExecuteCommandTask(const TaskCreation& creation) : TaskImpl(creation) {}

Settings::ExecuteCommandResult& ExecuteCommandTask::Result() const {
  return ResultHolderAs<Settings::TaskResultHolder<Settings::ExecuteCommandResult>>().GetResult();
}

void ExecuteCommandTask::Run() {
  // The 'Run As' token is impersonated only while the program is started and
  // waited for: the output files are made under the service's own account.
  RunHandled(
      [this] {
        std::wstring user;
        try {
          user = winapi::get_user_name();
        } catch (const std::exception&) {
        }
        TaskLog(500, "User associated with the current thread: " + LogText(user) + ", " + Ids());
        if (HasRunAsCredential()) LogonRunAsUser();
        try {
          user = winapi::get_user_name();
        } catch (const std::exception&) {
        }
        TaskLog(500, "Running task: " + LogText(GetName()) + ", as = " + LogText(user) + ", " +
                         Ids());
        Work();
      },
      {L"command executed", L"cannot execute a command"});
}

void ExecuteCommandTask::Work() {
  const Settings::ExecuteCommandSettings settings =
      SettingsHolderAs<Settings::TaskSettingsHolder<Settings::ExecuteCommandSettings>>()
          .GetSettings();
  CheckExecutable(settings.Executable);
  CheckWorkingDirectory(settings.WorkingDirectory);
  const std::wstring command_line = BuildCommandLine(settings.Executable, settings.Arguments);
  const std::wstring& folder = settings.WorkingDirectory;

  const std::wstring out_id = NewUuid();
  const std::wstring err_id = NewUuid();

  const bool blocked = winapi::is_windows_version_or_greater(6, 3, 0) && IsServiceLaunchProtected();
  if (blocked) {
    TaskLog(500,
            "Protected Process Light: handle inheritance is blocked - stdout/stderr is not "
            "available, ptid = " +
                LogText(GetPersistentId()) + ", rtid = " + LogText(GetRuntimeId()));
  }

  const std::wstring tasks_folder = GetTasksFolder();
  const std::wstring out_path = tasks_folder + out_id;
  const std::wstring err_path = tasks_folder + err_id;
  // Guards before handles: the handles close first, then the files not kept go.
  TemporaryFileGuard out_guard(out_path);
  TemporaryFileGuard err_guard(err_path);
  OutputFile out_file;
  OutputFile err_file;
  {
    winapi::wow64_fs_redirection_guard redirection;
    try {
      winapi::create_directories(tasks_folder);
    } catch (const std::exception& e) {
      TaskLog(300, std::string("Failed to create the tasks folder: ") + e.what() + ", " + Ids());
    }
    // Inheritance of the two handles is decided by the process creation below,
    // which hands them over as the program's standard streams unless blocked.
    const DWORD attributes = platform::fs::FILE_ATTRIBUTE_HIDDEN |
                             platform::fs::FILE_ATTRIBUTE_TEMPORARY |
                             platform::fs::FILE_FLAG_SEQUENTIAL_SCAN;
    out_file.handle = platform::fs::CreateFileW(out_path, platform::fs::GENERIC_WRITE,
                                                platform::fs::FILE_SHARE_DELETE, nullptr,
                                                platform::fs::CREATE_NEW, attributes, nullptr);
    err_file.handle = platform::fs::CreateFileW(err_path, platform::fs::GENERIC_WRITE,
                                                platform::fs::FILE_SHARE_DELETE, nullptr,
                                                platform::fs::CREATE_NEW, attributes, nullptr);
  }

  {
    std::optional<winapi::impersonation_guard> impersonation;
    if (HasRunAsToken()) {
      TaskLog(500, "Running task: " + LogText(GetName()) + ", as = " + LogText(GetAccount()) +
                       ", " + Ids());
      impersonation.emplace();
      impersonation->impersonate(*GetRunAsToken());
    }

    platform::security::STARTUPINFOW startup{};
    startup.cb = kStartupInfoSize;
    if (!blocked) {
      startup.dwFlags = platform::security::STARTF_USESTDHANDLES;
      startup.hStdInput = INVALID_HANDLE_VALUE;
      startup.hStdOutput = out_file.handle;
      startup.hStdError = err_file.handle;
    }
    TaskLog(400, "Executing command: " + LogText(command_line) + ", working directory = " +
                     (folder.empty() ? std::string("<default>") : LogText(folder)));
    platform::security::ProcessHandle process;
    DWORD thread_id = 0;
    DWORD error = ERROR_SUCCESS;
    {
      winapi::wow64_fs_redirection_guard redirection;
      if (HasRunAsToken()) {
        error = platform::security::CreateProcessAsUser(*GetRunAsToken(), L"", command_line,
                                                        !blocked, 0, nullptr, folder, &startup,
                                                        &process, &thread_id);
      } else {
        error = platform::security::CreateProcess(L"", command_line, !blocked, 0, nullptr, folder,
                                                  &startup, &process, &thread_id);
      }
    }
    if (error != ERROR_SUCCESS)
      Fail(error, kCreateProcessLine, "cannot create a new process and its primary thread");

    pid_ = process.pid();
    TaskLog(400, "Waiting process: " + std::to_string(pid_) +
                     ", primary thread = " + std::to_string(thread_id));
    for (;;) {
      const DWORD waited = platform::security::WaitForProcessExit(process, kWaitStepMs);
      if (waited == ERROR_SUCCESS) break;
      if (waited != WAIT_TIMEOUT) Fail(waited, __LINE__, "cannot wait for the process");
      try {
        ThrowIfCanceled();
      } catch (...) {
        // A stopped task leaves nothing of its own running: the command
        // would otherwise go on, unseen, after the task reported its stop.
        const DWORD ended = platform::security::TerminateProcess(process, ERROR_CANCELLED);
        if (ended == ERROR_SUCCESS) {
          platform::security::WaitForProcessExit(process, kWaitStepMs);
          TaskLog(400, "Process " + std::to_string(pid_) + " ended: task execution canceled");
        } else {
          TaskLog(300, "Failed to end process " + std::to_string(pid_) +
                           " of the canceled task: error " + std::to_string(ended));
        }
        throw;
      }
    }
    DWORD exit_code = 0;
    if (const DWORD got = platform::security::GetExitCodeProcess(process, &exit_code);
        got != ERROR_SUCCESS) {
      Fail(got, __LINE__, "cannot get the exit code of the process");
    }
    Result().ExitCode = exit_code;
    TaskLog(400, "Exit code: " + std::to_string(exit_code));
    process.Close();
  }

  struct Output {
    const char* name;
    HANDLE handle;
    TemporaryFileGuard& guard;
    const std::wstring& id;
    std::wstring Settings::ExecuteCommandResult::*field;
  };
  const Output outputs[] = {
      {"stdout", out_file.handle, out_guard, out_id,
       &Settings::ExecuteCommandResult::StandardOutputUUID},
      {"stderr", err_file.handle, err_guard, err_id,
       &Settings::ExecuteCommandResult::StandardErrorUUID},
  };
  for (const Output& output : outputs) {
    try {
      std::int64_t size = 0;
      if (!platform::fs::GetFileSizeEx(output.handle, &size))
        Fail(platform::GetLastError(), kFileSizeLine, "cannot get file size");
      if (size > 0) {
        Result().*output.field = output.id;
        output.guard.Release();
        TaskLog(400, std::string(output.name) + ": " + LogText(output.id));
      }
      TaskLog(500, std::string(output.name) + ": size = " + std::to_string(size));
    } catch (const std::exception& e) {
      TaskLog(300, std::string("Failed to get ") + output.name + ": " + e.what());
    }
  }
  CommitState(9, 0, L"command executed");
}

void ExecuteCommandTask::CommitState(std::int32_t state, std::uint32_t error,
                                     const std::wstring& comment) {
  CommitStateWithObjectEvents(
      [&] {
        const Settings::ExecuteCommandSettings settings =
            SettingsHolderAs<Settings::TaskSettingsHolder<Settings::ExecuteCommandSettings>>()
                .GetSettings();
        auto& events = Services().GetTaskAuditEvents();
        if (state == 9) {
          events.WriteCommandExecuted(CommandRecord{pid_, settings.Executable, settings.Arguments,
                                                    settings.WorkingDirectory, Result().ExitCode});
        } else {
          events.WriteCommandExecuteFailed(CommandRecord{0, settings.Executable, settings.Arguments,
                                                         settings.WorkingDirectory, error});
        }
      },
      state, error, comment);
}

}  // namespace VELTA::BL
