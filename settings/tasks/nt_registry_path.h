// Registry key paths as the kernel names them, in the form the IOC scan's
// registry terms read.
#pragma once

#include <string>

namespace VELTA::Settings {

// A leading "\REGISTRY\USER\" becomes "HKEY_USERS\", else a leading
// "\REGISTRY\MACHINE\" becomes "HKEY_LOCAL_MACHINE\"; other paths stay.
std::wstring NtRegistryPathToWin32(const std::wstring& path);

}  // namespace VELTA::Settings
