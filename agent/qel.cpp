// The qel command: participation in the cloud reputation network (section 3)
// and, for the report, the network's proxy switch (section 15).
#include "agent/commands.h"
#include "agent/connection.h"
#include "agent/console.h"
#include "agent/result_codes.h"
#include "agent/settings_section.h"

namespace agent {

namespace rc = VELTA::Shell::ResultCodes;

namespace {

const char* UsageName(std::int32_t usage) {
  switch (usage) {
    case 0:
      return "None";
    case 1:
      return "Global";
    case 2:
      return "Private";
    case 3:
      return "National";
    default:
      return "Invalid Qel Usage Type";
  }
}

// The word of an optional enable/disable option ("disable" when absent);
// false when it is neither.
bool SwitchWord(const po::variables_map& vm, const char* name, bool& enable) {
  const std::string word = vm.count(name) != 0 ? TextOption(vm, name) : std::string("disable");
  enable = EqualsNoCase(word, "enable");
  return enable || EqualsNoCase(word, "disable");
}

}  // namespace

po::options_description QelOptions() {
  po::options_description group = options::Group("Qel options");
  group.add_options()                                                           //
      ("qel", options::Text(), "Product Qel management <enable|disable|show>")  //
      ("agreement", options::Text(), "Use Qel <enable|disable>")                //
      ("ytm", options::Text(), "Use Ytm <enable|disable>")                      //
      ("pwd", options::WideText(), "Current password");
  return group;
}

int QelCommand(po::variables_map& vm) {
  const std::string action = TextOption(vm, "qel");
  const bool enable = EqualsNoCase(action, "enable");
  const bool show = EqualsNoCase(action, "show");
  if (!enable && !show && !EqualsNoCase(action, "disable")) {
    PrintMessage("Invalid argument");
    return rc::InvalidArgument;
  }
  bool agreement = false;
  bool ytm = false;
  if (!SwitchWord(vm, "agreement", agreement) || !SwitchWord(vm, "ytm", ytm)) {
    PrintMessage("Invalid argument");
    return rc::InvalidArgument;
  }

  VELTA::SystemMonitorAgentController controller;
  if (const int code = ConnectToProduct(controller, PasswordOption(vm)); code != 0) return code;
  VELTA::Settings::QelServiceSettings settings;
  if (const int code = SwitchReadExit(ReadSection(controller, settings)); code != 0) return code;
  VELTA::Settings::QelProxySettings proxy;
  if (const int code = SwitchReadExit(ReadSection(controller, proxy), "qel proxy settings");
      code != 0)
    return code;

  if (show) {
    PrintMessage(std::string("qel.enable=") + BoolText(settings.Enable.Get()));
    PrintMessage(std::string("qel.comfirm_terms_and_conditions=") +
                 BoolText(settings.ConfirmTermsAndConditions.Get()));
    PrintMessage(std::string("qel.comfirm_ytm_terms_and_conditions=") +
                 BoolText(settings.ConfirmYtmTermsAndConditions.Get()));
    PrintMessage(std::string("qel.use_ytm_service=") + BoolText(settings.UseYtmService.Get()));
    PrintMessage(std::string("qel.send_statistics=") + BoolText(settings.SendStatistics.Get()));
    PrintMessage(std::string("qel.se_diz_for_files=") + BoolText(settings.UseTkvForFiles.Get()));
    PrintMessage(std::string("qel.usage=") + UsageName(settings.UsageType.Get()));
    PrintMessage(std::string("qel.use_qel_proxy=") +
                 BoolText(proxy.Enable.Get() && settings.UsageType.Get() != 0));
    return rc::Success;
  }

  settings.Enable.Local = enable;
  // The acceptance of the terms is the administrator's own answer: a lock of
  // a policy does not stand in for it.
  settings.ConfirmTermsAndConditions.Local = agreement;
  settings.ConfirmTermsAndConditions.Enforced = false;
  settings.ConfirmTermsAndConditions.Locked = false;
  settings.UseYtmService.Local = ytm;
  settings.ConfirmYtmTermsAndConditions.Local = ytm;
  return SwitchWriteExit(WriteSection(controller, settings));
}

}  // namespace agent
