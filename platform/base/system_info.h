// Version and machine facts as the Win32 calls give them, from the configured
// OS identity (os_identity.h).
#pragma once

#include <string>

#include "platform/base/win_types.h"

namespace platform {

struct OSVERSIONINFOEXW {
  DWORD dwOSVersionInfoSize = 0;
  DWORD dwMajorVersion = 0;
  DWORD dwMinorVersion = 0;
  DWORD dwBuildNumber = 0;
  DWORD dwPlatformId = 0;
  wchar_t szCSDVersion[128] = {};
  WORD wServicePackMajor = 0;
  WORD wServicePackMinor = 0;
  WORD wSuiteMask = 0;
  BYTE wProductType = 0;
  BYTE wReserved = 0;
};

inline constexpr WORD PROCESSOR_ARCHITECTURE_INTEL = 0;
inline constexpr WORD PROCESSOR_ARCHITECTURE_AMD64 = 9;
inline constexpr DWORD VER_PLATFORM_WIN32_NT = 2;

struct SYSTEM_INFO {
  WORD wProcessorArchitecture = 0;
  WORD wReserved = 0;
  DWORD dwPageSize = 0;
  void* lpMinimumApplicationAddress = nullptr;
  void* lpMaximumApplicationAddress = nullptr;
  ULONG_PTR dwActiveProcessorMask = 0;
  DWORD dwNumberOfProcessors = 0;
  DWORD dwProcessorType = 0;
  DWORD dwAllocationGranularity = 0;
  WORD wProcessorLevel = 0;
  WORD wProcessorRevision = 0;
};

// GetVersionExW: false with ERROR_INVALID_PARAMETER unless the size field is set.
bool GetVersionEx(OSVERSIONINFOEXW* info);
void GetNativeSystemInfo(SYSTEM_INFO* info);
void GetSystemInfo(SYSTEM_INFO* info);

inline constexpr int SM_SERVERR2 = 89;
// GetSystemMetrics: the host answers SM_SERVERR2 (the Windows Server 2003 R2
// build, 0 on any other release); an index it has no value for gives 0, as
// Windows answers an unknown index.
int GetSystemMetrics(int index);

enum COMPUTER_NAME_FORMAT {
  ComputerNameNetBIOS,
  ComputerNameDnsHostname,
  ComputerNameDnsDomain,
  ComputerNameDnsFullyQualified,
  ComputerNamePhysicalNetBIOS,
  ComputerNamePhysicalDnsHostname,
  ComputerNamePhysicalDnsDomain,
  ComputerNamePhysicalDnsFullyQualified,
  ComputerNameMax
};

// GetComputerNameExW: *size is the buffer length in characters; a short buffer
// gives false with ERROR_MORE_DATA and the needed length (with terminator).
bool GetComputerNameEx(COMPUTER_NAME_FORMAT format, wchar_t* buffer, DWORD* size);
// GetComputerNameW: a short buffer gives ERROR_BUFFER_OVERFLOW.
bool GetComputerName(wchar_t* buffer, DWORD* size);

}  // namespace platform
