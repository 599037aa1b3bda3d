// The service-control procedures: 8 Shutdown and 58
// LaunchProtectedAntimalwareLight.
#include <string>

#include "platform/base/error.h"
#include "platform/module/module.h"
#include "platform/registry/registry.h"
#include "platform/scm/service_database.h"
#include "tool/system/error.h"
#include "tool/system/velta_error.h"
#include "velta/control/control_frame.h"
#include "velta/detail/settings_log.h"

namespace VELTA::BL {

namespace cr = ControlRpc;
namespace scm = platform::scm;
namespace reg = platform::registry;

namespace {

constexpr const char* kServiceSource = "velta\\control\\service_procedures";
constexpr DWORD kManagerAccess = 0xF0000;  // STANDARD_RIGHTS_REQUIRED
constexpr const wchar_t* kAgentService = L"velta";
constexpr const wchar_t* kElamService = L"qvelaml";
constexpr const wchar_t* kProductKey = L"SOFTWARE\\LumetricaLab\\VELTA";

[[noreturn]] void Raise(DWORD code, int line, const std::string& text) {
  throw error::win32exception(code, kServiceSource, line, text);
}

scm::ScManager OpenManager(const std::string& text) {
  scm::ScManager manager;
  if (const DWORD rc = scm::OpenSCManager(nullptr, nullptr, kManagerAccess, &manager);
      rc != ERROR_SUCCESS)
    Raise(rc, __LINE__, text);
  return manager;
}

using ChangeServiceConfig2Fn = DWORD (*)(const scm::ScService&, DWORD, const scm::ServiceConfig2&);

}  // namespace

std::int16_t IRpcSystemMonitorAgentControl_Shutdown(ControlCall& call, const cr::In<8>&,
                                                    cr::Out<8>&) {
  // The service is made stoppable before the stop is tried; a stop that does
  // not get under way gives the protection back as it was.
  bool was_stoppable = true;
  bool switched = false;
  try {
    ApplyFrame(call);
    was_stoppable = call.agent.IsStopServiceSCMEnabled();
    call.agent.EnableStopServiceSCM(true);
    switched = true;
    // Still as the caller: the manager decides what the caller may do.
    const scm::ScManager manager = OpenManager("Unable to open scm");
    scm::ScService service;
    if (const DWORD rc = scm::OpenService(manager, kAgentService,
                                          scm::SERVICE_STOP | scm::SERVICE_QUERY_STATUS, &service);
        rc != ERROR_SUCCESS)
      Raise(rc, __LINE__, "Unable to open agent service");
    scm::ServiceStatus status;
    const DWORD rc = scm::ControlService(service, scm::SERVICE_CONTROL_STOP, &status);
    if (rc == ERROR_ACCESS_DENIED) {
      // The frame has let the caller through (right 0x2, the password): the
      // service stops itself.
      if (const DWORD stopped = call.agent.StopServiceInProcess(); stopped != ERROR_SUCCESS)
        Raise(stopped, __LINE__, "Unable to stop the service");
    } else if (rc != ERROR_SUCCESS) {
      Raise(rc, __LINE__, "Unable to stop the service");
    }
    return kSuccess;
  } catch (...) {
    try {
      const std::int16_t result = HandleFailure(call);
      if (result != kSuccess && switched && !was_stoppable) call.agent.EnableStopServiceSCM(false);
      return result;
    } catch (...) {
      if (switched && !was_stoppable) call.agent.EnableStopServiceSCM(false);
      throw;
    }
  }
}

std::int16_t IRpcSystemMonitorAgentControl_LaunchProtectedAntimalwareLight(ControlCall& call,
                                                                           const cr::In<58>& in,
                                                                           cr::Out<58>&) {
  try {
    ApplyFrame(call);
    const scm::ScManager manager = OpenManager("Unable to open scm");
    constexpr DWORD kAccess = scm::SERVICE_CHANGE_CONFIG | scm::SERVICE_QUERY_STATUS;
    scm::ScService elam;
    if (const DWORD rc = scm::OpenService(manager, kElamService, kAccess, &elam);
        rc != ERROR_SUCCESS) {
      VELTA_BL_LOG(200) << "IRpcSystemMonitorAgentControl_LaunchProtectedAntimalwareLight: "
                           "service qvelaml is not installed";
      Raise(rc, __LINE__, "Unable to open elam service");
    }
    scm::ScService agent;
    if (const DWORD rc = scm::OpenService(manager, kAgentService, kAccess, &agent);
        rc != ERROR_SUCCESS)
      Raise(rc, __LINE__, "Unable to open agent service");

    scm::ServiceConfig2 info;
    info.launch_protected = scm::SERVICE_LAUNCH_PROTECTED_NONE;
    if (in.flag != 0) {
      info.launch_protected = scm::SERVICE_LAUNCH_PROTECTED_ANTIMALWARE_LIGHT;
      HKEY key = nullptr;
      LONG rc = reg::RegCreateKeyEx(HKEY_LOCAL_MACHINE, kProductKey, 0,
                                    reg::KEY_READ | reg::KEY_CREATE_SUB_KEY | reg::KEY_SET_VALUE,
                                    &key, nullptr);
      if (rc == ERROR_SUCCESS) {
        rc = reg::SetDwordValue(key, L"NoPPL", 0);
        reg::RegCloseKey(key);
      }
      if (rc != ERROR_SUCCESS) Raise(static_cast<DWORD>(rc), __LINE__, "Unable to set NoPPL");
    }
    platform::HMODULE advapi = platform::GetModuleHandle(L"advapi32.dll");
    if (advapi == nullptr) advapi = platform::LoadLibrary(L"advapi32.dll");
    auto change = platform::GetProcAddressAs<ChangeServiceConfig2Fn>(advapi, "ChangeServiceConfig2W");
    if (change == nullptr) Raise(platform::GetLastError(), __LINE__, "Unable to change service config");
    if (const DWORD rc = change(agent, scm::SERVICE_CONFIG_LAUNCH_PROTECTED, info);
        rc != ERROR_SUCCESS)
      Raise(rc, __LINE__, "Unable to change service config");
    return kSuccess;
  } catch (...) {
    return HandleFailure(call);
  }
}

}  // namespace VELTA::BL
