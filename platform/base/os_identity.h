// The Windows identity the host plays: version, product type, computer name and
// code pages. Tests switch it to act as another Windows release.
#pragma once

#include <string>

#include "platform/base/win_types.h"

namespace platform {

inline constexpr BYTE VER_NT_WORKSTATION = 1;
inline constexpr BYTE VER_NT_DOMAIN_CONTROLLER = 2;
inline constexpr BYTE VER_NT_SERVER = 3;

struct OsIdentity {
  DWORD major_version = 10;
  DWORD minor_version = 0;
  DWORD build_number = 19041;
  WORD service_pack_major = 0;
  WORD service_pack_minor = 0;
  BYTE product_type = VER_NT_WORKSTATION;
  WORD suite_mask = 0x100;  // VER_SUITE_SINGLEUSERTS, as a plain workstation reports
  // What GetSystemMetrics(SM_SERVERR2) answers: the build of Windows Server
  // 2003 R2 on that release, 0 elsewhere.
  int server_r2_build = 0;
  std::wstring csd_version;  // "Service Pack 1"
  std::wstring product_name = L"Windows 10 Pro";
  std::wstring computer_name;  // NetBIOS form; empty means "derive from the host name"
  std::wstring dns_domain;
  UINT ansi_code_page = 1252;
  UINT oem_code_page = 437;
  bool is_64bit = true;
};

// Windows 7 SP1 (6.1.7601) and Windows 10 of the given build.
OsIdentity Windows7Identity();
OsIdentity Windows10Identity(DWORD build = 19041);

// The identity in force: Windows 10 build 19041 unless configured. The
// environment variables VELTA_OS_VERSION ("6.1.7601") and VELTA_COMPUTER_NAME
// override the defaults when the process starts.
OsIdentity GetOsIdentity();
void SetOsIdentity(const OsIdentity& identity);
// Back to the defaults (and the environment overrides).
void ResetOsIdentity();

// NetBIOS computer name: upper case, at most 15 characters.
std::wstring GetComputerName();
// Fully qualified DNS name: the computer name in lower case plus the DNS domain.
std::wstring GetComputerDnsName();

// Version test like VerifyVersionInfo with VER_GREATER_EQUAL on major, minor and build.
bool IsVersionAtLeast(DWORD major, DWORD minor, DWORD build = 0);

}  // namespace platform
