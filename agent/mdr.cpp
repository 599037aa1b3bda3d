// The mdr command: the managed-detection service on or off (section 28).
#include "agent/commands.h"
#include "agent/connection.h"
#include "agent/console.h"
#include "agent/result_codes.h"
#include "agent/settings_section.h"

namespace agent {

namespace rc = VELTA::Shell::ResultCodes;

po::options_description MdrOptions() {
  po::options_description group = options::Group("MDR options");
  group.add_options()                                                           //
      ("mdr", options::Text(), "Product MDR management <enable|disable|show>")  //
      ("pwd", options::WideText(), "Current password");
  return group;
}

// Checks the word, connects and reads the section, then either prints the flag or writes the whole
// section back with the flag changed.
int MdrCommand(po::variables_map& vm) {
  const std::string action = TextOption(vm, "mdr");
  const bool enable = EqualsNoCase(action, "enable");
  const bool show = EqualsNoCase(action, "show");
  // Past this check, both flags false means disable.
  if (!enable && !show && !EqualsNoCase(action, "disable")) {
    PrintMessage("Invalid argument");
    return rc::InvalidArgument;
  }
  VELTA::SystemMonitorAgentController controller;
  if (const int code = ConnectToProduct(controller, PasswordOption(vm)); code != 0) return code;
  // The secrets of the section go back exactly as read and are never shown.
  VELTA::Settings::MdrServiceSettings settings;
  // SwitchReadExit turns the read status into an exit code; anything but 0 ends the command here,
  // before the section could be written back.
  if (const int code = SwitchReadExit(ReadSection(controller, settings)); code != 0) return code;
  if (show) {
    PrintMessage(std::string("mdr.enable=") + BoolText(settings.Enable.Get()));
    return rc::Success;
  }
  // No comparison with the old value is made: repeating enable writes the section again.
  settings.Enable.Local = enable;
  return SwitchWriteExit(WriteSection(controller, settings));
}

}  // namespace agent
