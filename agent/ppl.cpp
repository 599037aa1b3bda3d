// The ppl command: the main service's launch protection as a protected
// anti-malware process, shown and removed.
#include "agent/agent_log.h"
#include "agent/commands.h"
#include "agent/console.h"
#include "agent/result_codes.h"
#include "tool/system/velta_error.h"

namespace agent {

namespace rc = VELTA::Shell::ResultCodes;

namespace {

// The outcome of one step: -1 lets the next step run, else the exit code.
int Outcome(std::int32_t status) {
  switch (status) {
    case 0:
      return -1;
    case 4:
      PrintMessage("PPL not supported");
      return rc::NotSupported;
    case 5:
      PrintMessage("Access denied");
      return rc::AccessDenied;
    default:
      PrintMessage("Unable to complete PPL operation");
      return rc::UnexpectedError;
  }
}

// Registers with the service first, then switches the protection off; a failed registration ends
// the command with the protection unchanged.
int Disable(VELTA::SystemMonitorAgentController& controller, const std::wstring& password) {
  bool stoppable = false;
  const std::int32_t queried = controller.IsServiceStoppable(L"velta", stoppable);
  // A service that already accepts a stop is registered with as a trusted client, without the
  // password. If it does not, or if the query itself fails, the password is checked instead; the
  // failed query is not reported.
  const std::int16_t registered = queried == 0 && stoppable
                                      ? controller.RegisterTrustedClient()
                                      : controller.RegisterClientChecked(password);
  if (const int code = Outcome(registered); code != -1) return code;
  if (const int code = Outcome(controller.LaunchProtectedAntimalwareLight(false)); code != -1)
    return code;
  return rc::Success;
}

// Unlike Disable, goes by the password whatever state the service is in.
int Show(VELTA::SystemMonitorAgentController& controller, const std::wstring& password) {
  if (const int code = Outcome(controller.RegisterClientChecked(password)); code != -1) return code;
  bool protected_light = false;
  // When this query fails, Outcome has already printed the reason, so no status line follows that
  // could be taken for "off".
  if (const int code = Outcome(controller.IsLaunchProtectedAntimalwareLight(protected_light));
      code != -1)
    return code;
  PrintMessage(protected_light ? "ppl.status=on" : "ppl.status=off");
  return rc::Success;
}

}  // namespace

po::options_description PplOptions() {
  po::options_description group = options::Group("PPL options");
  group.add_options()                                                            //
      ("ppl", options::Text(), "PPL tag management for product <disable|show>")  //
      ("pwd", options::WideText(), "Current password");
  return group;
}

// The action is checked before a controller is created, so a mistyped word is answered without the
// service. After the check, anything other than disable can only be show.
int PplCommand(po::variables_map& vm) {
  const std::string action = TextOption(vm, "ppl");
  const bool disable = EqualsNoCase(action, "disable");
  if (!disable && !EqualsNoCase(action, "show")) {
    PrintMessage("Invalid argument");
    return rc::InvalidArgument;
  }
  const std::wstring password = PasswordOption(vm);
  try {
    VELTA::SystemMonitorAgentController controller;
    return disable ? Disable(controller, password) : Show(controller, password);
  } catch (const VELTA::RpcError& e) {
    // Only RPC errors become an exit code here, and the user sees no message for them, just the
    // log entry. Other exceptions go on to the caller.
    AGENT_LOG(200) << "RPC error occured: " << e.what();
    return rc::UnexpectedError;
  }
}

}  // namespace agent
