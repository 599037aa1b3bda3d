#include "platform/fltmgr/fltuser.h"
#include "platform/scm/service_database.h"
#include "platform/security/thread_token.h"
#include "platform/security/token.h"

namespace platform::fltuser {
namespace {

HRESULT FromWin32(DWORD code) {
  return code == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(code);
}

DWORD OpenFilterService(const wchar_t* filterName, DWORD access, scm::ScService* service) {
  if (filterName == nullptr || *filterName == 0) return ERROR_INVALID_PARAMETER;
  scm::ScManager manager;
  DWORD rc = scm::OpenSCManager(nullptr, nullptr, scm::SC_MANAGER_CONNECT, &manager);
  if (rc != ERROR_SUCCESS) return rc;
  return scm::OpenService(manager, filterName, access, service);
}

// Loading or unloading a driver takes SeLoadDriverPrivilege enabled in the
// caller's token (its thread's when it impersonates), whatever the service's
// own descriptor allows.
DWORD CheckLoadDriverPrivilege() {
  namespace sec = platform::security;
  constexpr DWORD kSeLoadDriverPrivilege = 10;
  sec::Token token;
  if (!sec::IsImpersonating() ||
      sec::OpenThreadToken(sec::TOKEN_QUERY, true, &token) != ERROR_SUCCESS) {
    if (DWORD rc = sec::OpenCurrentProcessToken(sec::TOKEN_QUERY, &token)) return rc;
  }
  return sec::PrivilegeEnabled(token, sec::LUID{kSeLoadDriverPrivilege, 0})
             ? ERROR_SUCCESS
             : ERROR_PRIVILEGE_NOT_HELD;
}

}  // namespace

HRESULT FilterLoad(const wchar_t* filterName) {
  if (DWORD rc = CheckLoadDriverPrivilege()) return FromWin32(rc);
  scm::ScService service;
  DWORD rc = OpenFilterService(filterName, scm::SERVICE_START, &service);
  if (rc == ERROR_SUCCESS) rc = scm::StartService(service);
  return FromWin32(rc);
}

HRESULT FilterUnload(const wchar_t* filterName) {
  if (DWORD rc = CheckLoadDriverPrivilege()) return FromWin32(rc);
  scm::ScService service;
  DWORD rc = OpenFilterService(filterName, scm::SERVICE_STOP, &service);
  scm::ServiceStatus status;
  if (rc == ERROR_SUCCESS) rc = scm::ControlService(service, scm::SERVICE_CONTROL_STOP, &status);
  return FromWin32(rc);
}

}  // namespace platform::fltuser
