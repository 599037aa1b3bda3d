/*
 * Reads the Windows version, architecture and computer names, and turns a version record into
 * readable text. SystemVersionInfo takes its record at construction, and its predicates and the
 * naming functions work from that. to_string picks a naming rule by platform, product type,
 * version and, for 10.0, build; helpers for each family then add edition, release and
 * architecture, and to_full_string appends service pack and build. The naming rules are tried in
 * order, so moving one can change the result for releases that a later rule also fits.
 */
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
  // Under WOW64, GetSystemInfo describes the emulated 32-bit processor while the native call gives
  // the real one, on which the x64 names depend.
  if (platform::GetProcAddress(platform::GetModuleHandle(L"kernel32.dll"), "GetNativeSystemInfo")) {
    platform::GetNativeSystemInfo(&SystemInfo);
  } else {
    platform::GetSystemInfo(&SystemInfo);
  }
  // GetVersionEx tells by this size which structure it is given, so it must be set before the
  // call.
  VersionInfo.dwOSVersionInfoSize = sizeof(VersionInfo);
  // A failure is only recorded here, not raised, and the predicates do not look at it; callers
  // have to check Valid themselves.
  Valid = platform::GetVersionEx(&VersionInfo);
}

bool SystemVersionInfo::Is(DWORD major, DWORD minor, bool workstation) const {
  // With `workstation` false any other product type fits, so domain controllers match as well as
  // plain servers.
  return VersionInfo.dwMajorVersion == major && VersionInfo.dwMinorVersion == minor &&
         (VersionInfo.wProductType == kWorkstation) == workstation;
}

bool SystemVersionInfo::IsWindowsXp() const {
  // Minor 0 is Windows 2000. Minor 2 is let in because the x64 edition of XP reports 5.2 as a
  // workstation.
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
  // The build number is not looked at, so a workstation that to_string names Windows 11 also
  // answers true here.
  return Is(10, 0, true);
}
bool SystemVersionInfo::IsWindowsServer2016() const {
  // Version 10.0 is shared by later servers, so those that to_string names 2019 or 2022 answer
  // true as well.
  return Is(10, 0, false);
}
bool SystemVersionInfo::IsWindows7OrGreater() const {
  // The product type plays no part, so servers from 6.1 on count too.
  return winapi::is_windows_version_or_greater(6, 1, 0) || VersionInfo.dwMajorVersion > 9;
}

namespace winapi {

bool is_windows_version_or_greater(WORD major, WORD minor, WORD service_pack_major) {
  OSVERSIONINFOEXW os;
  os.dwOSVersionInfoSize = sizeof(os);
  // A version that cannot be read counts as too old rather than raising an error.
  if (!platform::GetVersionEx(&os)) return false;
  // Tuples compare from the left, so a later part matters only when the earlier ones are equal:
  // 10.0 without a service pack passes for 6.1 SP1, while 6.1 without one does not.
  return std::make_tuple(os.dwMajorVersion, os.dwMinorVersion, os.wServicePackMajor) >=
         std::make_tuple(DWORD{major}, DWORD{minor}, service_pack_major);
}

std::wstring get_computer_name(COMPUTER_NAME_FORMAT format) {
  DWORD size = 0;
  // This first call only asks for the size and is expected to fail with ERROR_MORE_DATA; any other
  // outcome is raised.
  if (platform::GetComputerNameEx(format, nullptr, &size) ||
      platform::GetLastError() != ERROR_MORE_DATA) {
    error::throw_last_error(platform::GetLastError(), kVersionHeader, 487);
  }
  std::vector<wchar_t> buffer(size);
  if (!platform::GetComputerNameEx(format, buffer.data(), &size)) {
    error::throw_last_error(platform::GetLastError(), kVersionHeader, 491);
  }
  // The size asked for above counts the terminator, but the successful call sets it to the length
  // without it.
  return std::wstring(buffer.data(), size);
}

std::wstring get_netbios_computer_name() {
  // A NetBIOS computer name has at most 15 characters, plus the terminator.
  wchar_t buffer[16] = {};
  DWORD size = 16;
  if (!platform::GetComputerName(buffer, &size))
    error::throw_last_error(platform::GetLastError(), kVersionHeader, 475);
  return std::wstring(buffer, size);
}

platform::FARPROC get_proc_address(platform::HMODULE module, std::string_view name) {
  // A string_view need not end with a null character, so the name is copied into a string that
  // does.
  platform::FARPROC address = platform::GetProcAddress(module, std::string(name).c_str());
  if (!address) error::throw_last_error(platform::GetLastError(), kVersionHeader, 1084);
  return address;
}

}  // namespace winapi

namespace winapi {

// For build 19045 of 10.0 without a service pack this gives "10.0.19045 N/A Build 19045".
std::wstring os_version_string(const SystemVersionInfo& info) {
  const auto& v = info.VersionInfo;
  const std::wstring build = std::to_wstring(v.dwBuildNumber & 0xFFFF);
  const std::wstring service_pack = v.szCSDVersion[0] != 0 ? std::wstring(v.szCSDVersion) : L"N/A";
  return std::to_wstring(v.dwMajorVersion) + L"." + std::to_wstring(v.dwMinorVersion) + L"." +
         build + L" " + service_pack + L" Build " + build;
}

namespace os_version {

namespace {

// The suite values are bits of wSuiteMask and several may be set at once, so the order of the
// tests below decides the edition. The architecture values further down are plain numbers,
// compared for equality.
constexpr WORD kSuiteEnterprise = 0x2;
constexpr WORD kSuiteEmbedded = 0x40;
constexpr WORD kSuiteDatacenter = 0x80;
constexpr WORD kSuitePersonal = 0x200;
constexpr WORD kSuiteProfessional = 0x100;
constexpr WORD kSuiteWeb = 0x400;
constexpr WORD kSuiteStorageServer = 0x2000;
constexpr WORD kSuiteComputeServer = 0x4000;
constexpr WORD kArchitectureIa64 = 6;
constexpr WORD kArchitectureAmd64 = 9;
constexpr BYTE kDomainController = 2;

// The edition of the client releases 8 to 11, with its leading space.
std::wstring Edition(WORD suite) {
  if (suite & kSuiteEnterprise) return L" Enterprise";
  if (suite & kSuiteEmbedded) return L" Embedded";
  if (suite & kSuitePersonal) return L" Home";
  if (suite & kSuiteProfessional) return L" Pro";
  return L"";
}

// What every server name ends with: the domain-controller mark, then the
// architecture when it has a text.
std::wstring ServerTail(const SystemVersionInfo& info, bool x64_text) {
  // Each part brings its own leading space, so an absent one leaves no gap.
  std::wstring tail;
  if (info.VersionInfo.wProductType == kDomainController) tail += L" Domain Controller";
  const WORD architecture = info.SystemInfo.wProcessorArchitecture;
  if (architecture == kArchitectureIa64) tail += L" for Itanium-Based Systems";
  // Only Server 2003 asks for this text. The 2008 and 2012 names get their x64 mark from ServerR,
  // ahead of the edition.
  if (x64_text && architecture == kArchitectureAmd64) tail += L" x64";
  return tail;
}

std::wstring Server2003(const SystemVersionInfo& info) {
  const WORD suite = info.VersionInfo.wSuiteMask;
  std::wstring name = L"Microsoft Windows Server 2003 ";
  // 2003 and 2003 R2 share version 5.2, so the release is asked of the running system and does not
  // come from `info`.
  if (platform::GetSystemMetrics(platform::SM_SERVERR2) != 0) name += L"R2 ";
  if (suite & kSuiteDatacenter) {
    name += L"Datacenter Edition";
  } else if (suite & kSuiteEnterprise) {
    name += L"Enterprise Edition";
  } else if (suite & kSuiteWeb) {
    name += L"Web Edition";
  } else if (suite & kSuiteComputeServer) {
    name += L"Compute Cluster Edition";
  } else if (suite & kSuiteStorageServer) {
    name += L"Storage Server Edition";
  } else {
    name += L"Standard Edition";
  }
  // An R2 Enterprise system on AMD64 becomes "Microsoft Windows Server 2003 R2 Enterprise Edition
  // x64".
  return name + ServerTail(info, true);
}

// The servers from 2008 on: the release's row of the first suite bit that
// fits. `r` follows the release in each row (2008 and 2012 only); `storage`
// is the storage server's own release text.
std::wstring ServerFrom2008(const SystemVersionInfo& info, const std::wstring& year,
                            const std::wstring& r, const std::wstring& storage) {
  const WORD suite = info.VersionInfo.wSuiteMask;
  std::wstring name = L"Microsoft Windows";
  if (suite & kSuiteDatacenter) {
    // `year` comes without a leading space, while `r` and `storage` carry their own.
    name += L" Server " + year + r + L" Datacenter";
  } else if (suite & kSuiteEnterprise) {
    name += L" Server " + year + r + L" Enterprise";
  } else if (suite & kSuiteWeb) {
    name += L" Web Server " + year + r;
  } else if (suite & kSuiteComputeServer) {
    name += L" HPC Server " + year + r;
  } else if (suite & kSuiteStorageServer) {
    name += L" Storage Server" + storage + r;
  } else {
    name += L" Server " + year + r + L" Standard";
  }
  return name + ServerTail(info, false);
}

// 2008 and 2012: R2 on their second minor version, else x64 on that
// architecture.
std::wstring ServerR(const SystemVersionInfo& info, DWORD r2_minor) {
  // R2 is tested first and hides the architecture: for 2008 on AMD64, 6.1 gives " R2" and 6.0
  // gives " x64".
  if (info.VersionInfo.dwMinorVersion == r2_minor) return L" R2";
  if (info.SystemInfo.wProcessorArchitecture == kArchitectureAmd64) return L" x64";
  return L"";
}

std::wstring WindowsXp(const SystemVersionInfo& info) {
  std::wstring name = L"Microsoft Windows XP ";
  // The architecture decides before the suite bits, so the Home test applies only to other
  // processors.
  if (info.SystemInfo.wProcessorArchitecture == kArchitectureAmd64) return name + L"Professional x64 Edition";
  if (info.VersionInfo.wSuiteMask & kSuitePersonal) return name + L"Home Edition";
  return name + L"Professional";
}

std::wstring WindowsNt(const SystemVersionInfo& info) {
  const auto& v = info.VersionInfo;
  // Also the name for releases no other rule knows: a workstation reporting 11.0 would become
  // "Microsoft Windows NT 11.0 Workstation".
  std::wstring name = L"Microsoft Windows NT " + std::to_wstring(v.dwMajorVersion) + L"." +
                      std::to_wstring(v.dwMinorVersion) + L" ";
  if (v.wProductType == kWorkstation) return name + L"Workstation";
  if (v.wSuiteMask & kSuiteEnterprise) return name + L"Server, Enterprise Edition";
  return name + L"Server";
}

std::wstring Windows2000(const SystemVersionInfo& info) {
  const WORD suite = info.VersionInfo.wSuiteMask;
  std::wstring name = L"Microsoft Windows 2000 ";
  if (suite & kSuitePersonal) return name + L"Professional";
  if (suite & kSuiteDatacenter) return name + L"Datacenter Server";
  if (suite & kSuiteEnterprise) return name + L"Advanced Server";
  return name + L"Server";
}

}  // namespace

std::wstring to_string(const SystemVersionInfo& info) {
  const auto& v = info.VersionInfo;
  if (v.dwPlatformId != platform::VER_PLATFORM_WIN32_NT) return L"Microsoft Windows 9x";
  const bool workstation = v.wProductType == kWorkstation;
  const DWORD major = v.dwMajorVersion;
  const DWORD minor = v.dwMinorVersion;
  const DWORD build = v.dwBuildNumber & 0xFFFF;
  const auto is = [&](DWORD a, DWORD b) { return major == a && minor == b; };
  const std::wstring edition = Edition(v.wSuiteMask);

  if (workstation && is(6, 2)) return L"Microsoft Windows 8" + edition;
  if (workstation && is(6, 3)) return L"Microsoft Windows 8.1" + edition;
  // Windows 11 still reports 10.0, so the build tells it apart, and this test must come before the
  // plain 10.0 one.
  if (workstation && is(10, 0) && build >= 22000) return L"Microsoft Windows 11" + edition;
  if (workstation && is(10, 0)) return L"Microsoft Windows 10" + edition;
  if (!workstation && (is(6, 2) || is(6, 3)))
    return ServerFrom2008(info, L"2012", ServerR(info, 3), L" 2012");
  // The build limits run from high to low: 20348 stops here, 17763 falls to 2019, and 14393 passes
  // both and ends as 2016.
  if (!workstation && is(10, 0) && build >= 20348) return ServerFrom2008(info, L"2022", L"", L" 2022");
  if (!workstation && is(10, 0) && build >= 17763) return ServerFrom2008(info, L"2019", L"", L" 2019");
  if (!workstation && is(10, 0)) return ServerFrom2008(info, L"2016", L"", L" 2016");
  if (workstation && is(6, 1)) return L"Microsoft Windows 7";
  // Servers with 6.2 and 6.3 were taken above, so the whole major version can be matched here.
  if (!workstation && major == 6) return ServerFrom2008(info, L"2008", ServerR(info, 1), L"");
  if (workstation && is(6, 0)) return L"Microsoft Windows Vista";
  if (!workstation && major == 5 && minor >= 2) return Server2003(info);
  if (workstation && major == 5 && minor != 0) return WindowsXp(info);
  // After this line only 5.0 is left, which is Windows 2000.
  if (major != 5 || minor != 0) return WindowsNt(info);
  return Windows2000(info);
}

std::wstring to_full_string(const SystemVersionInfo& info) {
  const auto& v = info.VersionInfo;
  if (v.dwPlatformId != platform::VER_PLATFORM_WIN32_NT) return L"Microsoft Windows 9x";
  // Without a service pack two spaces remain before the bracket, as in "Microsoft Windows 10 Pro
  // (Build 19045)".
  return to_string(info) + L" " + std::wstring(v.szCSDVersion) + L" (Build " +
         std::to_wstring(v.dwBuildNumber & 0xFFFF) + L")";
}

}  // namespace os_version
}  // namespace winapi
