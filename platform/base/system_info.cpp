#include "platform/base/system_info.h"

#include <algorithm>
#include <cwchar>
#include <thread>

#include "platform/base/error.h"
#include "platform/base/os_identity.h"
#include "platform/base/text.h"

namespace platform {

namespace {

bool CopyOut(const std::wstring& text, wchar_t* buffer, DWORD* size, DWORD short_error) {
  const DWORD needed = static_cast<DWORD>(text.size() + 1);
  if (!buffer || *size < needed) {
    *size = needed;
    SetLastError(short_error);
    return false;
  }
  std::copy(text.begin(), text.end(), buffer);
  buffer[text.size()] = L'\0';
  *size = static_cast<DWORD>(text.size());
  return true;
}

}  // namespace

bool GetVersionEx(OSVERSIONINFOEXW* info) {
  if (!info || info->dwOSVersionInfoSize == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  const OsIdentity os = GetOsIdentity();
  const DWORD size = info->dwOSVersionInfoSize;
  *info = OSVERSIONINFOEXW();
  info->dwOSVersionInfoSize = size;
  info->dwMajorVersion = os.major_version;
  info->dwMinorVersion = os.minor_version;
  info->dwBuildNumber = os.build_number;
  info->dwPlatformId = VER_PLATFORM_WIN32_NT;
  const std::size_t n = std::min<std::size_t>(os.csd_version.size(), 127);
  std::copy(os.csd_version.begin(), os.csd_version.begin() + static_cast<std::ptrdiff_t>(n),
            info->szCSDVersion);
  info->wServicePackMajor = os.service_pack_major;
  info->wServicePackMinor = os.service_pack_minor;
  info->wSuiteMask = os.suite_mask;
  info->wProductType = os.product_type;
  return true;
}

void GetNativeSystemInfo(SYSTEM_INFO* info) {
  const OsIdentity os = GetOsIdentity();
  *info = SYSTEM_INFO();
  info->wProcessorArchitecture =
      os.is_64bit ? PROCESSOR_ARCHITECTURE_AMD64 : PROCESSOR_ARCHITECTURE_INTEL;
  info->dwPageSize = 4096;
  info->dwAllocationGranularity = 65536;
  info->dwNumberOfProcessors = std::max(1u, std::thread::hardware_concurrency());
  info->dwActiveProcessorMask = info->dwNumberOfProcessors >= 64
                                    ? ~ULONG_PTR{0}
                                    : (ULONG_PTR{1} << info->dwNumberOfProcessors) - 1;
  info->dwProcessorType = os.is_64bit ? 8664 : 586;
  info->wProcessorLevel = 6;
}

void GetSystemInfo(SYSTEM_INFO* info) {
  GetNativeSystemInfo(info);
}

int GetSystemMetrics(int index) {
  if (index == SM_SERVERR2) return GetOsIdentity().server_r2_build;
  return 0;
}

bool GetComputerNameEx(COMPUTER_NAME_FORMAT format, wchar_t* buffer, DWORD* size) {
  if (!size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  const OsIdentity os = GetOsIdentity();
  std::wstring text;
  switch (format) {
    case ComputerNameNetBIOS:
    case ComputerNamePhysicalNetBIOS:
      text = platform::GetComputerName();
      break;
    case ComputerNameDnsHostname:
    case ComputerNamePhysicalDnsHostname:
      text = ToLower(os.computer_name);
      break;
    case ComputerNameDnsDomain:
    case ComputerNamePhysicalDnsDomain:
      text = os.dns_domain;
      break;
    case ComputerNameDnsFullyQualified:
    case ComputerNamePhysicalDnsFullyQualified:
      text = GetComputerDnsName();
      break;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return false;
  }
  return CopyOut(text, buffer, size, ERROR_MORE_DATA);
}

bool GetComputerName(wchar_t* buffer, DWORD* size) {
  if (!size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  return CopyOut(platform::GetComputerName(), buffer, size, ERROR_BUFFER_OVERFLOW);
}

}  // namespace platform
