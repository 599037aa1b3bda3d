/*
 * Rewrites kernel registry paths by testing two fixed prefixes, case-sensitively and with the
 * closing backslash, so a bare "\REGISTRY\USER" comes back unchanged.
 */
#include "settings/tasks/nt_registry_path.h"

namespace VELTA::Settings {

std::wstring NtRegistryPathToWin32(const std::wstring& path) {
  static constexpr std::wstring_view kUser = L"\\REGISTRY\\USER\\";
  static constexpr std::wstring_view kMachine = L"\\REGISTRY\\MACHINE\\";
  if (path.starts_with(kUser)) return L"HKEY_USERS\\" + path.substr(kUser.size());
  if (path.starts_with(kMachine)) return L"HKEY_LOCAL_MACHINE\\" + path.substr(kMachine.size());
  return path;
}

}  // namespace VELTA::Settings
