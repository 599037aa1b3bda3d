// The selfdefense command: the three self-protection switches (section 23).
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

// Changes only the Local value of three fields in a section read from the service. Their enforced
// values and locks, and every other field, go back as they were read.
int SelfDefenseCommand(po::variables_map& vm) {
  const std::string action = TextOption(vm, "selfdefense");
  const bool enable = EqualsNoCase(action, "enable");
  // The action is checked before any connection is made, so a wrong word returns InvalidArgument
  // without reaching the service. Case is ignored: "ENABLE" sets enable to true and "Disable"
  // leaves it false.
  if (!enable && !EqualsNoCase(action, "disable")) {
    PrintMessage("Invalid argument");
    return rc::InvalidArgument;
  }
  VELTA::SystemMonitorAgentController controller;
  if (const int code = ConnectToProduct(controller, PasswordOption(vm)); code != 0) return code;
  VELTA::Settings::SelfDefenceSettings settings;
  // A failed read must return here, since writing would otherwise send a default-constructed
  // section over the stored one.
  if (const int code = SwitchReadExit(ReadSection(controller, settings)); code != 0) return code;
  settings.ProtectProcess.Local = enable;
  settings.ProtectFolders.Local = enable;
  settings.ProtectRegistry.Local = enable;
  return SwitchWriteExit(WriteSection(controller, settings));
}

}  // namespace agent
