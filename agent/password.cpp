// The password command: product password protection (section 11).
#include "agent/agent_log.h"
#include "agent/commands.h"
#include "agent/connection.h"
#include "agent/console.h"
#include "agent/result_codes.h"
#include "agent/settings_section.h"
#include "platform/base/text.h"
#include "tool/system/hex_string.h"
#include "velta/access/password_digest.h"

namespace agent {

namespace rc = VELTA::Shell::ResultCodes;

po::options_description PasswordOptions() {
  po::options_description group = options::Group("Password options");
  group.add_options()                                                                    //
      ("password", options::Text(), "Password protection management <set|reset|state>")  //
      ("pwd", options::WideText(), "Current password")                                   //
      ("new", options::WideText(), "New password");
  return group;
}

namespace {

int PasswordState() {
  VELTA::SystemMonitorAgentController controller;
  if (const std::int16_t status = controller.RegisterTrustedClient(); status != 0) {
    AGENT_LOG(200) << "Unable to register client: status=0x" << Hex(status);
    PrintMessage("Access denied");
    return rc::AccessDenied;
  }
  bool need = false;
  if (const std::int16_t status = controller.IsNeedCredential(need); status != 0) {
    AGENT_LOG(200) << "Unable to call 'need credential': status=0x" << Hex(status);
    PrintMessage("Access denied");
    return rc::AccessDenied;
  }
  if (need) {
    PrintMessage("Password is required");
    return rc::NeedPassword;
  }
  PrintMessage("Password is not required");
  return rc::Success;
}

}  // namespace

int PasswordCommand(po::variables_map& vm) {
  const std::string action = TextOption(vm, "password");
  const bool set = EqualsNoCase(action, "set");
  const bool reset = EqualsNoCase(action, "reset");
  if (!set && !reset && !EqualsNoCase(action, "state")) {
    PrintMessage("Invalid argument");
    return rc::InvalidArgument;
  }
  if (set && vm.count("new") == 0) {
    PrintMessage("Required argument is missed: '--new' argument is missed");
    return rc::InvalidSyntax;
  }
  // An empty password would lock out every client but LocalSystem.
  if (set && WideOption(vm, "new").empty()) {
    PrintMessage("Invalid argument");
    return rc::InvalidArgument;
  }
  if (!set && !reset) return PasswordState();

  VELTA::SystemMonitorAgentController controller;
  if (const int code = ConnectToProduct(controller, PasswordOption(vm)); code != 0) return code;
  VELTA::Settings::PasswordSettings settings;
  if (const std::int16_t status = ReadSection(controller, settings); status != 0) {
    AGENT_LOG(200) << "Unable to call 'get settings': status=0x" << Hex(status);
    return rc::UnexpectedError;
  }
  if (reset) {
    settings.UsePassword.Local = false;
    settings.PasswordHash.Local.clear();
  } else {
    // The salt is the service's; a salt of odd length raises the decoder's error.
    const std::vector<std::uint8_t> salt =
        hexStringToBytes(platform::WideToAnsi(settings.PasswordSalt.Get()));
    settings.UsePassword.Local = true;
    settings.PasswordHash.Local = VELTA::BL::PasswordDigest::Make(WideOption(vm, "new"), salt);
  }
  if (const std::int16_t status = WriteSection(controller, settings); status != 0) {
    AGENT_LOG(200) << "Unable to call 'set settings': status=0x" << Hex(status);
    return rc::UnexpectedError;
  }
  return rc::Success;
}

}  // namespace agent
