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
  const std::string action = TextOption(vm, "dump");
  const bool enable = EqualsNoCase(action, "enable");
  if (!enable && !EqualsNoCase(action, "disable") && !EqualsNoCase(action, "show")) {
    PrintMessage("Invalid argument");
    return rc::InvalidArgument;
  }
  std::string folder;
  if (enable) {
    if (vm.count("folder") == 0) {
      PrintMessage("failed: folder is required");
      return rc::InvalidSyntax;
    }
    folder = ExpandFolder(TextOption(vm, "folder"));
    if (!FolderAcceptable(folder)) {
      PrintMessage("failed: folder should exists");
      return rc::FolderNotFound;
    }
  }

  VELTA::SystemMonitorAgentController controller;
  controller.RegisterTrustedClient();
  VELTA::Settings::MaintenanceSettings settings;
  if (const std::int16_t status = ReadSection(controller, settings); status != 0) {
    PrintMessage("failed: " + std::to_string(status));
    return rc::UnexpectedError;
  }
  const VELTA::Settings::MaintenanceSettings original = settings;

  if (EqualsNoCase(action, "show")) {
    PrintMessageW(L"dump.enable=" + std::wstring(BoolTextW(settings.EnableDump.Get())));
    PrintMessageW(L"dump.folder=" + settings.DumpFolder.Get());
    return rc::Success;
  }

  settings.EnableDump.Local = enable;
  if (enable) settings.DumpFolder.Local = platform::AnsiToWide(folder);
  if (SameEffectiveValues(settings, original)) {
    PrintMessage("failed: invalid operation");
    return rc::AlreadyApplied;
  }
  if (const std::int16_t status = WriteSection(controller, settings); status != 0) {
    PrintMessage("failed: " + std::to_string(status));
    return rc::UnexpectedError;
  }
  return rc::Success;
}

}  // namespace agent
