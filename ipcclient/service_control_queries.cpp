// The two questions the client asks the service control manager about the
// main service instead of the service itself.
#include <exception>
#include <sstream>
#include <string>

#include "ipcclient/client_log.h"
#include "ipcclient/systemmonitoragentcontroller.h"
#include "platform/base/error.h"
#include "platform/base/text.h"
#include "platform/module/module.h"
#include "platform/scm/service_database.h"
#include "tool/system/error.h"

namespace VELTA {

namespace scm = platform::scm;

namespace {

using ipcclient::kSource;
constexpr DWORD kManagerAccess = 0xF0000;  // STANDARD_RIGHTS_REQUIRED
constexpr std::int32_t kAccessDenied = 5;
constexpr std::int32_t kNoService = 31;
constexpr std::int32_t kConfigQueryFailed = 4;

using QueryServiceConfig2Fn = DWORD (*)(const scm::ScService&, DWORD, scm::ServiceConfig2*);

std::string Hex(DWORD value) {
  std::ostringstream text;
  text << std::hex << value;
  return text.str();
}

// 0 with the manager open, kAccessDenied after logging; other errors raise.
std::int32_t OpenManager(scm::ScManager* manager) {
  const DWORD rc = scm::OpenSCManager(nullptr, nullptr, kManagerAccess, manager);
  if (rc == ERROR_SUCCESS) return 0;
  if (rc == ERROR_ACCESS_DENIED) {
    ipcclient::LogError("Unable to open SCM: access is denied");
    return kAccessDenied;
  }
  error::throw_win32_error(rc, kSource, __LINE__, "Unable to open SCM");
}

std::int32_t OpenNamedService(const scm::ScManager& manager, const std::wstring& name, DWORD access,
                              scm::ScService* service) {
  const DWORD rc = scm::OpenService(manager, name, access, service);
  switch (rc) {
    case ERROR_SUCCESS:
      return 0;
    case ERROR_ACCESS_DENIED:
      ipcclient::LogError("Unable to open service: access denied.");
      return kAccessDenied;
    case ERROR_INVALID_NAME:
      ipcclient::LogError("Unable to open service: service name is invalid.");
      return kNoService;
    case ERROR_SERVICE_DOES_NOT_EXIST:
      ipcclient::LogError("Unable to open service: service does not exist.");
      return kNoService;
    default:
      error::throw_win32_error(rc, kSource, __LINE__, "Unable to open service");
  }
}

void LogStatus(const std::wstring& name, const scm::ServiceStatusProcess& status) {
  if (!ipcclient::LogEnabled(400)) return;
  std::ostringstream text;
  text << "Service status:\r\n"
       << "Name            : " << platform::WideToUtf8(name) << "\r\n"
       << "ServiceType     : " << status.dwServiceType << "\r\n"
       << "CurrentState    : " << status.dwCurrentState << "\r\n"
       << "AcceptedControl : 0x" << std::hex << status.dwControlsAccepted << std::dec << "\r\n"
       << "Win32ExitCode   : " << status.dwWin32ExitCode << "\r\n"
       << "SpecificExitCode: " << status.dwServiceSpecificExitCode << "\r\n"
       << "CheckPoint      : " << status.dwCheckPoint << "\r\n"
       << "WaitHint        : " << status.dwWaitHint << "\r\n"
       << "ProcessId       : " << status.dwProcessId << "\r\n"
       << "ServiceFlags    : 0x" << std::hex << status.dwServiceFlags << "\r\n";
  ipcclient::Log(400, text.str());
}

}  // namespace

std::int32_t SystemMonitorAgentController::IsLaunchProtectedAntimalwareLight(
    bool& protected_light) {
  try {
    scm::ScManager manager;
    if (std::int32_t rc = OpenManager(&manager); rc != 0) return rc;
    scm::ScService service;
    constexpr DWORD kAccess = scm::SERVICE_QUERY_CONFIG | scm::SERVICE_QUERY_STATUS |
                              scm::SERVICE_START | scm::SERVICE_STOP;
    if (std::int32_t rc = OpenNamedService(manager, L"velta", kAccess, &service); rc != 0)
      return rc;
    platform::HMODULE advapi = platform::GetModuleHandle(L"advapi32.dll");
    if (advapi == nullptr) advapi = platform::LoadLibrary(L"advapi32.dll");
    auto query = platform::GetProcAddressAs<QueryServiceConfig2Fn>(advapi, "QueryServiceConfig2W");
    if (query == nullptr)
      error::throw_win32_error(platform::GetLastError(), kSource, __LINE__, "QueryServiceConfig2W");
    scm::ServiceConfig2 info;
    if (DWORD rc = query(service, scm::SERVICE_CONFIG_LAUNCH_PROTECTED, &info);
        rc != ERROR_SUCCESS) {
      ipcclient::LogError("Unable to query service config: error=0x" + Hex(rc));
      return kConfigQueryFailed;
    }
    protected_light = info.launch_protected == scm::SERVICE_LAUNCH_PROTECTED_ANTIMALWARE_LIGHT;
    return 0;
  } catch (const std::exception& e) {
    ipcclient::LogError(
        std::string("SystemMonitorAgentController::IsLaunchProtectedAntimalwareLight() failed: ") +
        e.what());
    return -1;
  }
}

std::int32_t SystemMonitorAgentController::IsServiceStoppable(const std::wstring& service_name,
                                                              bool& stoppable) {
  try {
    scm::ScManager manager;
    if (std::int32_t rc = OpenManager(&manager); rc != 0) return rc;
    scm::ScService service;
    constexpr DWORD kAccess = scm::SERVICE_QUERY_CONFIG | scm::SERVICE_QUERY_STATUS;
    if (std::int32_t rc = OpenNamedService(manager, service_name, kAccess, &service); rc != 0)
      return rc;
    scm::ServiceStatusProcess status;
    DWORD size = scm::kServiceStatusProcessBytes;
    DWORD needed = 0;
    DWORD rc = scm::QueryServiceStatusEx(service, &status, size, &needed);
    if (rc == ERROR_INSUFFICIENT_BUFFER) {
      size = needed;
      rc = scm::QueryServiceStatusEx(service, &status, size, &needed);
    }
    if (rc != ERROR_SUCCESS)
      error::throw_win32_error(rc, kSource, __LINE__, "Unable to query status of service");
    LogStatus(service_name, status);
    stoppable = (status.dwControlsAccepted & scm::SERVICE_ACCEPT_STOP) != 0;
    return 0;
  } catch (const std::exception& e) {
    ipcclient::LogError(std::string("SystemMonitorAgentController::IsServiceStoppable() failed: ") +
                        e.what());
    return -1;
  }
}

}  // namespace VELTA
