#include "tool/system/system_version.h"

#include <tuple>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/os_identity.h"
#include "tool/system/error.h"

namespace {
constexpr const char* kVersionHeader = "tool/system/winapi";
constexpr BYTE kWorkstation = 1;  // VER_NT_WORKSTATION
}  // namespace

SystemVersionInfo::SystemVersionInfo() {
  if (platform::GetProcAddress(platform::GetModuleHandle(L"kernel32.dll"), "GetNativeSystemInfo")) {
    platform::GetNativeSystemInfo(&SystemInfo);
  } else {
    platform::GetSystemInfo(&SystemInfo);
  }
  VersionInfo.dwOSVersionInfoSize = sizeof(VersionInfo);
  Valid = platform::GetVersionEx(&VersionInfo);
}

bool SystemVersionInfo::Is(DWORD major, DWORD minor, bool workstation) const {
  return VersionInfo.dwMajorVersion == major && VersionInfo.dwMinorVersion == minor &&
         (VersionInfo.wProductType == kWorkstation) == workstation;
}

bool SystemVersionInfo::IsWindowsXp() const {
  return VersionInfo.dwMajorVersion == 5 && VersionInfo.dwMinorVersion != 0 &&
         VersionInfo.wProductType == kWorkstation;
}
bool SystemVersionInfo::IsWindowsServer2003() const {
  return VersionInfo.dwMajorVersion == 5 && VersionInfo.dwMinorVersion >= 2 &&
         VersionInfo.wProductType != kWorkstation;
}
bool SystemVersionInfo::IsWindowsVista() const {
  return Is(6, 0, true);
}
bool SystemVersionInfo::IsWindows7() const {
  return Is(6, 1, true);
}
bool SystemVersionInfo::IsWindows8() const {
  return Is(6, 2, true);
}
bool SystemVersionInfo::IsWindowsServer2012() const {
  return Is(6, 2, false);
}
bool SystemVersionInfo::IsWindows81() const {
  return Is(6, 3, true);
}
bool SystemVersionInfo::IsWindowsServer2012R2() const {
  return Is(6, 3, false);
}
bool SystemVersionInfo::IsWindows10() const {
  return Is(10, 0, true);
}
bool SystemVersionInfo::IsWindowsServer2016() const {
  return Is(10, 0, false);
}
bool SystemVersionInfo::IsWindows7OrGreater() const {
  return winapi::is_windows_version_or_greater(6, 1, 0) || VersionInfo.dwMajorVersion > 9;
}

namespace winapi {

bool is_windows_version_or_greater(WORD major, WORD minor, WORD service_pack_major) {
  OSVERSIONINFOEXW os;
  os.dwOSVersionInfoSize = sizeof(os);
  if (!platform::GetVersionEx(&os)) return false;
  return std::make_tuple(os.dwMajorVersion, os.dwMinorVersion, os.wServicePackMajor) >=
         std::make_tuple(DWORD{major}, DWORD{minor}, service_pack_major);
}

std::wstring get_computer_name(COMPUTER_NAME_FORMAT format) {
  DWORD size = 0;
  if (platform::GetComputerNameEx(format, nullptr, &size) ||
      platform::GetLastError() != ERROR_MORE_DATA) {
    error::throw_last_error(platform::GetLastError(), kVersionHeader, 487);
  }
  std::vector<wchar_t> buffer(size);
  if (!platform::GetComputerNameEx(format, buffer.data(), &size)) {
    error::throw_last_error(platform::GetLastError(), kVersionHeader, 491);
  }
  return std::wstring(buffer.data(), size);
}

std::wstring get_netbios_computer_name() {
  wchar_t buffer[16] = {};
  DWORD size = 16;
  if (!platform::GetComputerName(buffer, &size))
    error::throw_last_error(platform::GetLastError(), kVersionHeader, 475);
  return std::wstring(buffer, size);
}

platform::FARPROC get_proc_address(platform::HMODULE module, std::string_view name) {
  platform::FARPROC address = platform::GetProcAddress(module, std::string(name).c_str());
  if (!address) error::throw_last_error(platform::GetLastError(), kVersionHeader, 1084);
  return address;
}

}  // namespace winapi

namespace winapi {

std::wstring os_version_string(const SystemVersionInfo& info) {
  const auto& v = info.VersionInfo;
  const std::wstring build = std::to_wstring(v.dwBuildNumber & 0xFFFF);
  const std::wstring service_pack = v.szCSDVersion[0] != 0 ? std::wstring(v.szCSDVersion) : L"N/A";
  return std::to_wstring(v.dwMajorVersion) + L"." + std::to_wstring(v.dwMinorVersion) + L"." +
         build + L" " + service_pack + L" Build " + build;
}

namespace os_version {

std::wstring to_string(const SystemVersionInfo& info) {
  const auto& v = info.VersionInfo;
  const bool workstation = v.wProductType == kWorkstation;
  const DWORD build = v.dwBuildNumber & 0xFFFF;
  struct Release {
    DWORD major, minor;
    bool workstation;
    DWORD min_build;  // the first build that carries the name
    const wchar_t* name;
  };
  // Later builds of one version number first: 11 and the server releases
  // share 10.0 with their predecessors.
  static constexpr Release kReleases[] = {
      {10, 0, true, 22000, L"Microsoft Windows 11"},
      {10, 0, true, 0, L"Microsoft Windows 10"},
      {10, 0, false, 20348, L"Microsoft Windows Server 2022"},
      {10, 0, false, 17763, L"Microsoft Windows Server 2019"},
      {10, 0, false, 0, L"Microsoft Windows Server 2016"},
      {6, 3, true, 0, L"Microsoft Windows 8.1"},
      {6, 3, false, 0, L"Microsoft Windows Server 2012 R2"},
      {6, 2, true, 0, L"Microsoft Windows 8"},
      {6, 2, false, 0, L"Microsoft Windows Server 2012"},
      {6, 1, true, 0, L"Microsoft Windows 7"},
      {6, 1, false, 0, L"Microsoft Windows Server 2008 R2"},
      {6, 0, true, 0, L"Microsoft Windows Vista"},
      {6, 0, false, 0, L"Microsoft Windows Server 2008"},
      {5, 2, false, 0, L"Microsoft Windows Server 2003"},
      {5, 1, true, 0, L"Microsoft Windows XP"},
  };
  for (const auto& r : kReleases) {
    if (r.major == v.dwMajorVersion && r.minor == v.dwMinorVersion &&
        r.workstation == workstation && build >= r.min_build)
      return r.name;
  }
  return L"Microsoft Windows";
}

std::wstring to_full_string(const SystemVersionInfo& info) {
  const auto& v = info.VersionInfo;
  if (v.dwPlatformId != platform::VER_PLATFORM_WIN32_NT) return L"Microsoft Windows 9x";
  return to_string(info) + L" " + std::wstring(v.szCSDVersion) + L" (Build " +
         std::to_wstring(v.dwBuildNumber & 0xFFFF) + L")";
}

}  // namespace os_version
}  // namespace winapi
