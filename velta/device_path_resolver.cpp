#include "velta/device_path_resolver.h"

#include <optional>
#include <stdexcept>

#include "platform/base/text.h"
#include "tool/system/bl_log.h"
#include "tool/system/kernel.h"

namespace VELTA::BL {

namespace {

// The drive-letter form, or none with `*why` saying what failed. The fallback
// path of TryToDosPath is the common case for volumes without a letter, so
// the failure is a value here, not an exception.
std::optional<std::wstring> Resolve(const std::wstring& native_path, std::string* why) {
  static constexpr std::wstring_view kDevice = L"\\Device\\";
  if (native_path.size() <= kDevice.size() ||
      !platform::EqualsNoCase(std::wstring_view(native_path).substr(0, kDevice.size()), kDevice)) {
    *why = "not a device path: " + platform::WideToUtf8(native_path);
    return std::nullopt;
  }
  // The device is "\Device\<name>"; the rest is the path on the volume.
  const auto end = native_path.find(L'\\', kDevice.size());
  const std::wstring device = native_path.substr(0, end);
  const std::wstring drive = device_path_resolver::find_drive_letter(device);
  if (drive.empty()) {
    *why = "no drive letter for the device: " + platform::WideToUtf8(device);
    return std::nullopt;
  }
  return end == std::wstring::npos ? drive + L"\\" : drive + native_path.substr(end);
}

}  // namespace

std::wstring DevicePathResolver::ToDosPath(const std::wstring& native_path) {
  std::string why;
  auto path = Resolve(native_path, &why);
  if (!path) throw std::runtime_error(why);
  return std::move(*path);
}

std::wstring DevicePathResolver::TryToDosPath(const std::wstring& native_path) {
  try {
    std::string why;
    if (auto path = Resolve(native_path, &why)) return std::move(*path);
    Log(300, why);
  } catch (const std::exception& e) {
    Log(300, e.what());
  }
  std::wstring fallback = L"\\\\?\\GLOBALROOT";
  if (native_path.empty() || native_path[0] != L'\\') fallback += L'\\';
  return fallback + native_path;
}

}  // namespace VELTA::BL
