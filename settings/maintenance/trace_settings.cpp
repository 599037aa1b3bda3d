/*
 * Carries the Maintenance settings to the places that use them: the running process's logging, two
 * registry keys and the crash-dump handler. ReconfigureCrashDumpAndTraceSubsystems drives the
 * sequence: load, build the text, apply it, write the Trace value, then check, write and hand over
 * the dump settings. Folder checks come before anything that uses the folder. Registry writers
 * report failure as false, while refused folders and a failed WOW64 query travel as exceptions
 * that the driver catches and logs.
 */
#include "settings/maintenance/trace_settings.h"

#include <exception>
#include <stdexcept>

#include "component/process/crash_handler.h"
#include "logging/logger.h"
#include "logging/trace_configuration.h"
#include "platform/base/environment.h"
#include "platform/base/error.h"
#include "platform/base/process_info.h"
#include "platform/base/text.h"
#include "platform/module/kernel32.h"

namespace VELTA::BL {
namespace {

namespace reg = platform::registry;

// The service's "bl" channel, taken once while the program loads, before any
// sink is added to it at run time: a later get_logger applies the logging
// configuration again and drops such sinks (the console's, a test's capture).
const logging::logger kBlChannel = logging::log_manager::default_manager().get_logger("bl");

const logging::logger& Log() {
  return kBlChannel;
}

// Drops the text when logging is off or the level is disabled, so an error raised while tracing is
// off shows only in return values and outcome flags.
void LogText(int level, const std::string& text) {
  if (logging::log_manager::enabled() && Log().enabled(level)) Log().log(level, text);
}

bool IsDriveAbsolute(std::wstring_view path) {
  // The length test comes first and keeps the indexing in range. "C:\" is the shortest path that
  // passes; "C:Trace" fails because index 2 holds 'T'.
  if (path.size() < 3 || path[1] != L':' || (path[2] != L'\\' && path[2] != L'/')) return false;
  const wchar_t drive = path[0];
  return (drive >= L'A' && drive <= L'Z') || (drive >= L'a' && drive <= L'z');
}

// Returns the reason for the first offending character, or an empty text. In the configuration ')'
// closes the sink's folder and ';' starts the next part, so "C:\a;b" would be split after "C:\a".
std::wstring StructureProblem(std::wstring_view text) {
  for (const wchar_t c : text) {
    if (c == L';' || c == L')') return std::wstring(L"it holds '") + c + L"'";
    if (c < 0x20 || c == 0x7F) return L"it holds a control character";
  }
  return {};
}

// Opens the key for writing when it exists, else creates it; null on failure.
HKEY OpenOrCreate(const wchar_t* path, REGSAM extra_access) {
  HKEY key = nullptr;
  // The probe carries the same extra_access as the real open below; otherwise it could find the
  // key in one registry view and then open the other.
  const bool exists = reg::RegOpenKeyEx(HKEY_LOCAL_MACHINE, path, 0, reg::KEY_READ | extra_access,
                                        &key) == ERROR_SUCCESS;
  if (exists) reg::RegCloseKey(key);
  key = nullptr;
  const LONG status =
      exists ? reg::RegOpenKeyEx(HKEY_LOCAL_MACHINE, path, 0, reg::KEY_WRITE | extra_access, &key)
             : reg::RegCreateKeyEx(HKEY_LOCAL_MACHINE, path, reg::REG_OPTION_NON_VOLATILE,
                                   reg::KEY_WRITE | extra_access, &key);
  if (status != ERROR_SUCCESS) {
    LogText(logging::priority::error, "Unable to open registry key HKLM\\" +
                                          platform::WideToUtf8(path) + ": error " +
                                          std::to_string(status));
    return nullptr;
  }
  return key;
}

void LogWriteFailure(const wchar_t* key, const wchar_t* value, LONG status) {
  LogText(logging::priority::error,
          "Unable to write registry value HKLM\\" + platform::WideToUtf8(key) + "\\" +
              platform::WideToUtf8(value) + ": error " + std::to_string(status));
}

// Throws when the query fails instead of answering false, since a false would silently skip the
// 64-bit view.
bool IsWow64() {
  BOOL wow64 = 0;
  if (!platform::kernel32::IsWow64Process(platform::GetCurrentProcess(), &wow64)) {
    // Read at once, before another call can replace the error code.
    const DWORD code = platform::GetLastError();
    throw std::runtime_error("IsWow64Process failed: " +
                             platform::WideToUtf8(platform::Win32MessageText(code)));
  }
  return wow64 != 0;
}

}  // namespace

std::wstring CheckDiagnosticFolder(std::wstring_view folder) {
  if (folder.empty()) return {};
  // The text is checked both raw and expanded: the raw form goes into the configuration text, and
  // a variable can bring in a ')' that the raw form does not show.
  if (auto problem = StructureProblem(folder); !problem.empty()) return problem;
  const std::wstring expanded = platform::ExpandEnvironmentStrings(folder);
  if (auto problem = StructureProblem(expanded); !problem.empty())
    return L"its expansion " + expanded + L": " + problem;
  // Tested on the expansion alone, because a folder such as "%VAR%\Trace" begins with '%' and
  // becomes absolute only when expanded.
  if (!IsDriveAbsolute(expanded)) return L"it is not an absolute local folder";
  return {};
}

std::wstring BuildTraceConfiguration(const Settings::MaintenanceSettings& settings) {
  if (!settings.EnableTrace.Get()) return L"logging=off";
  const std::wstring& folder = settings.TraceFolder.Get();
  if (const auto problem = CheckDiagnosticFolder(folder); !problem.empty())
    throw std::invalid_argument("unsafe trace folder \"" + platform::WideToUtf8(folder) +
                                "\": " + platform::WideToUtf8(problem));
  std::wstring text = L"logging=on;layout=basic;sub-system=*";
  text += L";sink=folder(";
  if (folder.empty()) {
    text += L".\\";
  } else {
    text += folder;
    // The folder sink's path ends in a separator: "C:\Trace" becomes "C:\Trace\", while "D:\logs/"
    // stays as it is. back() is valid here because the empty folder took the other branch.
    if (folder.back() != L'/' && folder.back() != L'\\') text += L'\\';
  }
  text += L")";
  text += L";level=debug";
  if (const auto size = settings.TraceFileMaxSize.Get(); size != 0)
    text += L";roll=" + std::to_wstring(size);
  if (const auto count = settings.MaxTraceFilesToRotate.Get();
      settings.UseTraceRotation.Get() && count != 0)
    text += L";max_roll_count=" + std::to_wstring(count);
  return text;
}

bool WriteTraceConfiguration(const std::wstring& text, REGSAM extra_access) {
  HKEY key = OpenOrCreate(kTraceKey, extra_access);
  if (!key) return false;
  const LONG status = reg::SetStringValue(key, logging::kTraceConfigurationValue, text);
  // Closed before the status is examined, so success and failure both release the key once.
  reg::RegCloseKey(key);
  if (status != ERROR_SUCCESS) {
    LogWriteFailure(kTraceKey, logging::kTraceConfigurationValue, status);
    return false;
  }
  return true;
}

bool WriteCrashDumpSettings(const Settings::MaintenanceSettings& settings, REGSAM extra_access) {
  const std::wstring& folder = settings.DumpFolder.Get();
  // Comes before OpenOrCreate, which would otherwise create the key, and leaves no open handle
  // when it throws.
  if (const auto problem = CheckDiagnosticFolder(folder); !problem.empty())
    throw std::invalid_argument("unsafe dump folder \"" + platform::WideToUtf8(folder) +
                                "\": " + platform::WideToUtf8(problem));
  HKEY key = OpenOrCreate(kCrashDumpKey, extra_access);
  if (!key) return false;
  // The two values are independent: a failure on Enable is remembered, but Folder is still
  // attempted.
  bool ok = true;
  if (const LONG status = reg::SetDwordValue(key, L"Enable", settings.EnableDump.Get() ? 1u : 0u);
      status != ERROR_SUCCESS) {
    LogWriteFailure(kCrashDumpKey, L"Enable", status);
    ok = false;
  }
  if (const LONG status = reg::SetStringValue(key, L"Folder", folder); status != ERROR_SUCCESS) {
    LogWriteFailure(kCrashDumpKey, L"Folder", status);
    ok = false;
  }
  reg::RegCloseKey(key);
  return ok;
}

std::wstring EffectiveDumpFolder(const Settings::MaintenanceSettings& settings) {
  std::wstring folder = settings.DumpFolder.Get();
  if (folder.empty()) {
    // A Windows path below the host drives, or a host path outside them.
    folder = platform::GetModuleFileName();
    const auto slash = folder.find_last_of(L"\\/");
    // Keeps the trailing separator: in "C:\App\a.exe" the last one is at index 6, so substr(0, 7)
    // gives "C:\App\". A name without a separator gives an empty folder.
    folder = slash == std::wstring::npos ? std::wstring() : folder.substr(0, slash + 1);
  }
  return platform::ExpandEnvironmentStrings(folder);
}

ReconfigureOutcome ReconfigureCrashDumpAndTraceSubsystems(const MaintenanceLoader& load) {
  ReconfigureOutcome outcome;
  try {
    Settings::MaintenanceSettings settings;
    // An empty std::function is tested first, since calling it would throw; it counts as a failed
    // load.
    if (!load || !load(settings)) {
      LogText(logging::priority::error,
              "ReconfigureCrashDumpAndTraceSubsystems: Unable to load Maintenance Settings");
      return outcome;
    }
    outcome.loaded = true;

    // Stays empty only when the folder is refused, because BuildTraceConfiguration returns at
    // least "logging=off". The inner try lets the dump settings go ahead in that case.
    std::wstring text;
    try {
      text = BuildTraceConfiguration(settings);
    } catch (const std::invalid_argument& e) {
      LogText(logging::priority::error,
              std::string("ReconfigureCrashDumpAndTraceSubsystems: ") + e.what());
    }
    if (!text.empty()) {
      outcome.logging_applied = logging::apply_trace_configuration(text);
      if (!outcome.logging_applied)
        LogText(logging::priority::error,
                "ReconfigureCrashDumpAndTraceSubsystems: the logging configuration was refused");
    }
    // A throw here goes to the outer catch: logging is already applied, and the registry and the
    // handler stay untouched.
    const bool wow64 = IsWow64();
    if (!text.empty()) {
      outcome.trace_written = WriteTraceConfiguration(text, 0);
      if (wow64) {
        LogText(logging::priority::debug, "reflect trace settings to x64 registry");
        // The write stands to the left of &&, so the 64-bit view is written even when the first
        // write failed; the flag needs both.
        outcome.trace_written =
            WriteTraceConfiguration(text, reg::KEY_WOW64_64KEY) && outcome.trace_written;
      }
    }

    // Checked here as well as in the writer, so that a refused folder is logged with its context
    // and the return also skips the handler.
    if (const auto problem = CheckDiagnosticFolder(settings.DumpFolder.Get()); !problem.empty()) {
      LogText(logging::priority::error,
              "ReconfigureCrashDumpAndTraceSubsystems: unsafe dump folder \"" +
                  platform::WideToUtf8(settings.DumpFolder.Get()) +
                  "\": " + platform::WideToUtf8(problem));
      return outcome;
    }
    outcome.crash_dump_written = WriteCrashDumpSettings(settings, 0);
    if (wow64) {
      LogText(logging::priority::debug, "reflect dump settings to x64 registry");
      outcome.crash_dump_written =
          WriteCrashDumpSettings(settings, reg::KEY_WOW64_64KEY) && outcome.crash_dump_written;
    }
    // A process without a handler leaves the flag false, which Succeeded does not count as a
    // failure. The handler is configured even if the registry writes returned false.
    if (auto* handler = CrashHandler::Instance()) {
      handler->State().Configure(EffectiveDumpFolder(settings), settings.EnableDump.Get());
      outcome.crash_handler_set = true;
    }
  } catch (const std::exception& e) {
    // The outcome is declared outside the try, so the flags set before the exception are still
    // returned.
    LogText(logging::priority::error,
            std::string("ReconfigureCrashDumpAndTraceSubsystems: ") + e.what());
  }
  return outcome;
}

}  // namespace VELTA::BL
