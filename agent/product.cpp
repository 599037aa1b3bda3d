// The product command: state, start and stop of the main service "velta".
#include "agent/agent_log.h"
#include "agent/commands.h"
#include "agent/connection.h"
#include "agent/console.h"
#include "agent/result_codes.h"
#include "tool/system/winapi_service.h"

namespace agent {

namespace rc = VELTA::Shell::ResultCodes;
namespace scm = platform::scm;

namespace {

constexpr wchar_t kService[] = L"velta";

// Works from the status its caller took. It makes the service accept a stop if needed, then takes
// one of two ways: a shutdown request to the service itself when it runs protected, the service
// control manager otherwise.
int Stop(const scm::ServiceStatus& status, const std::wstring& password) {
  // Only a running service qualifies; one that is paused, starting or already stopping is refused
  // like a stopped one.
  if (status.dwCurrentState != scm::SERVICE_RUNNING) {
    AGENT_LOG(200) << "Current service status is not running: state=" << status.dwCurrentState;
    PrintMessage("Invalid operation");
    return rc::AlreadyApplied;
  }
  VELTA::SystemMonitorAgentController controller;
  bool protected_light = false;
  const std::int32_t protection = controller.IsLaunchProtectedAntimalwareLight(protected_light);
  // Status 4 means that protection is not supported. That is no obstacle to stopping, so it goes
  // on as unprotected; any other failure ends the command.
  if (protection != 0 && protection != 4) {
    AGENT_LOG(200) << "Unable to query PPL status: status=0x" << Hex(protection);
    PrintMessage("Access denied");
    return rc::AccessDenied;
  }
  AGENT_LOG(400) << "Protected antimalware light: status=" << (protected_light ? "on" : "off");

  // Skipped when the service already accepts a stop, in which case no password is needed for this
  // step.
  if ((status.dwControlsAccepted & scm::SERVICE_ACCEPT_STOP) == 0) {
    const std::int16_t made = controller.MakeServiceStoppable(password);
    if (made != 0) {
      AGENT_LOG(200) << "Unable to make stoppable: status=0x" << Hex(made);
      // Status 15 asks for a password. If one was given, it wasn't accepted and the answer is
      // "Access denied"; with an empty one the user is told that a password is needed.
      if (made == 5 || (made == 15 && !password.empty())) {
        PrintMessage("Access denied");
        return rc::AccessDenied;
      }
      if (made == 15) {
        PrintMessage("Need password");
        return rc::NeedPassword;
      }
      PrintMessage("General error");
      return rc::UnexpectedError;
    }
  }

  // Windows doesn't let an unprotected process stop a protected service through the service
  // control manager, so the service is asked over the connection to shut itself down. That request
  // needs a registered client first.
  if (protected_light) {
    if (const int code = ConnectToProduct(controller, password); code != 0) return code;
    if (const std::int16_t shut = controller.Shutdown(); shut != 0) {
      AGENT_LOG(200) << "Unable to stop main service: status=0x" << Hex(shut);
      PrintMessage("Access denied");
      return rc::AccessDenied;
    }
    return rc::Success;
  }

  AGENT_LOG(400) << "Stopping service 'velta' ...";
  if (!winapi::stop_service(kService)) {
    // Queried again because the status passed in dates from before the stop attempt. The outcome
    // goes to the log and the exit code, without a console message.
    const scm::ServiceStatus now = winapi::query_service_status(kService);
    AGENT_LOG(400) << "Service 'velta' was not stopped: current state=" << now.dwCurrentState;
    return rc::NotStopped;
  }
  AGENT_LOG(400) << "Service 'velta' was stopped successfully";
  return rc::Success;
}

}  // namespace

po::options_description ProductOptions() {
  po::options_description group = options::Group("Product options");
  group.add_options()                                                                //
      ("product", options::Text(), "Product service management <start|stop|state>")  //
      ("pwd", options::WideText(), "Current password");
  return group;
}

// The service's status is read once, after the action is checked, and all three actions decide by
// that one reading.
int ProductCommand(po::variables_map& vm) {
  const std::string action = TextOption(vm, "product");
  const bool state = EqualsNoCase(action, "state");
  const bool start = EqualsNoCase(action, "start");
  if (!state && !start && !EqualsNoCase(action, "stop")) {
    PrintMessage("Invalid argument");
    return rc::InvalidArgument;
  }
  const std::wstring password = PasswordOption(vm);
  const scm::ServiceStatus status = winapi::query_service_status(kService);

  // The answer is in the exit code as well as in the text: stopped, stoppable and not stoppable
  // each have their own. Other states, such as a pending start, print nothing and return Success.
  if (state) {
    if (status.dwCurrentState == scm::SERVICE_STOPPED) {
      PrintMessage("Service 'velta' is stopped");
      return rc::RpcFailure;
    }
    if (status.dwCurrentState == scm::SERVICE_RUNNING) {
      if ((status.dwControlsAccepted & scm::SERVICE_ACCEPT_STOP) != 0) {
        PrintMessage("Service 'velta' is running and stoppable");
        return rc::RunningStoppable;
      }
      PrintMessage("Service 'velta' is running and not stoppable");
      return rc::RunningNotStoppable;
    }
    return rc::Success;
  }

  if (start) {
    // A service that is still stopping is refused too, not just a running one.
    if (status.dwCurrentState != scm::SERVICE_STOPPED) {
      AGENT_LOG(200) << "Service 'velta' status is not stopped: state=" << status.dwCurrentState;
      PrintMessage("Invalid operation");
      return rc::AlreadyApplied;
    }
    winapi::start_service(kService);
    return rc::Success;
  }
  return Stop(status, password);
}

}  // namespace agent
