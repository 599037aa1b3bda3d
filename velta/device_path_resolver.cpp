#include "velta/device_path_resolver.h"

#include <stdexcept>

#include "platform/base/text.h"
#include "tool/system/bl_log.h"
#include "tool/system/kernel.h"

namespace VELTA::BL {

std::wstring DevicePathResolver::ToDosPath(const std::wstring& native_path) {
  static constexpr std::wstring_view kDevice = L"\\Device\\";
  if (native_path.size() <= kDevice.size() ||
      !platform::EqualsNoCase(std::wstring_view(native_path).substr(0, kDevice.size()), kDevice))
    throw std::runtime_error("not a device path: " + platform::WideToUtf8(native_path));
  // The device is "\Device\<name>"; the rest is the path on the volume.
  const auto end = native_path.find(L'\\', kDevice.size());
  const std::wstring device = native_path.substr(0, end);
  const std::wstring rest = end == std::wstring::npos ? L"\\" : native_path.substr(end);
  const std::wstring drive = device_path_resolver::find_drive_letter(device);
  if (drive.empty())
    throw std::runtime_error("no drive letter for the device: " + platform::WideToUtf8(device));
  return drive + rest;
}

std::wstring DevicePathResolver::TryToDosPath(const std::wstring& native_path) {
  try {
    return ToDosPath(native_path);
  } catch (const std::exception& e) {
    Log(300, e.what());
  }
  std::wstring fallback = L"\\\\?\\GLOBALROOT";
  if (native_path.empty() || native_path[0] != L'\\') fallback += L'\\';
  return fallback + native_path;
}

}  // namespace VELTA::BL
