#include "tool/system_audit/service_enumerator.h"

#include <exception>

#include "platform/base/command_line.h"
#include "platform/registry/registry.h"
#include "platform/scm/service_database.h"
#include "tool/system/error.h"
#include "tool/system/file_io.h"
#include "tool/system/winapi_service.h"
#include "tool/system/winreg.h"
#include "tool/system_audit/logger.h"

namespace system_audit {

namespace {

namespace scm = platform::scm;
namespace reg = platform::registry;

constexpr const char* kServiceSource = "tool\\system\\service";
constexpr wchar_t kServicesKey[] = L"SYSTEM\\CurrentControlSet\\Services\\";

// The ServiceDll value of the Parameters key, else of the service key.
std::wstring ServiceDll(const std::wstring& name) {
  constexpr REGSAM kAccess = reg::KEY_READ | reg::KEY_WOW64_64KEY;
  HKEY key = nullptr;
  const std::wstring service_key = kServicesKey + name;
  if (reg::RegOpenKeyEx(HKEY_LOCAL_MACHINE, service_key + L"\\Parameters", 0, kAccess, &key) !=
          ERROR_SUCCESS &&
      reg::RegOpenKeyEx(HKEY_LOCAL_MACHINE, service_key, 0, kAccess, &key) != ERROR_SUCCESS)
    return {};
  const winapi::scoped_reg_key owner(key);
  bool found = false;
  const std::wstring dll = winapi::reg_query_value(key, L"ServiceDll", found);
  return winapi::expand_environment_text(dll);
}

}  // namespace

std::vector<scm::EnumServiceStatusProcessW> enum_services(DWORD service_types,
                                                          DWORD service_states) {
  scm::ScManager manager;
  DWORD status = scm::OpenSCManager(
      nullptr, nullptr, scm::SC_MANAGER_ENUMERATE_SERVICE | scm::SC_MANAGER_CONNECT, &manager);
  if (status != ERROR_SUCCESS)
    error::throw_win32_error(status, kServiceSource, __LINE__,
                             "enum_services:OpenSCManager failed");
  std::vector<scm::EnumServiceStatusProcessW> services;
  status = scm::EnumServicesStatusEx(manager, service_types, service_states, &services);
  if (status != ERROR_SUCCESS)
    error::throw_win32_error(status, kServiceSource, __LINE__,
                             "enum_services:EnumServicesStatus failed");
  return services;
}

void query_service_config2(DWORD info_level, const std::wstring& service_name,
                           scm::ServiceConfig2& info) {
  const scm::ScManager manager = winapi::sc_manager();
  scm::ScService service;
  DWORD status = scm::OpenService(manager, service_name, scm::SERVICE_QUERY_CONFIG, &service);
  if (status != ERROR_SUCCESS)
    error::throw_win32_error(status, kServiceSource, __LINE__,
                             "query_service_config2:OpenService failed");
  status = scm::QueryServiceConfig2(service, info_level, &info);
  if (status != ERROR_SUCCESS)
    error::throw_win32_error(status, kServiceSource, __LINE__,
                             "query_service_config2:QueryServiceConfig2 failed");
}

service_entry read_service_entry(const std::wstring& name, const std::wstring& display_name) {
  service_entry entry;
  entry.name = name;
  try {
    scm::ServiceConfig2 info;
    query_service_config2(scm::SERVICE_CONFIG_DESCRIPTION, name, info);
    entry.description = info.description;
  } catch (const std::exception&) {
    // A service without a readable description is still listed.
  }
  const auto config = winapi::query_service_config(name);
  if (config->dwServiceType == scm::SERVICE_WIN32_SHARE_PROCESS)
    entry.service_dll = ServiceDll(name);
  entry.command_line = config->lpBinaryPathName;
  if (config->lpBinaryPathName.empty()) {
    entry.path = winapi::get_module_file_name();
  } else {
    const auto arguments = platform::SplitCommandLine(config->lpBinaryPathName);
    if (!arguments.empty()) entry.path = arguments.front();
  }
  entry.descriptive_name = display_name.empty() ? config->lpDisplayName : display_name;
  entry.start_type = config->dwStartType;
  entry.started_as = config->lpServiceStartName;
  entry.type = config->dwServiceType;
  return entry;
}

service_entry service_enumerator::query_service(const std::wstring& name) {
  return read_service_entry(name, std::wstring());
}

std::vector<service_entry> service_enumerator::enumerate() {
  std::vector<service_entry> entries;
  for (const auto& service :
       enum_services(scm::SERVICE_WIN32 | scm::SERVICE_DRIVER | 0x4 /* SERVICE_ADAPTER */,
                     scm::SERVICE_STATE_ALL)) {
    try {
      service_entry entry = read_service_entry(service.lpServiceName, service.lpDisplayName);
      entry.state = service.status.dwCurrentState;
      entry.process_id = service.status.dwProcessId;
      entries.push_back(std::move(entry));
    } catch (const std::exception& e) {
      logger().stream(200) << "service_enumerator::enumerate failed: " << e.what();
    }
  }
  return entries;
}

std::wstring service_start_type_name(std::uint32_t start_type) {
  static constexpr const wchar_t* kNames[] = {L"SERVICE_BOOT_START", L"SERVICE_SYSTEM_START",
                                              L"SERVICE_AUTO_START", L"SERVICE_DEMAND_START",
                                              L"SERVICE_DISABLED"};
  return start_type <= 4 ? kNames[start_type] : L"UNKNOWN";
}

std::wstring service_state_name(std::uint32_t state) {
  static constexpr const wchar_t* kNames[] = {
      L"SERVICE_STOPPED", L"SERVICE_START_PENDING",    L"SERVICE_STOP_PENDING",
      L"SERVICE_RUNNING", L"SERVICE_CONTINUE_PENDING", L"SERVICE_PAUSE_PENDING",
      L"SERVICE_PAUSED"};
  return state >= 1 && state <= 7 ? kNames[state - 1] : L"UNKNOWN";
}

std::wstring service_type_name(std::uint32_t type) {
  switch (type & ~std::uint32_t{0x100}) {
    case 1:
      return L"SERVICE_KERNEL_DRIVER";
    case 2:
      return L"SERVICE_FILE_SYSTEM_DRIVER";
    case 4:
      return L"SERVICE_ADAPTER";
    case 8:
      return L"SERVICE_RECOGNIZER_DRIVER";
    case 11:
      return L"SERVICE_KERNEL_DRIVER SERVICE_FILE_SYSTEM_DRIVER SERVICE_RECOGNIZER_DRIVER";
    case 16:
      return L"SERVICE_WIN32_OWN_PROCESS";
    case 32:
      return L"SERVICE_WIN32_SHARE_PROCESS";
    case 48:
      return L"SERVICE_WIN32_OWN_PROCESS SERVICE_WIN32_SHARE_PROCESS";
    default:
      return L"UNKNOWN";
  }
}

}  // namespace system_audit
