#include "tool/system_audit/native_name_resolver.h"

#include "platform/base/text.h"
#include "platform/base/win_types.h"
#include "platform/fs/volumes.h"
#include "tool/system/error.h"
#include "tool/system/kernel.h"
#include "tool/system/wow64.h"

namespace system_audit {

namespace {

constexpr char kResolverSource[] = "tool\\system_audit\\native_name_resolver";
constexpr DWORD kResolverNotFound = 1168;
constexpr DWORD kResolverDuplicateName = 52;

constexpr const wchar_t* kFixedVolumes[] = {L"\\Device\\LanmanRedirector", L"\\Device\\Mup",
                                            L"\\SystemRoot", L"\\Windows"};
constexpr std::wstring_view kHarddiskVolume = L"\\Device\\HarddiskVolume";

std::wstring resolver_system_root() {
  const wchar_t* source = L"%SystemRoot%";
  const DWORD size = winapi::expand_environment_strings(source, nullptr, 0);
  if (size == 0) return source;
  std::wstring text(size, L'\0');
  const DWORD written = winapi::expand_environment_strings(source, text.data(), size);
  if (written == 0 || written > size) return source;
  text.resize(written - 1);
  return text;
}

}  // namespace

native_name_resolver& native_name_resolver::instance() {
  static native_name_resolver resolver;
  return resolver;
}

native_name_resolver::native_name_resolver() {
  const std::wstring system_root = resolver_system_root();
  volumes_.emplace(kFixedVolumes[0], L"\\");
  volumes_.emplace(kFixedVolumes[1], L"\\");
  volumes_.emplace(kFixedVolumes[2], system_root);
  volumes_.emplace(kFixedVolumes[3], system_root);
}

std::wstring native_name_resolver::extract_volume(const std::wstring& path) {
  for (const wchar_t* prefix : kFixedVolumes) {
    if (path.starts_with(prefix)) return prefix;
  }
  if (path.starts_with(kHarddiskVolume)) {
    const auto end = path.find(L'\\', kHarddiskVolume.size());
    if (end != std::wstring::npos) return path.substr(0, end);
  }
  return {};
}

std::wstring native_name_resolver::to_dos_path(const std::wstring& path) {
  if (path.empty()) return path;
  const std::wstring volume = extract_volume(path);
  if (volume.empty()) {
    throw error::win32exception(
        kResolverNotFound, kResolverSource, __LINE__,
        "Unable to extract a native volume name from '" + platform::WideToAnsi(path) + "'");
  }
  return resolve_volume(volume) + path.substr(volume.size());
}

std::wstring native_name_resolver::resolve_volume(const std::wstring& volume) {
  std::lock_guard lock(mutex_);
  if (const auto it = volumes_.find(volume); it != volumes_.end()) return it->second;
  wchar_t dos_name[260] = {};
  if (platform::fs::FilterGetDosName(volume.c_str(), dos_name, 260) == S_OK && dos_name[0]) {
    std::wstring name(dos_name);
    if (name.back() == L'\\') name.pop_back();
    return add_mapping_locked(volume, name);
  }
  const std::wstring drive = device_path_resolver::find_drive_letter(volume);
  if (drive.empty()) {
    throw error::win32exception(
        kResolverNotFound, kResolverSource, __LINE__,
        "Unable to get Dos Device Name for '" + platform::WideToAnsi(volume) + "'");
  }
  return add_mapping_locked(volume, drive);
}

std::wstring native_name_resolver::add_mapping(const std::wstring& volume,
                                               const std::wstring& dos_name) {
  std::lock_guard lock(mutex_);
  return add_mapping_locked(volume, dos_name);
}

std::wstring native_name_resolver::add_mapping_locked(const std::wstring& volume,
                                                      const std::wstring& dos_name) {
  const auto [it, added] = volumes_.emplace(volume, dos_name);
  if (!added) {
    throw error::win32exception(kResolverDuplicateName, kResolverSource, __LINE__,
                                "Duplicate volume name '" + platform::WideToAnsi(volume) +
                                    "' in the VolumeNameDosNameMap");
  }
  return it->second;
}

}  // namespace system_audit
