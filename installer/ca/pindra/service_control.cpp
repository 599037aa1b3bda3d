#include "installer/ca/pindra/service_control.h"

#include <algorithm>

#include "installer/ca/common/setup.h"
#include "platform/base/error.h"
#include "platform/security/security_descriptor.h"
#include "platform/threading/sync.h"
#include "tool/system/codepage.h"
#include "tool/system/error.h"
#include "tool/system/winapi_service.h"

namespace service_maintenance {

namespace scm = platform::scm;

constexpr HRESULT kServiceMissingCode = static_cast<HRESULT>(0x80070424u);

ServiceHandle::ServiceHandle(const std::wstring& name, DWORD service_rights, DWORD manager_rights) {
  DWORD result =
      scm::OpenSCManager(nullptr, nullptr, manager_rights | scm::SC_MANAGER_CONNECT, &manager_);
  if (result != ERROR_SUCCESS)
    throw setup::Exception(setup::CodeFromResult(result), L"OpenSCManager failed");
  result = scm::OpenService(manager_, name, service_rights, &service_);
  if (result == ERROR_SERVICE_DOES_NOT_EXIST) {
    missing_ = true;
  } else if (result != ERROR_SUCCESS) {
    throw setup::Exception(setup::CodeFromResult(result), L"OpenService failed");
  }
}

const scm::ScService& ServiceHandle::Get() const {
  if (missing_)
    throw setup::Exception(kServiceMissingCode, L"The specified service does not exist");
  return service_;
}

std::wstring ProductFolder() {
  scm::ScManager manager;
  if (scm::OpenSCManager(nullptr, nullptr, scm::SC_MANAGER_CONNECT, &manager) != ERROR_SUCCESS)
    return {};
  scm::ScService service;
  if (scm::OpenService(manager, L"velta", scm::SERVICE_QUERY_CONFIG, &service) != ERROR_SUCCESS)
    return {};
  scm::QueryServiceConfigW config;
  if (scm::QueryServiceConfig(service, &config) != ERROR_SUCCESS) return {};
  // The program is the quoted text, or the text up to its first blank.
  std::wstring program = config.lpBinaryPathName;
  if (!program.empty() && program.front() == L'"') {
    const std::size_t end = program.find(L'"', 1);
    program = end == std::wstring::npos ? std::wstring() : program.substr(1, end - 1);
  } else {
    program = program.substr(0, program.find(L' '));
  }
  const std::size_t slash = program.find_last_of(L"\\/");
  if (program.size() < 3 || program[1] != L':' || slash == std::wstring::npos) return {};
  return program.substr(0, slash + 1);
}

namespace {

template <class Operation>
bool Logged(const std::wstring& name, logging::ILog& log, Operation operation, const wchar_t* done,
            const wchar_t* failed) {
  try {
    if (operation()) {
      log.Log(L"Service '" + name + done);
      return true;
    }
    log.Log(failed + name + L"' service.");
    return false;
  } catch (const error::win32exception& error) {
    if (error.code() == ERROR_SERVICE_DOES_NOT_EXIST) {
      log.Log(L"Service '" + name + L"' does not exist.");
      return true;
    }
    log.Log(L"Error: " + conv_to_wchar(error.what()));
  } catch (const std::exception& error) {
    log.Log(L"Error: " + conv_to_wchar(error.what()));
  }
  return false;
}

}  // namespace

bool StopService(const std::wstring& name, logging::ILog& log) {
  return Logged(
      name, log, [&] { return winapi::stop_service(name); }, L"' stopped successfully.",
      L"Failed to stop '");
}

bool StartService(const std::wstring& name, logging::ILog& log) {
  return Logged(
      name, log,
      [&] {
        winapi::start_service(name);
        return true;
      },
      L"' started successfully.", L"Failed to start '");
}

}  // namespace service_maintenance

namespace {
constexpr DWORD kMaxStatusPolls = 120;
}  // namespace

bool is_service_running(const std::wstring& name) {
  namespace scm = platform::scm;
  try {
    service_maintenance::ServiceHandle handle(
        name, scm::SERVICE_QUERY_STATUS | scm::SERVICE_ENUMERATE_DEPENDENTS, 0);
    if (handle.missing()) return false;
    auto query = [&] {
      scm::ServiceStatusProcess status;
      const DWORD result = scm::QueryServiceStatusEx(handle.Get(), &status);
      if (result != ERROR_SUCCESS)
        throw setup::Exception(setup::CodeFromResult(result), L"QueryServiceStatusEx failed");
      return status;
    };
    scm::ServiceStatusProcess status = query();
    // The service's own wait hint gives the polls, but never more than
    // kMaxStatusPolls: a service that reports a hint of days, or is stuck
    // pending, does not hold the installation.
    const DWORD polls = std::min<DWORD>(status.dwWaitHint / 1000 + 30, kMaxStatusPolls);
    auto pending = [](DWORD state) {
      return state == scm::SERVICE_START_PENDING || state == scm::SERVICE_STOP_PENDING ||
             state == scm::SERVICE_CONTINUE_PENDING || state == scm::SERVICE_PAUSE_PENDING;
    };
    for (DWORD i = 0; i < polls && pending(status.dwCurrentState); ++i) {
      platform::threading::Sleep(1000);
      status = query();
    }
    return status.dwCurrentState == scm::SERVICE_RUNNING;
  } catch (const setup::Exception& error) {
    if (error.code() == service_maintenance::kServiceMissingCode) return false;
    throw;
  }
}

bool service_exists(const std::wstring& name) {
  namespace scm = platform::scm;
  service_maintenance::ServiceHandle handle(
      name, scm::SERVICE_QUERY_STATUS | scm::SERVICE_ENUMERATE_DEPENDENTS, 0);
  return !handle.missing();
}

bool is_service_launch_protected(const std::wstring& name) {
  namespace scm = platform::scm;
  service_maintenance::ServiceHandle handle(name, scm::SERVICE_ALL_ACCESS, 0);
  if (handle.missing()) return false;
  scm::ServiceConfig2 info;
  const DWORD result =
      scm::QueryServiceConfig2(handle.Get(), scm::SERVICE_CONFIG_LAUNCH_PROTECTED, &info);
  if (result == ERROR_INVALID_LEVEL) return false;
  if (result != ERROR_SUCCESS)
    throw setup::Exception(setup::CodeFromResult(result),
                           L"Failed to query service launched protected info.");
  return info.launch_protected == scm::SERVICE_LAUNCH_PROTECTED_ANTIMALWARE_LIGHT;
}

void protect_service_launch(const std::wstring& name) {
  namespace scm = platform::scm;
  service_maintenance::ServiceHandle handle(name, scm::SERVICE_ALL_ACCESS, 0);
  if (handle.missing()) return;
  scm::ServiceConfig2 info;
  info.launch_protected = scm::SERVICE_LAUNCH_PROTECTED_ANTIMALWARE_LIGHT;
  const DWORD result =
      scm::ChangeServiceConfig2(handle.Get(), scm::SERVICE_CONFIG_LAUNCH_PROTECTED, info);
  if (result != ERROR_SUCCESS)
    throw setup::Exception(setup::CodeFromResult(result),
                           L"Failed to change protection type of service.");
}

std::vector<BYTE> query_service_security(const std::wstring& name) {
  namespace scm = platform::scm;
  namespace sec = platform::security;
  scm::ScManager manager;
  DWORD result = scm::OpenSCManager(nullptr, nullptr, scm::SC_MANAGER_CONNECT, &manager);
  if (result != ERROR_SUCCESS)
    throw error::win32exception(result, "tool/system/service", __LINE__,
                                "cannot establish a connection to the service control manager");
  scm::ScService service;
  result = scm::OpenService(manager, name, sec::READ_CONTROL, &service);
  if (result != ERROR_SUCCESS)
    throw error::win32exception(result, "tool/system/service", __LINE__,
                                "query_service_security:OpenService failed");
  std::vector<BYTE> descriptor;
  result = scm::QueryServiceObjectSecurity(service,
                                           sec::OWNER_SECURITY_INFORMATION |
                                               sec::GROUP_SECURITY_INFORMATION |
                                               sec::DACL_SECURITY_INFORMATION,
                                           &descriptor);
  if (result != ERROR_SUCCESS)
    throw error::win32exception(result, "tool/system/service", __LINE__,
                                "query_service_security:QueryServiceObjectSecurity failed");
  return descriptor;
}

bool service_accepts_stop(const std::wstring& name) {
  namespace scm = platform::scm;
  service_maintenance::ServiceHandle handle(
      name, scm::SERVICE_QUERY_STATUS | scm::SERVICE_ENUMERATE_DEPENDENTS, 0);
  if (handle.missing()) return false;
  scm::ServiceStatusProcess status;
  const DWORD result = scm::QueryServiceStatusEx(handle.Get(), &status);
  if (result != ERROR_SUCCESS)
    throw setup::Exception(setup::CodeFromResult(result), L"QueryServiceStatusEx failed");
  return (status.dwControlsAccepted & scm::SERVICE_ACCEPT_STOP) != 0;
}
