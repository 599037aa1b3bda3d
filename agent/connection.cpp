#include "agent/connection.h"

#include "agent/agent_log.h"
#include "agent/console.h"
#include "agent/result_codes.h"

namespace agent {

namespace rc = VELTA::Shell::ResultCodes;

int ConnectToProduct(VELTA::SystemMonitorAgentController& controller,
                     const std::wstring& password) {
  const std::int16_t status = controller.RegisterClientChecked(password);
  if (status == 0) return rc::Success;
  AGENT_LOG(200) << "Unable to register client: status=0x" << Hex(status);
  switch (status) {
    case 5:
    case 9:
      PrintMessage("Access denied");
      return rc::AccessDenied;
    case 15:
      if (!password.empty()) {
        PrintMessage("Access denied");
        return rc::AccessDenied;
      }
      PrintMessage("Need password");
      return rc::NeedPassword;
    default:
      PrintMessage("Cannot connect to product");
      return rc::UnexpectedError;
  }
}

}  // namespace agent
