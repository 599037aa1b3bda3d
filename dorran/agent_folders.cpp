/*
 * Builds both folder paths as text ending in a backslash, so a file name can be appended directly.
 */
#include "dorran/agent_folders.h"

#include "platform/base/environment.h"
#include "platform/fs/operations.h"

namespace VELTA::Agents {

namespace fs = platform::fs;

std::wstring GetAgentDataFolder() {
  std::wstring folder;
  if (fs::SHGetFolderPath(fs::CSIDL_COMMON_APPDATA, &folder) < 0) {
    folder = platform::ExpandEnvironmentStrings(L"%AllUsersProfile%\\Application Data\\");
  } else if (!folder.empty() && folder.back() != L'\\' && folder.back() != L'/') {
    // "C:\ProgramData" gains its separator here; the fallback above already ends in one.
    folder += L'\\';
  }
  return folder + L"Lumetrica Lab\\Ostrel Agent\\4.0\\";
}

std::wstring GetTasksFolder() {
  return GetAgentDataFolder() + L"Tasks\\";
}

}  // namespace VELTA::Agents
