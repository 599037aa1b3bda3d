// Native device paths ("\Device\HarddiskVolume2\x") as drive-letter paths.
#pragma once

#include <map>
#include <mutex>
#include <string>

namespace VELTA::BL {

// One process-wide resolver caching the DOS name ("C:") of every device it
// has resolved. The static calls go through the instance.
class DevicePathResolver {
 public:
  static DevicePathResolver& Instance();

  // The drive-letter form of a device path ("\Device\HarddiskVolume1\x" ->
  // "C:\x"); "" for "". A path without a known device prefix becomes
  // "\\?\GLOBALROOT" followed by the path (a "\" between when it does not
  // start with one). Throws error::win32exception (1168) when the device of
  // the prefix has no DOS name.
  static std::wstring ToDosPath(const std::wstring& path);
  // The same, never throwing for a failed resolution: the failure is logged
  // at 300 and the answer is the "\\?\GLOBALROOT" form.
  static std::wstring TryToDosPath(const std::wstring& path);

  // Empties the cache (tests that change the volume table).
  static void ResetForTesting();

 private:
  DevicePathResolver() = default;

  std::wstring Resolve(const std::wstring& path);
  std::wstring ResolveDevice(const std::wstring& device);
  // Under the lock; throws 52 when the device is already cached.
  void AddMapping(const std::wstring& device, const std::wstring& dos_name);

  std::mutex lock_;
  std::map<std::wstring, std::wstring> VolumeNameDosNameMap;
};

}  // namespace VELTA::BL
