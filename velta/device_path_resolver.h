// Native device paths ("\Device\HarddiskVolume2\x") as drive-letter paths.
#pragma once

#include <string>

namespace VELTA::BL {

class DevicePathResolver {
 public:
  // The drive-letter form of a device path ("\Device\HarddiskVolume1\x" ->
  // "C:\x"). When the volume has no drive letter (or the text is no device
  // path) the failure is logged at 300 and the result is "\\?\GLOBALROOT"
  // followed by the native path, a "\" between when the path does not start
  // with one. Never throws.
  static std::wstring TryToDosPath(const std::wstring& native_path);
  // The same, throwing std::runtime_error where TryToDosPath falls back.
  static std::wstring ToDosPath(const std::wstring& native_path);
};

}  // namespace VELTA::BL
