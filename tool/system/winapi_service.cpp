#include "tool/system/winapi_service.h"

#include "platform/security/account.h"
#include "tool/system/error.h"

namespace winapi {

namespace {
constexpr const char* kServiceSource = "tool\\system\\service";
}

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

}  // namespace winapi
