/*
 * Parses the action and folder of a maintenance command and writes the changed settings back.
 * ParseMaintenanceAction needs no controller, so bad input can be refused before the service is
 * involved. WriteMaintenanceChange takes the changed section together with the one it started from
 * and sends it only when an effective value differs. Both print their own message on failure and
 * return the exit code.
 */
#include "agent/maintenance_folder.h"

#include "agent/console.h"
#include "agent/result_codes.h"
#include "agent/settings_section.h"
#include "platform/base/environment.h"
#include "platform/base/text.h"
#include "platform/fs/attributes.h"

namespace agent {

namespace rc = VELTA::Shell::ResultCodes;

namespace {

std::string ExpandFolder(const std::string& folder) {
  return platform::WideToAnsi(platform::ExpandEnvironmentStrings(platform::AnsiToWide(folder)));
}

enum class Folder { kAcceptable, kMissing, kNoFolder };

// Empty leaves the choice to the service; otherwise it must be an existing
// folder: the service would write its traces or dumps beside a plain file.
Folder CheckFolder(const std::string& expanded) {
  if (expanded.empty()) return Folder::kAcceptable;
  // One query tells a missing path from a path that is no folder; the two are kept apart because
  // the caller answers them with different exit codes.
  const DWORD attributes = platform::fs::GetFileAttributes(platform::AnsiToWide(expanded));
  if (attributes == platform::fs::INVALID_FILE_ATTRIBUTES) return Folder::kMissing;
  if ((attributes & platform::fs::FILE_ATTRIBUTE_DIRECTORY) == 0) return Folder::kNoFolder;
  return Folder::kAcceptable;
}

// Compares what Get() yields, so a change that leaves these values the same counts as none. A
// field added to the section must be added here too, or a change of it alone is reported as
// already applied.
bool SameEffectiveValues(const VELTA::Settings::MaintenanceSettings& a,
                         const VELTA::Settings::MaintenanceSettings& b) {
  return a.EnableTrace.Get() == b.EnableTrace.Get() && a.TraceFolder.Get() == b.TraceFolder.Get() &&
         a.EnableDump.Get() == b.EnableDump.Get() && a.DumpFolder.Get() == b.DumpFolder.Get() &&
         a.Base.Revision.Get() == b.Base.Revision.Get() &&
         a.TraceFileMaxSize.Get() == b.TraceFileMaxSize.Get() &&
         a.MaxTraceFilesToRotate.Get() == b.MaxTraceFilesToRotate.Get() &&
         a.UseTraceRotation.Get() == b.UseTraceRotation.Get();
}

}  // namespace

int ParseMaintenanceAction(const po::variables_map& vm, const char* option,
                           const char* unknown_folder_text, MaintenanceAction& action) {
  const std::string word = TextOption(vm, option);
  action.enable = EqualsNoCase(word, "enable");
  action.show = EqualsNoCase(word, "show");
  // Past this check, both flags false means disable.
  if (!action.enable && !action.show && !EqualsNoCase(word, "disable")) {
    PrintMessage("Invalid argument");
    return rc::InvalidArgument;
  }
  // Cleared before the early return, so show and disable leave no folder from an earlier use of
  // action, even when the folder option is given.
  action.folder.clear();
  if (!action.enable) return rc::Success;
  if (vm.count("folder") == 0) {
    PrintMessage("failed: folder is required");
    return rc::InvalidSyntax;
  }
  action.folder = ExpandFolder(TextOption(vm, "folder"));
  switch (CheckFolder(action.folder)) {
    case Folder::kMissing:
      PrintMessage(unknown_folder_text);
      return rc::FolderNotFound;
    case Folder::kNoFolder:
      PrintMessage("Invalid argument");
      return rc::InvalidArgument;
    case Folder::kAcceptable:
      break;
  }
  return rc::Success;
}

int WriteMaintenanceChange(VELTA::SystemMonitorAgentController& controller,
                           const VELTA::Settings::MaintenanceSettings& settings,
                           const VELTA::Settings::MaintenanceSettings& original,
                           const char* unchanged_text) {
  if (SameEffectiveValues(settings, original)) {
    PrintMessage(unchanged_text);
    return rc::AlreadyApplied;
  }
  if (const std::int16_t status = WriteSection(controller, settings); status != 0) {
    PrintMessage("failed: " + std::to_string(status));
    return rc::UnexpectedError;
  }
  return rc::Success;
}

}  // namespace agent
