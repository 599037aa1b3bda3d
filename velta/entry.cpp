#include "velta/entry.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "component/process/crash_handler.h"
#include "logging/configurator.h"
#include "logging/logger.h"
#include "logging/sink.h"
#include "logging/trace_configuration.h"
#include "platform/base/process_info.h"
#include "platform/base/text.h"
#include "platform/fs/path.h"
#include "platform/registry/registry.h"
#include "qb/qbapi.h"
#include "settings/maintenance/trace_settings.h"
#include "tool/http/body_store.h"
#include "tool/system/error.h"
#include "tool/system/file_io.h"
#include "tool/system/privileges.h"
#include "tool/system/winapi.h"
#include "tool/system_audit/yara_initializer.h"
#include "velta/detail/settings_log.h"
#include "velta/detail/storage_api.h"
#include "velta/qvcomm/qvcomm.h"
#include "velta/service.h"

namespace VELTA {

namespace {

using namespace platform::registry;

constexpr const char* kEntrySource = "velta\\entry";

constexpr wchar_t kNetworkKey[] = L"SOFTWARE\\LumetricaLab\\VELTA\\4.0\\Environment\\Network";
// The update service's own hosts, always the first pattern the HTTP layer ignores.
constexpr char kUpdateHostsPattern[] = "*.update.microsoft.com";

// An HKLM key opened for reading; empty when it does not exist.
class Key {
 public:
  explicit Key(const wchar_t* path) {
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key_) != ERROR_SUCCESS) key_ = nullptr;
  }
  ~Key() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  explicit operator bool() const { return key_ != nullptr; }

  // Missing values read as nothing.
  std::optional<std::vector<BYTE>> Raw(const wchar_t* name, DWORD* type) const {
    DWORD size = 0;
    if (RegQueryValueEx(key_, name, type, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
    std::vector<BYTE> data(size);
    if (RegQueryValueEx(key_, name, type, data.data(), &size) != ERROR_SUCCESS) return std::nullopt;
    data.resize(size);
    return data;
  }
  // Text values are UTF-16 in the registry: the typed reads convert them.
  std::wstring String(const wchar_t* name) const {
    std::wstring text;
    if (QueryStringValue(key_, name, &text) != ERROR_SUCCESS) return {};
    return text;
  }
  // A DWORD of more than 4 bytes is refused; a missing one reads as 0.
  DWORD Dword(const wchar_t* name) const {
    DWORD type = 0;
    auto data = Raw(name, &type);
    if (!data) return 0;
    if (data->size() > sizeof(DWORD)) throw std::invalid_argument("invalid DWORD value size");
    DWORD value = 0;
    std::memcpy(&value, data->data(), data->size());
    return value;
  }
  std::vector<std::wstring> MultiString(const wchar_t* name) const {
    std::vector<std::wstring> out;
    if (QueryMultiStringValue(key_, name, &out) != ERROR_SUCCESS) out.clear();
    return out;
  }

 private:
  HKEY key_ = nullptr;
};

// Lines of the console run and of a run without a Trace value: level 400 and
// more urgent to stderr.
class StderrSink : public logging::logger_sink {
 public:
  void set_filter(std::shared_ptr<logging::log_filter> filter) override { filter_ = filter; }
  std::shared_ptr<logging::log_filter> filter() const override { return filter_; }
  std::wstring name() const override { return L"stderr"; }
  void write(const logging::log_event& event) override {
    if (event.level > 400) return;
    std::lock_guard lock(mutex_);
    std::fprintf(stderr, "velta [%d] %.*s\n", event.level, static_cast<int>(event.text.size()),
                 event.text.data());
    std::fflush(stderr);
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<logging::log_filter> filter_;
};

void ConfigureLogging() {
  Key trace(logging::kTraceKeyPath);
  if (!trace) {
    // Through the configurator, so that a part of the program that looks the
    // channel up later gets the sink again rather than a channel without one.
    logging::configurator::default_configurator().configure(
        std::make_shared<StderrSink>(), {BL::detail::SettingsLogger().name()}, 400);
    return;
  }
  try {
    logging::apply_trace_configuration(trace.String(logging::kTraceConfigurationValue));
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "unable initialize trace settings: " << e.what();
  }
}

void ConfigureCrashDumps(BL::CrashHandler& handler) {
  Key key(BL::kCrashDumpKey);
  if (!key) return;
  try {
    // Empty or missing means the program's own folder; variables are expanded.
    std::wstring folder = winapi::expand_environment_text(key.String(L"Folder"));
    if (folder.empty()) folder = winapi::get_module_file_name();
    const bool enabled = key.Dword(L"Enable") != 0;
    // The folder decides where the service writes: only a folder that passes
    // the diagnostic-folder check is taken, otherwise the program's folder.
    std::wstring problem = BL::CheckDiagnosticFolder(folder);
    if (!problem.empty()) {
      VELTA_BL_LOG(200) << "unable initialize crash dump settings: "
                        << platform::WideToUtf8(problem);
      folder = winapi::get_module_file_name();
    }
    handler.State().Configure(folder, enabled);
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "unable initialize crash dump settings: " << e.what();
  }
}

// GetTempPathW's answer: a Windows path, as every folder the product names.
std::wstring SystemTempFolder() {
  std::wstring folder = winapi::get_temp_path();
  if (folder.empty() || (folder.back() != L'\\' && folder.back() != L'/')) folder += L'\\';
  return folder;
}

}  // namespace

NetworkGlobalSettings& GetNetworkGlobalSettings() {
  static NetworkGlobalSettings settings{2, SystemTempFolder(), {kUpdateHostsPattern}};
  return settings;
}

NetworkGlobalSettings ReadNetworkGlobalSettings() {
  NetworkGlobalSettings settings{2, SystemTempFolder(), {kUpdateHostsPattern}};
  Key key(kNetworkKey);
  if (key) {
    try {
      DWORD pages = key.Dword(L"MemoryNumberOfPage");
      if (pages >= 1 && pages <= 21) settings.MemoryNumberOfPage = static_cast<int>(pages);
    } catch (const std::exception& e) {
      VELTA_BL_LOG(500) << "could not read network global settings.MemoryNumberOfPage: "
                        << e.what();
    }
    std::wstring folder = key.String(L"TemporaryFolder");
    if (folder.empty()) folder = settings.TemporaryFolder;
    if (folder.back() != L'\\' && folder.back() != L'/') folder += L'\\';
    settings.TemporaryFolder = folder;
    for (const auto& pattern : key.MultiString(L"IgnoreDomains"))
      settings.IgnoreDomains.push_back(platform::WideToUtf8(pattern));
  }
  std::string joined;
  for (const auto& pattern : settings.IgnoreDomains)
    joined += (joined.empty() ? "" : ",") + pattern;
  VELTA_BL_LOG(500) << "network global settings:\r\nMemoryNumberOfPage="
                    << settings.MemoryNumberOfPage << "\r\nTemporaryFolder='"
                    << platform::WideToUtf8(settings.TemporaryFolder) << "'\r\nIgnoreDomains=["
                    << joined << "]";
  return settings;
}

void SetNetworkGlobalSettings(NetworkGlobalSettings settings) {
  http::storage_settings storage;
  storage.memory_number_of_page = static_cast<std::uint32_t>(settings.MemoryNumberOfPage);
  storage.temporary_folder = settings.TemporaryFolder;
  http::set_storage_settings(std::move(storage));
  GetNetworkGlobalSettings() = std::move(settings);
}

// The driver library for the whole process, and this process registered with
// the sensor driver as trusted. Without the driver the service starts anyway.
static void RegisterWithSensor() {
  try {
    HRESULT hr = QvcommInitialize();
    if (FAILED(hr))
      throw error::HresultException(hr, kEntrySource, __LINE__, "unable to initialize QVCOMM");
    QvcommClient* client = nullptr;
    hr = QvcommConnectCommandPort(&client);
    if (FAILED(hr)) throw error::HresultException(hr, kEntrySource, __LINE__, "unable to connect");
    hr = QvcommMakeProcessTrusted(client, platform::GetCurrentProcessId(), false);
    QvcommDisconnect(client);  // the connection serves nothing else
    if (FAILED(hr))
      throw error::HresultException(hr, kEntrySource, __LINE__, "unable to make trusted");
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "sensor initialization failed: " << e.what();
  }
}

int Entry(const std::vector<std::string>& arguments) {
  bool console = false;
  for (const auto& argument : arguments) console = console || argument == "--foreground";

  static BL::CrashHandler crash_handler;
  BL::SetProductDataFolderVariable();
  ConfigureLogging();
  ConfigureCrashDumps(crash_handler);
  VELTA_BL_LOG(400) << "RestrictDllDirectorySearchLocation: status=0x0";
  RegisterWithSensor();
  SetNetworkGlobalSettings(ReadNetworkGlobalSettings());

  int exit_code = 0;
  try {
    const system_audit::yara::yara_initializer yara;
    util::EnableDebugPrivileges();
    QB::EnableBackupRestorePrivileges();
    exit_code = Service::Run(console);
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "Application terminated because of unhandled exception: " << e.what();
    throw;
  }
  try {
    if (HRESULT hr = QvcommUninitialize(); FAILED(hr))
      throw error::HresultException(hr, kEntrySource, __LINE__, "unable to uninitialize QVCOMM");
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "sensor uninitialization failed: " << e.what();
  }
  // The trace's files close here, while the file system they are written
  // through is whole: the static objects destroyed at exit include the
  // platform's, and a sink closed after them touched freed tables. Records
  // of later static destructors go nowhere.
  logging::apply_trace_configuration(L"logging=off");
  return exit_code;
}

}  // namespace VELTA
