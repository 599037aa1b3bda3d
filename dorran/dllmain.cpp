// The library's entry and its four exports. The dispatcher calls are the
// service host's (platform/scm/service_dll_imports.h).
#include <exception>
#include <memory>
#include <string>

#include "logging/trace_configuration.h"

#include "dorran/dorran_log.h"
#include "dorran/orsaserveragent.h"
#include "dorran/service.h"
#include "dorran/trace_setup.h"
#include "dorran/xp_scheduler.h"
#include "platform/scm/service_dll_imports.h"

namespace VELTA::Shared {

namespace scm = platform::scm;

ControlManager HostControlManager() {
  auto register_handler = scm::HostRegisterServiceCtrlHandlerEx();
  auto set_status = scm::HostSetServiceStatus();
  return {[register_handler](const wchar_t* name, scm::LPHANDLER_FUNCTION_EX handler,
                             void* context) -> scm::SERVICE_STATUS_HANDLE {
            if (register_handler == nullptr) return nullptr;
            return register_handler(name, handler, context);
          },
          [set_status](scm::SERVICE_STATUS_HANDLE handle, const scm::ServiceStatus& status) {
            if (set_status != nullptr) set_status(handle, status);
          }};
}

Service& Service::Instance() {
  static Service service(HostControlManager());
  return service;
}

}  // namespace VELTA::Shared

namespace {

constexpr HRESULT kSOk = 0;
constexpr HRESULT kSFalse = 1;

// DLL_PROCESS_ATTACH.
__attribute__((constructor)) void OnProcessAttach() {
  VELTA::Shared::ConfigureTracing();
  VELTA::Shared::InstallSchedulerForOldSystems();
}

// DLL_PROCESS_DETACH. The trace's files close here, while the file system
// they are written through is whole: otherwise the logging library closes
// them among the static objects destroyed at exit, after the platform's
// tables they need.
__attribute__((destructor)) void OnProcessDetach() {
  try {
    logging::apply_trace_configuration(L"logging=off");
  } catch (const std::exception&) {
    // Nothing more to close.
  }
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void ServiceMain(DWORD, wchar_t**) {
  VELTA::Shared::Service& service = VELTA::Shared::Service::Instance();
  service.SetAgentFactory([] { return std::make_unique<VELTA::OrsaGateAgent>(); });
  service.Main();
}

__attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {
  return VELTA::Shared::Service::Instance().Stopped() ? kSOk : kSFalse;
}

__attribute__((visibility("default"))) HRESULT DllRegisterServer() {
  VELTA::dorran::Log(500, "DllRegisterServer begin");
  VELTA::dorran::Log(500, "DllRegisterServer end");
  return kSOk;
}

__attribute__((visibility("default"))) HRESULT DllUnregisterServer() {
  VELTA::dorran::Log(500, "DllUnregisterServer begin");
  VELTA::dorran::Log(500, "DllUnregisterServer end");
  return kSOk;
}

}  // extern "C"
