// The trace command: the main service's own tracing (section 12).
#include "agent/agent_log.h"
#include "agent/commands.h"
#include "agent/console.h"
#include "agent/maintenance_folder.h"
#include "agent/result_codes.h"
#include "agent/settings_section.h"
#include "platform/base/text.h"

namespace agent {

namespace rc = VELTA::Shell::ResultCodes;

po::options_description TraceOptions() {
  po::options_description group = options::Group("Trace options");
  group.add_options()                                                                            //
      ("trace", options::Text(), "Enable/disable tracing in the product <enable|disable|show>")  //
      ("folder", options::Text(), "Product traces folder")                                       //
      ("rotation", options::Text(), "Product traces rotation mode <yes|no>")                     //
      ("rotate-file-size", options::Unsigned32(), "Product traces file maximum size")            //
      ("rotate-files-count", options::Unsigned32(), "Product traces rotates files count");
  return group;
}

// Reads the settings section, then either prints it or edits it in memory and writes it once at
// the end. An option refused here returns before that write, so a bad command line stores no part
// of its changes.
int TraceCommand(po::variables_map& vm) {
  MaintenanceAction action;
  if (const int code = ParseMaintenanceAction(vm, "trace", "Folder should exists", action);
      code != 0)
    return code;

  VELTA::SystemMonitorAgentController controller;
  controller.RegisterTrustedClient();
  VELTA::Settings::MaintenanceSettings settings;
  if (ReadSection(controller, settings) != 0) {
    PrintMessage("Unable to query settings");
    return rc::UnexpectedError;
  }
  // Taken before any Local value changes. WriteMaintenanceChange gets both versions, and a copy
  // made later would already hold the edits.
  const VELTA::Settings::MaintenanceSettings original = settings;

  if (action.show) {
    PrintMessageW(L"trace.enable=" + std::wstring(BoolTextW(settings.EnableTrace.Get())));
    PrintMessageW(L"trace.folder=" + settings.TraceFolder.Get());
    // The section holds bytes while the option counts in units of 1024, so 10240 prints as 10; the
    // division drops any remainder.
    PrintMessageW(L"trace.rotate-file-size=" +
                  std::to_wstring(settings.TraceFileMaxSize.Get() / 1024));
    PrintMessageW(L"trace.rotation=" + std::wstring(BoolTextW(settings.UseTraceRotation.Get())));
    if (settings.UseTraceRotation.Get())
      PrintMessageW(L"trace.rotate-files-count=" +
                    std::to_wstring(settings.MaxTraceFilesToRotate.Get()));
    return rc::Success;
  }

  settings.EnableTrace.Local = action.enable;
  // Disabling leaves the stored folder alone; only enabling replaces it.
  if (action.enable) settings.TraceFolder.Local = platform::AnsiToWide(action.folder);

  if (vm.count("rotate-file-size") != 0) {
    const std::uint32_t size = vm["rotate-file-size"].as<std::uint32_t>();
    if (size == 0) {
      PrintMessage("File size cannot be empty");
      return rc::InvalidArgument;
    }
    // The section keeps bytes in 32 bits: a size beyond that would wrap to a
    // small or zero limit.
    if (size > 0xFFFFFFFFu / 1024u) {
      PrintMessage("Invalid argument");
      return rc::InvalidArgument;
    }
    // The largest size that gets here is 4194303, giving 4294966272 bytes, which still fits;
    // 4194304 would wrap to 0.
    settings.TraceFileMaxSize.Local = size * 1024u;
  }
  if (vm.count("rotation") != 0) {
    const std::string rotation = TextOption(vm, "rotation");
    const bool yes = EqualsNoCase(rotation, "yes");
    if (!yes && !EqualsNoCase(rotation, "no")) {
      PrintMessage("Parameter 'rotation' must be 'yes' or 'no'");
      return rc::InvalidArgument;
    }
    if (yes) {
      // Turning rotation on needs a non-zero count in the same command, even when the section
      // already holds one.
      if (vm.count("rotate-files-count") == 0) {
        PrintMessage("Parameter rotate-files-count must be specified");
        return rc::InvalidArgument;
      }
      const std::uint32_t count = vm["rotate-files-count"].as<std::uint32_t>();
      if (count == 0) {
        PrintMessage("Files count cannot be zero");
        return rc::InvalidArgument;
      }
      settings.MaxTraceFilesToRotate.Local = count;
      settings.UseTraceRotation.Local = true;
    } else {
      // Turning rotation off clears the count as well, so no old number stays behind in the
      // section.
      settings.MaxTraceFilesToRotate.Local = 0;
      settings.UseTraceRotation.Local = false;
    }
  }

  // The one write of the command, reached only when the options given have passed their checks;
  // its result becomes the exit code.
  return WriteMaintenanceChange(controller, settings, original, "Settings already applied");
}

}  // namespace agent
