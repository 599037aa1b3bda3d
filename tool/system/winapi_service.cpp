#include "tool/system/winapi_service.h"

#include <algorithm>

#include "platform/base/text.h"
#include "platform/base/time.h"
#include "platform/security/account.h"
#include "platform/security/file_security.h"
#include "platform/security/security_descriptor.h"
#include "platform/threading/sync.h"
#include "tool/system/bl_log.h"
#include "tool/system/error.h"

namespace winapi {

namespace {
constexpr const char* kServiceSource = "tool\\system\\service";
constexpr DWORD kDeleteAccess = 0x00010000;
constexpr DWORD kStandardRightsRequired = 0x000F0000;

namespace scm = platform::scm;

[[noreturn]] void Raise(DWORD error, int line, const char* message) {
  error::throw_win32_error(error, kServiceSource, line, message);
}

// Opens the service with the access and raises the message on failure.
scm::ScService Open(const std::wstring& name, DWORD access, const char* message) {
  scm::ScManager manager = sc_manager();
  scm::ScService service;
  if (DWORD err = scm::OpenService(manager, name, access, &service); err != ERROR_SUCCESS)
    Raise(err, __LINE__, message);
  return service;
}

void Control(const std::wstring& name, DWORD access, DWORD control, const char* message) {
  scm::ScService service = Open(name, access, message);
  scm::ServiceStatus status;
  if (DWORD err = scm::ControlService(service, control, &status); err != ERROR_SUCCESS)
    Raise(err, __LINE__, message);
}

}  // namespace

std::unique_ptr<platform::scm::QueryServiceConfigW> query_service_config(
    const std::wstring& service_name) {
  namespace scm = platform::scm;
  scm::ScManager manager;
  if (DWORD err = scm::OpenSCManager(nullptr, nullptr, scm::SC_MANAGER_CONNECT, &manager);
      err != ERROR_SUCCESS) {
    error::throw_win32_error(err, kServiceSource, __LINE__,
                             "cannot establish a connection to the service control manager");
  }
  scm::ScService service;
  if (DWORD err = scm::OpenService(manager, service_name, scm::SERVICE_QUERY_CONFIG, &service);
      err != ERROR_SUCCESS) {
    error::throw_win32_error(err, kServiceSource, __LINE__,
                             "query_service_config:OpenService failed");
  }
  auto config = std::make_unique<scm::QueryServiceConfigW>();
  if (DWORD err = scm::QueryServiceConfig(service, config.get()); err != ERROR_SUCCESS) {
    error::throw_win32_error(err, kServiceSource, __LINE__,
                             "query_service_config:QueryServiceConfig failed");
  }
  return config;
}

scm::ScManager sc_manager() {
  scm::ScManager manager;
  if (DWORD err = scm::OpenSCManager(nullptr, nullptr, scm::SC_MANAGER_CONNECT, &manager);
      err != ERROR_SUCCESS)
    Raise(err, __LINE__, "cannot establish a connection to the service control manager");
  return manager;
}

scm::ScService open_service(const scm::ScManager& manager, const std::wstring& name, DWORD access) {
  scm::ScService service;
  if (DWORD err = scm::OpenService(manager, name, access, &service); err != ERROR_SUCCESS)
    Raise(err, __LINE__, "cannot open the service");
  return service;
}

scm::ServiceStatus query_service_status(const std::wstring& name) {
  scm::ScService service =
      Open(name, scm::SERVICE_QUERY_STATUS, "query_service_status:OpenService failed");
  scm::ServiceStatus status;
  if (DWORD err = scm::QueryServiceStatus(service, &status); err != ERROR_SUCCESS)
    Raise(err, __LINE__, "query_service_status:QueryServiceStatus failed");
  return status;
}

scm::ServiceStatusProcess query_service_status_ex(const std::wstring& name) {
  scm::ScService service =
      Open(name, scm::SERVICE_QUERY_STATUS, "query_service_status_ex:OpenService failed");
  scm::ServiceStatusProcess status;
  if (DWORD err = scm::QueryServiceStatusEx(service, &status); err != ERROR_SUCCESS)
    Raise(err, __LINE__, "query_service_status_ex:QueryServiceStatusEx failed");
  return status;
}

bool is_service_exist(const std::wstring& name) {
  scm::ScManager manager = sc_manager();
  scm::ScService service;
  DWORD err = scm::OpenService(manager, name, scm::SERVICE_QUERY_STATUS, &service);
  if (err == ERROR_SUCCESS) return true;
  if (err == ERROR_SERVICE_DOES_NOT_EXIST) return false;
  Raise(err, __LINE__, "is_service_exist:OpenService failed");
}

bool stop_service(const std::wstring& name) {
  scm::ScService service =
      Open(name, scm::SERVICE_STOP | scm::SERVICE_QUERY_STATUS, "stop_service:OpenService failed");
  scm::ServiceStatus status;
  if (DWORD err = scm::QueryServiceStatus(service, &status); err != ERROR_SUCCESS)
    Raise(err, __LINE__, "stop_service:QueryServiceStatus failed");
  if (status.dwCurrentState == scm::SERVICE_STOPPED ||
      status.dwCurrentState == scm::SERVICE_STOP_PENDING)
    return status.dwCurrentState == scm::SERVICE_STOPPED;
  if (DWORD err = scm::ControlService(service, scm::SERVICE_CONTROL_STOP, &status);
      err != ERROR_SUCCESS)
    Raise(err, __LINE__, "stop_service:ControlService failed");
  if (DWORD err = scm::QueryServiceStatus(service, &status); err != ERROR_SUCCESS)
    Raise(err, __LINE__, "stop_service:QueryServiceStatus failed");
  const std::uint64_t asked = platform::GetTickCount64();
  std::uint64_t since = asked;
  DWORD checkpoint = status.dwCheckPoint;
  while (status.dwCurrentState == scm::SERVICE_STOP_PENDING) {
    // A service that keeps raising its check point, or asks for days with
    // its wait hint, is not waited for without end.
    if (platform::GetTickCount64() - asked > kStopWaitLimitMs) break;
    platform::threading::Sleep(std::clamp<DWORD>(status.dwWaitHint / 10, 1000, 10000));
    if (scm::QueryServiceStatus(service, &status) != ERROR_SUCCESS) break;
    if (status.dwCheckPoint > checkpoint) {
      since = platform::GetTickCount64();
      checkpoint = status.dwCheckPoint;
    } else if (platform::GetTickCount64() - since > status.dwWaitHint) {
      break;
    }
  }
  return status.dwCurrentState == scm::SERVICE_STOPPED;
}

void control_stop_service(const std::wstring& name) {
  Control(name, scm::SERVICE_STOP, scm::SERVICE_CONTROL_STOP, "cannot stop the service");
}

void start_service(const std::wstring& name) {
  scm::ScService service = Open(name, scm::SERVICE_START, "cannot start the service");
  if (DWORD err = scm::StartService(service); err != ERROR_SUCCESS)
    Raise(err, __LINE__, "cannot start the service");
}

void pause_service(const std::wstring& name) {
  Control(name, scm::SERVICE_PAUSE_CONTINUE, scm::SERVICE_CONTROL_PAUSE,
          "cannot pause the service");
}

void resume_service(const std::wstring& name) {
  Control(name, scm::SERVICE_PAUSE_CONTINUE, scm::SERVICE_CONTROL_CONTINUE,
          "cannot resume the service");
}

void delete_service(const std::wstring& name) {
  constexpr const char* kMessage =
      "cannot mark the specified service for deletion from the service control manager database";
  scm::ScService service = Open(name, kDeleteAccess, kMessage);
  if (DWORD err = scm::DeleteService(service); err != ERROR_SUCCESS) Raise(err, __LINE__, kMessage);
}

void set_service_start_type(const std::wstring& name, DWORD start_type) {
  constexpr const char* kMessage = "cannot change the existing start type of the service";
  scm::ScService service = Open(name, scm::SERVICE_CHANGE_CONFIG, kMessage);
  if (DWORD err = scm::ChangeServiceConfig(service, scm::SERVICE_NO_CHANGE, start_type,
                                           scm::SERVICE_NO_CHANGE, nullptr, nullptr, nullptr,
                                           nullptr, nullptr);
      err != ERROR_SUCCESS)
    Raise(err, __LINE__, kMessage);
}

void change_service_start_type(const std::wstring& name, DWORD start_type) {
  scm::ScService service =
      Open(name, scm::SERVICE_CHANGE_CONFIG, "change_service_start_type:OpenService failed");
  if (DWORD err = scm::ChangeServiceConfig(service, scm::SERVICE_NO_CHANGE, start_type,
                                           scm::SERVICE_NO_CHANGE, nullptr, nullptr, nullptr,
                                           nullptr, nullptr);
      err != ERROR_SUCCESS)
    Raise(err, __LINE__, "change_service_start_type:ChangeServiceConfig failed");
}

void wait_service_started(const std::wstring& name, int rounds) {
  scm::ScService service = Open(name, scm::SERVICE_START | scm::SERVICE_QUERY_STATUS,
                                "wait_service_started:OpenService failed");
  // A service that stops again after each start would keep the loop going:
  // the starts are bounded like the pending rounds.
  int pending_left = rounds;
  int starts_left = rounds;
  for (;;) {
    scm::ServiceStatus status;
    if (DWORD err = scm::QueryServiceStatus(service, &status); err != ERROR_SUCCESS)
      Raise(err, __LINE__, "wait_service_started:QueryServiceStatus failed");
    if (status.dwCurrentState == scm::SERVICE_RUNNING) return;
    if (status.dwCurrentState == scm::SERVICE_STOPPED) {
      if (starts_left-- <= 0)
        Raise(ERROR_TIMEOUT, __LINE__, "wait_service_started:StartService failed. Timeout.");
      const DWORD err = scm::StartService(service);
      if (err == ERROR_SERVICE_ALREADY_RUNNING) return;
      if (err != ERROR_SUCCESS) Raise(err, __LINE__, "wait_service_started:StartService failed");
    } else if (pending_left-- <= 0) {
      Raise(ERROR_TIMEOUT, __LINE__, "wait_service_started:StartService failed. Timeout.");
    }
    platform::threading::Sleep(1000);
  }
}

void push_service(const std::wstring& name) {
  const std::string text = platform::WideToUtf8(name);
  auto log_state = [&] {
    const scm::ServiceStatus status = query_service_status(name);
    VELTA::BL::Log(500, "Service '" + text + "' state: " + std::to_string(status.dwCurrentState));
    return status.dwCurrentState;
  };
  try {
    if (log_state() == scm::SERVICE_RUNNING) return;
    if (query_service_config(name)->dwStartType == scm::SERVICE_DISABLED) {
      change_service_start_type(name, scm::SERVICE_AUTO_START);
      VELTA::BL::Log(500, "Service '" + text + "': start type changed to SERVICE_AUTO_START");
    }
    VELTA::BL::Log(500, "Trying to start service '" + text + "'");
    wait_service_started(name, 10);
    log_state();
  } catch (const std::exception& e) {
    VELTA::BL::Log(200, "push_service: can't check or start service '" + text + "': " + e.what());
  }
}

std::wstring sid_to_string(const platform::security::Sid* sid) {
  return sid == nullptr ? std::wstring() : platform::security::ConvertSidToStringSid(*sid);
}

std::pair<std::wstring, std::wstring> lookup_account_by_string_sid(const std::wstring& sid_text) {
  platform::security::Sid sid;
  if (DWORD err = platform::security::ConvertStringSidToSid(sid_text, &sid); err != ERROR_SUCCESS) {
    error::throw_win32_error(err, kServiceSource, __LINE__, "ConvertStringSidToSid failed");
  }
  std::wstring name, domain;
  if (DWORD err = platform::security::LookupAccountSid(sid, &name, &domain); err != ERROR_SUCCESS) {
    error::throw_win32_error(err, kServiceSource, __LINE__, "LookupAccountSid failed");
  }
  return {name, domain};
}

sid_account lookup_sid_account(const std::wstring& sid_text) {
  constexpr const char* kSidSource = "tool/system/winapi";
  platform::security::Sid sid;
  if (DWORD err = platform::security::ConvertStringSidToSid(sid_text, &sid); err != ERROR_SUCCESS)
    error::throw_last_error(err, kSidSource, __LINE__);
  sid_account account;
  platform::security::SID_NAME_USE use{};
  if (DWORD err = platform::security::LookupAccountSid(sid, &account.name, &account.domain, &use);
      err != ERROR_SUCCESS)
    error::throw_last_error(err, kSidSource, __LINE__);
  account.sid_type = use;
  return account;
}

std::wstring lookup_account_sid(const std::wstring& account, std::wstring& domain) {
  constexpr const char* kWinapiSource = "tool\\system\\winapi";
  platform::security::Sid sid;
  std::wstring found_domain;
  if (DWORD err = platform::security::LookupAccountName(account, &sid, &found_domain);
      err != ERROR_SUCCESS)
    error::throw_last_error(err, kWinapiSource, __LINE__);
  if (!platform::security::IsValidSid(sid))
    error::throw_last_error(ERROR_INVALID_SID, kWinapiSource, __LINE__);
  std::wstring text = platform::security::ConvertSidToStringSid(sid);
  domain = found_domain;
  return text;
}

namespace service {

void throw_error(DWORD code, const std::string& message) {
  error::throw_win32_error(code, kServiceSource, __LINE__, message);
}

void set_service_security(const std::wstring& name, const void* descriptor) {
  // The handles close themselves on every path.
  scm::ScManager manager;
  if (DWORD err = scm::OpenSCManager(
          nullptr, nullptr, platform::security::GENERIC_READ | scm::SC_MANAGER_CONNECT, &manager);
      err != ERROR_SUCCESS)
    throw_error(err, "set_service_security:OpenSCManager failed");
  scm::ScService service;
  if (DWORD err = scm::OpenService(
          manager, name,
          platform::security::WRITE_DAC | scm::SERVICE_CHANGE_CONFIG | scm::SERVICE_QUERY_CONFIG,
          &service);
      err != ERROR_SUCCESS)
    throw_error(err, "set_service_security:OpenService failed");
  const auto* bytes = static_cast<const BYTE*>(descriptor);
  const DWORD size = platform::security::SelfRelativeLength(descriptor);
  if (DWORD err = size == 0 ? ERROR_INVALID_SECURITY_DESCR
                            : scm::SetServiceObjectSecurity(
                                  service, platform::security::DACL_SECURITY_INFORMATION,
                                  std::vector<BYTE>(bytes, bytes + size));
      err != ERROR_SUCCESS)
    throw_error(err, "set_service_security:SetServiceObjectSecurity failed");
}

}  // namespace service

}  // namespace winapi

namespace VELTA {

bool IsServiceLaunchProtected() {
  namespace scm = platform::scm;
  using winapi::Raise;
  scm::ScManager manager;
  if (DWORD err = scm::OpenSCManager(nullptr, nullptr, winapi::kStandardRightsRequired, &manager);
      err != ERROR_SUCCESS)
    Raise(err, __LINE__, "cannot connect to the SCM");
  scm::ScService service;
  if (DWORD err = scm::OpenService(manager, L"velta", scm::SERVICE_QUERY_CONFIG, &service);
      err != ERROR_SUCCESS)
    Raise(err, __LINE__, "cannot open the service");
  scm::ServiceConfig2 config;
  if (DWORD err = scm::QueryServiceConfig2(service, scm::SERVICE_CONFIG_LAUNCH_PROTECTED, &config);
      err != ERROR_SUCCESS)
    Raise(err, __LINE__, "cannot retrieve the optional configuration parameters of the service");
  return config.launch_protected == scm::SERVICE_LAUNCH_PROTECTED_ANTIMALWARE_LIGHT;
}

}  // namespace VELTA
