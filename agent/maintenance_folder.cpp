#include "agent/maintenance_folder.h"

#include "platform/base/environment.h"
#include "platform/base/text.h"
#include "platform/fs/attributes.h"

namespace agent {

std::string ExpandFolder(const std::string& folder) {
  return platform::WideToAnsi(platform::ExpandEnvironmentStrings(platform::AnsiToWide(folder)));
}

bool FolderAcceptable(const std::string& expanded) {
  if (expanded.empty()) return true;
  return platform::fs::GetFileAttributes(platform::AnsiToWide(expanded)) !=
         platform::fs::INVALID_FILE_ATTRIBUTES;
}

bool SameEffectiveValues(const VELTA::Settings::MaintenanceSettings& a,
                         const VELTA::Settings::MaintenanceSettings& b) {
  return a.EnableTrace.Get() == b.EnableTrace.Get() && a.TraceFolder.Get() == b.TraceFolder.Get() &&
         a.EnableDump.Get() == b.EnableDump.Get() && a.DumpFolder.Get() == b.DumpFolder.Get() &&
         a.Base.Revision.Get() == b.Base.Revision.Get() &&
         a.TraceFileMaxSize.Get() == b.TraceFileMaxSize.Get() &&
         a.MaxTraceFilesToRotate.Get() == b.MaxTraceFilesToRotate.Get() &&
         a.UseTraceRotation.Get() == b.UseTraceRotation.Get();
}

}  // namespace agent
