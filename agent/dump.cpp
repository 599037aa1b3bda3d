// The dump command: the main service's crash-dump writing (section 12).
#include "agent/commands.h"
#include "agent/console.h"
#include "agent/maintenance_folder.h"
#include "agent/result_codes.h"
#include "agent/settings_section.h"
#include "platform/base/text.h"

namespace agent {

namespace rc = VELTA::Shell::ResultCodes;

po::options_description DumpOptions() {
  po::options_description group = options::Group("Dump options");
  group.add_options()  //
      ("dump", options::Text(),
       "Enable/disable dumps writing in the product <enable|disable|show>")  //
      ("folder", options::Text(), "Product dumps folder");
  return group;
}

int DumpCommand(po::variables_map& vm) {
  MaintenanceAction action;
  if (const int code = ParseMaintenanceAction(vm, "dump", "failed: folder should exists", action);
      code != 0)
    return code;

  VELTA::SystemMonitorAgentController controller;
  controller.RegisterTrustedClient();
  VELTA::Settings::MaintenanceSettings settings;
  if (const std::int16_t status = ReadSection(controller, settings); status != 0) {
    PrintMessage("failed: " + std::to_string(status));
    return rc::UnexpectedError;
  }
  const VELTA::Settings::MaintenanceSettings original = settings;

  if (action.show) {
    PrintMessageW(L"dump.enable=" + std::wstring(BoolTextW(settings.EnableDump.Get())));
    PrintMessageW(L"dump.folder=" + settings.DumpFolder.Get());
    return rc::Success;
  }

  settings.EnableDump.Local = action.enable;
  if (action.enable) settings.DumpFolder.Local = platform::AnsiToWide(action.folder);
  return WriteMaintenanceChange(controller, settings, original, "failed: invalid operation");
}

}  // namespace agent
