// The selfdefense command: the three self-protection switches (section 23).
#include "agent/agent_log.h"
#include "agent/commands.h"
#include "agent/connection.h"
#include "agent/console.h"
#include "agent/result_codes.h"
#include "agent/settings_section.h"

namespace agent {

namespace rc = VELTA::Shell::ResultCodes;

po::options_description SelfDefenseOptions() {
  po::options_description group = options::Group("Selfdefense options");
  group.add_options()                                                                       //
      ("selfdefense", options::Text(), "Product self-defense management <enable|disable>")  //
      ("pwd", options::WideText(), "Current password");
  return group;
}

int SelfDefenseCommand(po::variables_map& vm) {
  const std::string action = TextOption(vm, "selfdefense");
  const bool enable = EqualsNoCase(action, "enable");
  if (!enable && !EqualsNoCase(action, "disable")) {
    PrintMessage("Invalid argument");
    return rc::InvalidArgument;
  }
  VELTA::SystemMonitorAgentController controller;
  if (const int code = ConnectToProduct(controller, PasswordOption(vm)); code != 0) return code;
  VELTA::Settings::SelfDefenceSettings settings;
  if (const std::int16_t status = ReadSection(controller, settings); status != 0) {
    AGENT_LOG(200) << "Unable to get settings status=0x" << Hex(status);
    PrintMessage("Access denied");
    return rc::UnexpectedError;
  }
  settings.ProtectProcess.Local = enable;
  settings.ProtectFolders.Local = enable;
  settings.ProtectRegistry.Local = enable;
  if (const std::int16_t status = WriteSection(controller, settings); status != 0) {
    AGENT_LOG(200) << "Unable to set settings status=0x" << Hex(status);
    PrintMessage("failed: cannot process operation");
    return rc::UnexpectedError;
  }
  return rc::Success;
}

}  // namespace agent
