// What trace and dump share: the action with its folder option, expanded in
// the ANSI code page and checked for existence before the service is
// reached, and the write of the changed section.
#pragma once

#include <string>

#include "agent/options.h"
#include "ipcclient/systemmonitoragentcontroller.h"
#include "settings/settings_ser/application_settings.h"

namespace agent {

// The word of the command's option ("enable", "disable" or "show" in any
// letter case) and, for "enable", the folder with its %VAR% references
// expanded.
struct MaintenanceAction {
  bool enable = false;
  bool show = false;
  std::string folder;
};
// 0 and the action, or the exit code after its message: "Invalid argument"
// for another word, "failed: folder is required" for "enable" without
// "folder", `unknown_folder_text` for a folder the file system does not know
// (the empty text and the name of a file are accepted).
int ParseMaintenanceAction(const po::variables_map& vm, const char* option,
                           const char* unknown_folder_text, MaintenanceAction& action);
// The changed section sent back unless its effective values (base part
// included) are those of `original`: 0, or the exit code after its message (`unchanged_text`, or
// "failed: " and the service's status).
int WriteMaintenanceChange(VELTA::SystemMonitorAgentController& controller,
                           const VELTA::Settings::MaintenanceSettings& settings,
                           const VELTA::Settings::MaintenanceSettings& original,
                           const char* unchanged_text);

}  // namespace agent
