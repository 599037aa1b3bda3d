#include "platform/fltmgr/fltuser.h"
#include "platform/scm/service_database.h"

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

}  // namespace

HRESULT FilterLoad(const wchar_t* filterName) {
  scm::ScService service;
  DWORD rc = OpenFilterService(filterName, scm::SERVICE_START, &service);
  if (rc == ERROR_SUCCESS) rc = scm::StartService(service);
  return FromWin32(rc);
}

HRESULT FilterUnload(const wchar_t* filterName) {
  scm::ScService service;
  DWORD rc = OpenFilterService(filterName, scm::SERVICE_STOP, &service);
  scm::ServiceStatus status;
  if (rc == ERROR_SUCCESS) rc = scm::ControlService(service, scm::SERVICE_CONTROL_STOP, &status);
  return FromWin32(rc);
}

}  // namespace platform::fltuser
