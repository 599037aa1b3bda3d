// CheckSha2Support and GetOsVersionInfo: facts about the running Windows for
// the package's launch conditions.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "installer/ca/common/helpers.h"
#include "installer/ca/common/setup.h"
#include "installer/ca/pindra/export.h"
#include "installer/ca/pindra/os_version.h"
#include "installer/ca/pindra/windows_helpers.h"
#include "platform/base/error.h"
#include "platform/pe/version_info.h"
#include "platform/registry/registry.h"
#include "tool/system/codepage.h"

namespace pindra {

OsVersion::OsVersion() {
  const std::wstring file = utility::EnsureTrailingBackslash(GetSystemFolder()) + L"ntdll.dll";
  DWORD handle = 0;
  const DWORD size = platform::pe::GetFileVersionInfoSizeW(file, &handle);
  if (size == 0)
    throw setup::Exception(setup::CodeFromResult(platform::GetLastError()),
                           L"Failed to GetFileVersionInfoSize.");
  std::vector<std::uint8_t> block(size);
  if (!platform::pe::GetFileVersionInfoW(file, handle, size, block.data()))
    throw setup::Exception(setup::CodeFromResult(platform::GetLastError()),
                           L"Failed to GetFileVersionInfo.");
  const void* value = nullptr;
  UINT length = 0;
  if (!platform::pe::VerQueryValueW(block.data(), L"\\", &value, &length) || value == nullptr ||
      length < sizeof(platform::pe::VS_FIXEDFILEINFO))
    throw setup::Exception(setup::CodeFromResult(platform::GetLastError()),
                           L"Failed to VerQueryValue.");
  platform::pe::VS_FIXEDFILEINFO info;
  std::memcpy(&info, value, sizeof(info));
  const unsigned major = info.dwProductVersionMS >> 16;
  const unsigned minor = info.dwProductVersionMS & 0xFFFF;
  version_ = static_cast<int>(major * 100 + minor);
  build_ = static_cast<int>(info.dwProductVersionLS >> 16);
  version_text_ = ntos(static_cast<std::int32_t>(version_));
  build_text_ = ntos(static_cast<std::int32_t>(build_));
  ubr_text_ = L"0";
  try {
    namespace reg = platform::registry;
    const wchar_t* kCurrentVersion = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
    HKEY key = nullptr;
    if (reg::RegOpenKeyEx(HKEY_LOCAL_MACHINE, kCurrentVersion, 0,
                          reg::KEY_READ | reg::KEY_WOW64_64KEY, &key) == ERROR_SUCCESS) {
      DWORD ubr = 0;
      if (reg::QueryDwordValue(key, L"UBR", &ubr) == ERROR_SUCCESS)
        ubr_text_ = ntos(static_cast<std::uint32_t>(ubr));
      reg::RegCloseKey(key);
    }
  } catch (const std::exception&) {
    // The revision stays unknown.
  }
}

}  // namespace pindra

PINDRA_EXPORT UINT CheckSha2Support(pindra::MSIHANDLE install) {
  setup::Session session(install, L"CheckSha2Support");
  try {
    bool present = false;
    try {
      platform::HMODULE wintrust =
          pindra::LoadSystemLibrary(pindra::GetSystemFolder(), L"wintrust.dll");
      try {
        pindra::GetFunction(wintrust, "CryptCATAdminAcquireContext2");
        present = true;
      } catch (const std::runtime_error&) {
      }
      platform::FreeLibrary(wintrust);
    } catch (const std::runtime_error& error) {
      session.log.Log(conv_to_wchar(error.what()));
    }
    session.SetProperty(L"Sha2Absent", present ? L"" : L"1");
  } catch (const std::exception& error) {
    session.log.Log(L"Error: " + conv_to_wchar(error.what()));
  }
  return pindra::kSuccess;
}

PINDRA_EXPORT UINT GetOsVersionInfo(pindra::MSIHANDLE install) {
  setup::Session session(install, L"GetOsVersionInfo");
  try {
    const pindra::OsVersion version;
    session.SetProperty(L"VERSIONNTDLL", version.version_text());
    session.SetProperty(L"WINDOWS_BUILD", version.build_text());
    session.SetProperty(L"WINDOWS_UBR", version.ubr_text());
  } catch (const std::exception& error) {
    session.log.Log(L"Error: " + conv_to_wchar(error.what()));
  }
  return pindra::kSuccess;
}
