// Registry key paths as the kernel names them, turned into the hive-name form
// that users and the IOC documents use.
#pragma once

#include <string>
#include <string_view>

namespace VELTA::BL {

// "\REGISTRY\USER\..." becomes "HKEY_USERS\...", else "\REGISTRY\MACHINE\..."
// becomes "HKEY_LOCAL_MACHINE\..." (the first occurrence, compared with case,
// as the kernel writes these prefixes in upper case). Any other text comes
// back unchanged.
std::wstring KernelRegistryPathToHivePath(std::wstring_view path);

}  // namespace VELTA::BL
