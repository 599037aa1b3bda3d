/*
 * Brings the trace and crash dump settings of the Maintenance section into line with the registry
 * or with folders given to the installer. Two exported actions go through
 * RefreshTraceDumpSettings, which takes its values from the registry; TuneTraceDump takes them
 * from the custom action data. Both ways load one holder, change the Local values inside it, save
 * it and then write the registry from the same settings, so the order is load, change, save,
 * publish. A standard exception ends as a warning in the refresh and as a failed action in
 * TuneTraceDump.
 */
#include "installer/ca/pindra/trace_dump.h"

#include <memory>
#include <string>

#include "installer/ca/common/custom_action_data.h"
#include "installer/ca/common/helpers.h"
#include "installer/ca/common/input_checks.h"
#include "installer/ca/common/registry_helper.h"
#include "installer/ca/common/setup.h"
#include "installer/ca/pindra/export.h"
#include "platform/base/error.h"
#include "platform/base/system_info.h"
#include "platform/fs/attributes.h"
#include "settings/maintenance/trace_settings.h"
#include "settings/settings_ser/application_settings.h"
#include "settings/store/holders.h"
#include "settings/store/section_table.h"
#include "tool/system/codepage.h"
#include "tool/system/winapi.h"
#include "velta/detail/section_files.h"

namespace settings::tune_trace_dump {

namespace reg = platform::registry;
using VELTA::Settings::MaintenanceSettings;
using MaintenanceHolder = VELTA::Settings::SettingsHolder<MaintenanceSettings>;

namespace {

// Must name the section whose holder is a MaintenanceHolder; with another one LoadMaintenance
// throws.
constexpr std::uint32_t kMaintenanceSection = 12;
const std::wstring kProductKey = L"SOFTWARE\\LumetricaLab\\VELTA\\4.0\\";

// The 64-bit view is searched only when the 32-bit one returns no entry at all. An entry with
// empty text ends the search, and of several entries only the first is used.
std::wstring ReadRegistryText(const std::wstring& key, const std::wstring& value,
                              logging::ILog& log) {
  const std::wstring path = kProductKey + key;
  log.Log(L"Searching for x32 value [" + path + L"]:" + value + L"...");
  auto texts = utility::registry_helper::ReadStrings(HKEY_LOCAL_MACHINE, path, value, false);
  if (texts.empty()) {
    log.Log(L"x32 registry configuration is empty. Searching for x64 key...");
    texts = utility::registry_helper::ReadStrings(HKEY_LOCAL_MACHINE, path, value, true);
  }
  return texts.empty() ? std::wstring() : texts.front();
}

// The cast gives null both for no holder and for one of another type, so the callers can use the
// result without a check. They catch the exception as a std::exception.
std::shared_ptr<MaintenanceHolder> LoadMaintenance() {
  auto holder = std::dynamic_pointer_cast<MaintenanceHolder>(
      VELTA::BL::detail::LoadSettingsFast(kMaintenanceSection));
  if (!holder) throw std::runtime_error("the Maintenance section has an unexpected holder");
  return holder;
}

// The registry views the values go to: the default one, and the 64-bit one
// again on 64-bit Windows.
std::vector<REGSAM> Views() {
  // The native variant reports the real processor even to a 32-bit process, where GetSystemInfo
  // would describe the emulated one and the second view would be left out.
  platform::SYSTEM_INFO info{};
  platform::GetNativeSystemInfo(&info);
  if (info.wProcessorArchitecture == platform::PROCESSOR_ARCHITECTURE_AMD64)
    return {0, reg::KEY_WOW64_64KEY};
  return {0};
}

// The trace text is built once, so each view receives the same one. Callers save the section
// first: if that throws, the registry keeps its old values.
void WriteRegistry(const MaintenanceSettings& settings, logging::ILog& log) {
  const std::wstring text = VELTA::BL::BuildTraceConfiguration(settings);
  log.Log(L"Updating trace configuration in registry with '" + text + L"'...");
  for (REGSAM view : Views()) VELTA::BL::WriteTraceConfiguration(text, view);
  log.Log(L"Updating dump configuration in registry...");
  for (REGSAM view : Views()) VELTA::BL::WriteCrashDumpSettings(settings, view);
}

}  // namespace

// Reads and parses the value in its constructor. With no text, empty() stays true and the other
// members keep their defaults, so callers look at empty() first.
class TraceConfiguration {
 public:
  explicit TraceConfiguration(logging::ILog& parent) : log_(L"TraceConfiguration", parent) {
    const std::wstring text = ReadRegistryText(L"Trace", L"Configuration", log_);
    log_.Log(L"The trace configuration is " + (text.empty() ? L"empty." : L"'" + text + L"'."));
    if (text.empty()) return;
    empty_ = false;
    const setup::CustomActionData entries(text, L';', L'=');
    // Anything but the exact word on, a missing entry included, means that logging is off.
    logging_ = entries.Get(L"logging") == L"on";
    const std::wstring sink = entries.Get(L"sink");
    const std::wstring prefix = L"folder(";
    // A sink that does not start with the prefix is no error; it only leaves folder_ empty.
    if (sink.rfind(prefix, 0) == 0) {
      if (sink.back() != L')')
        throw setup::Exception(setup::kInvalidDataCode, L"Bad sink configuration!");
      // Cuts the prefix and the closing parenthesis: folder(C:\Trace\) has 17 characters, so 17 -
      // 7 - 1 = 9 remain, C:\Trace\. The check above ensures at least 8 characters, since the bare
      // prefix ends in '(', so the length cannot drop below zero.
      folder_ = sink.substr(prefix.size(), sink.size() - prefix.size() - 1);
    }
  }
  bool empty() const { return empty_; }
  bool logging() const { return logging_; }
  const std::wstring& folder() const { return folder_; }

 private:
  logging::ScopedLogger log_;
  bool empty_ = true;
  bool logging_ = false;
  std::wstring folder_;
};

// Here the folder alone decides about empty(): without one the refresh ignores the mode as well
// and leaves the section's dump settings as they are.
class DumpConfiguration {
 public:
  explicit DumpConfiguration(logging::ILog& parent) : log_(L"DumpConfiguration", parent) {
    ReadRegistryFolder();
    ReadRegistryMode();
  }
  bool empty() const { return folder_.empty(); }
  bool mode() const { return mode_; }
  const std::wstring& folder() const { return folder_; }

 private:
  void ReadRegistryFolder() {
    logging::ScopedLogger log(L"settings::tune_trace_dump::DumpConfiguration::ReadRegistryFolder",
                              log_);
    folder_ = ReadRegistryText(L"CrashDump", L"Folder", log);
    log.Log(L"The dump folder is " + (folder_.empty() ? L"empty." : L"'" + folder_ + L"'."));
  }
  void ReadRegistryMode() {
    logging::ScopedLogger log(L"settings::tune_trace_dump::DumpConfiguration::ReadRegistryMode",
                              log_);
    const std::wstring text = ReadRegistryText(L"CrashDump", L"Enable", log);
    mode_ = !text.empty() && text[0] != L'\0';
    log.Log(std::wstring(L"The dump collection is turned ") + (mode_ ? L"on." : L"off."));
  }

  logging::ScopedLogger log_;
  std::wstring folder_;
  bool mode_ = false;
};

// Never passes a standard exception on: a bad sink or a failed save becomes a warning, and the
// calling action still succeeds. What throws before SaveSettings skips both the save and the
// registry.
void RefreshTraceDumpSettings(logging::ILog& parent) {
  logging::ScopedLogger log(L"settings::tune_trace_dump::RefreshTraceDumpSettings", parent);
  try {
    auto holder = LoadMaintenance();
    // A reference into the holder, so the assignments below change what SaveSettings stores; a
    // copy would lose them.
    MaintenanceSettings& settings = holder->Get();
    const TraceConfiguration trace(log);
    // Registry values win over the section only when they exist. Otherwise the section keeps its
    // own, and WriteRegistry then puts those into the registry.
    if (!trace.empty()) {
      log.Log(L"Tuning trace settings by registry values...");
      settings.TraceFolder.Local = trace.folder();
      settings.EnableTrace.Local = trace.logging();
    }
    const DumpConfiguration dump(log);
    if (!dump.empty()) {
      log.Log(L"Tuning dump settings by registry values...");
      settings.DumpFolder.Local = dump.folder();
      settings.EnableDump.Local = dump.mode();
    }
    VELTA::BL::detail::SaveSettings(*holder);
    WriteRegistry(settings, log);
  } catch (const std::exception& error) {
    log.Log(L"Warning: " + conv_to_wchar(error.what()));
  }
}

namespace {

// The installer's folder: one pair of quotes off, variables expanded, a
// trailing separator.
std::wstring InstallerFolder(const setup::CustomActionData& data, const std::wstring& key) {
  // For example, "%ProgramData%\Velta Trace" in quotes becomes C:\ProgramData\Velta Trace\.
  // ConfigureFolder takes an empty result to mean that the installer gave no folder.
  std::wstring value = data.Get(key);
  // Each end is tested by itself, and again for emptiness, because a value of one quote is empty
  // after the first step.
  if (!value.empty() && value.front() == L'"') value.erase(0, 1);
  if (!value.empty() && value.back() == L'"') value.pop_back();
  value = winapi::expand_environment_text(value.c_str());
  return utility::EnsureTrailingBackslash(value);
}

void EnsureFolder(const std::wstring& folder) {
  std::wstring path = folder;
  // The callers pass a trailing backslash; the attributes are queried and the error is worded
  // without it.
  if (!path.empty() && path.back() == L'\\') path.pop_back();
  const DWORD attributes = platform::fs::GetFileAttributes(path);
  if (attributes == platform::fs::INVALID_FILE_ATTRIBUTES) {
    // Taken at once, before another call can replace the thread's last error.
    const DWORD error = platform::GetLastError();
    // Only these codes are read as a folder that is not there yet. Others, such as a denied
    // access, do not lead to an attempt to create it and end in the exception below.
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
        error == ERROR_BAD_NETPATH || error == ERROR_INVALID_NAME) {
      winapi::create_directories(folder);
      return;
    }
  }
  if (attributes == platform::fs::INVALID_FILE_ATTRIBUTES ||
      !(attributes & platform::fs::FILE_ATTRIBUTE_DIRECTORY))
    throw setup::Exception(setup::CodeFromResult(platform::GetLastError()),
                           L"The specified path '" + path + L"' points to the existing file!");
}

// An installer folder for trace or dump (`what`) overrides the section's
// and switches the collection on; the folder is made when missing.
void ConfigureFolder(const setup::CustomActionData& data, const std::wstring& key,
                     const std::wstring& what, const std::wstring& scope,
                     VELTA::Settings::LockableValue<std::wstring>& folder_value,
                     VELTA::Settings::LockableValue<bool>& enable, logging::ILog& parent) {
  logging::ScopedLogger log(scope, parent);
  const std::wstring folder = InstallerFolder(data, key);
  // Without a folder both values stay as they were, so the installer can set trace and dump
  // independently.
  if (folder.empty()) {
    log.Log(L"No new " + what + L" settings.");
    return;
  }
  // Has to come before the assignments and EnsureFolder: a refused path throws here, with the
  // settings unchanged and no folder created.
  utility::CheckLocalPath(folder, what + L" folder");
  log.Log(L"Overriding " + what + L" settings by installer keys...");
  // This changes the loaded holder only. If EnsureFolder throws, TuneTraceDump never reaches its
  // save and the stored section keeps its old folder.
  folder_value.Local = folder;
  enable.Local = true;
  EnsureFolder(folder);
}

}  // namespace

}  // namespace settings::tune_trace_dump

// Takes its folders from data such as TraceFolder=C:\Trace;DumpFolder=C:\Dumps, where either key
// may be left out. With neither, the section is still saved and written to the registry.
PINDRA_EXPORT UINT TuneTraceDump(pindra::MSIHANDLE install) {
  namespace ttd = settings::tune_trace_dump;
  setup::Session session(install, L"TuneTraceDump");
  try {
    const setup::CustomActionData data(session.GetCustomActionData(), L';', L'=');
    // One holder serves both folders and is saved once, after both were accepted. A refused dump
    // folder therefore also drops the new trace setting, though a trace folder created by then
    // stays on disk.
    auto holder = ttd::LoadMaintenance();
    VELTA::Settings::MaintenanceSettings& settings = holder->Get();
    ttd::ConfigureFolder(data, L"TraceFolder", L"trace",
                         L"settings::tune_trace_dump::ConfigureTrace", settings.TraceFolder,
                         settings.EnableTrace, session.log);
    ttd::ConfigureFolder(data, L"DumpFolder", L"dump", L"settings::tune_trace_dump::ConfigureDump",
                         settings.DumpFolder, settings.EnableDump, session.log);
    VELTA::BL::detail::SaveSettings(*holder);
    ttd::WriteRegistry(settings, session.log);
    return pindra::kSuccess;
  } catch (const std::exception& error) {
    // The installer calls this function across a library boundary, so exceptions are turned into a
    // log line and a return code here.
    session.log.Log(L"general error:" + conv_to_wchar(error.what()));
    return pindra::kFailure;
  }
}

namespace {

// CreateSettingsStorage and ReinstallSettingsStorage: the same refresh.
UINT RefreshSettingsStorage(pindra::MSIHANDLE install, const wchar_t* action) {
  setup::Session session(install, action);
  try {
    // Errors from loading, parsing, saving and the registry are already warnings by the time this
    // returns, so the handler below is left with what is thrown outside the inner try block, such
    // as while its logger is set up.
    settings::tune_trace_dump::RefreshTraceDumpSettings(session.log);
    return pindra::kSuccess;
  } catch (const std::exception& error) {
    session.log.Log(L"Error: " + conv_to_wchar(error.what()));
    return pindra::kFailure;
  }
}

}  // namespace

PINDRA_EXPORT UINT CreateSettingsStorage(pindra::MSIHANDLE install) {
  return RefreshSettingsStorage(install, L"CreateSettingsStorage");
}

PINDRA_EXPORT UINT ReinstallSettingsStorage(pindra::MSIHANDLE install) {
  return RefreshSettingsStorage(install, L"ReinstallSettingsStorage");
}
