#include "velta/device_path_resolver.h"

#include <array>
#include <string_view>

#include "platform/base/text.h"
#include "platform/fs/volumes.h"
#include "tool/system/bl_log.h"
#include "tool/system/error.h"
#include "tool/system/kernel.h"

namespace VELTA::BL {

namespace {

constexpr DWORD kErrorNotFound = 1168;
constexpr DWORD kErrorDupName = 52;

// Tried in this order with a plain begins-with test.
constexpr std::array<std::wstring_view, 4> kFixedPrefixes = {
    L"\\Device\\LanmanRedirector", L"\\Device\\Mup", L"\\SystemRoot", L"\\Windows"};
constexpr std::wstring_view kVolumePrefix = L"\\Device\\HarddiskVolume";

std::wstring GetDevicePrefix(const std::wstring& path) {
  for (const auto prefix : kFixedPrefixes) {
    if (path.starts_with(prefix)) return std::wstring(prefix);
  }
  if (path.starts_with(kVolumePrefix)) {
    const auto end = path.find(L'\\', kVolumePrefix.size());
    if (end != std::wstring::npos) return path.substr(0, end);
  }
  return {};
}

std::wstring GlobalRootForm(const std::wstring& path) {
  std::wstring result = L"\\\\?\\GLOBALROOT";
  if (path.empty() || path[0] != L'\\') result += L'\\';
  return result + path;
}

}  // namespace

DevicePathResolver& DevicePathResolver::Instance() {
  static DevicePathResolver instance;
  return instance;
}

std::wstring DevicePathResolver::ToDosPath(const std::wstring& path) {
  return Instance().Resolve(path);
}

std::wstring DevicePathResolver::TryToDosPath(const std::wstring& path) {
  try {
    return ToDosPath(path);
  } catch (const std::exception& e) {
    Log(300, e.what());
  }
  return GlobalRootForm(path);
}

void DevicePathResolver::ResetForTesting() {
  auto& instance = Instance();
  std::lock_guard guard(instance.lock_);
  instance.VolumeNameDosNameMap.clear();
}

std::wstring DevicePathResolver::Resolve(const std::wstring& path) {
  if (path.empty()) return {};
  const std::wstring prefix = GetDevicePrefix(path);
  if (prefix.empty()) return GlobalRootForm(path);
  return ResolveDevice(prefix) + path.substr(prefix.size());
}

std::wstring DevicePathResolver::ResolveDevice(const std::wstring& device) {
  std::lock_guard guard(lock_);
  if (const auto found = VolumeNameDosNameMap.find(device); found != VolumeNameDosNameMap.end()) {
    return found->second;
  }
  wchar_t dos_name[260] = {};
  if (platform::fs::FilterGetDosName(device.c_str(), dos_name, 260) >= 0 && dos_name[0] != 0) {
    std::wstring name = dos_name;
    if (name.back() == L'\\') name.pop_back();
    AddMapping(device, name);
    return name;
  }
  const std::wstring drive = device_path_resolver::find_drive_letter(device);
  if (drive.empty()) {
    throw error::win32exception(
        kErrorNotFound, __FILE__, __LINE__,
        "Unable to get Dos Device Name for '" + platform::WideToUtf8(device) + "'");
  }
  AddMapping(device, drive);
  return drive;
}

void DevicePathResolver::AddMapping(const std::wstring& device, const std::wstring& dos_name) {
  if (!VolumeNameDosNameMap.emplace(device, dos_name).second) {
    throw error::win32exception(kErrorDupName, __FILE__, __LINE__,
                                "Duplicate volume name '" + platform::WideToUtf8(device) +
                                    "' in the VolumeNameDosNameMap");
  }
}

}  // namespace VELTA::BL
