// Which Windows the process runs on and what the computer is called.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/system_info.h"
#include "platform/module/module.h"

using platform::COMPUTER_NAME_FORMAT;
using platform::OSVERSIONINFOEXW;
using platform::SYSTEM_INFO;

// The version record, filled once at construction.
class SystemVersionInfo {
 public:
  SystemVersionInfo();

  bool IsWindowsXp() const;
  bool IsWindowsServer2003() const;
  bool IsWindowsVista() const;
  bool IsWindows7() const;
  bool IsWindows8() const;
  bool IsWindowsServer2012() const;
  bool IsWindows81() const;
  bool IsWindowsServer2012R2() const;
  bool IsWindows10() const;
  bool IsWindowsServer2016() const;
  bool IsWindows7OrGreater() const;

  bool Valid = false;
  SYSTEM_INFO SystemInfo;
  OSVERSIONINFOEXW VersionInfo;

 private:
  bool Is(DWORD major, DWORD minor, bool workstation) const;
};

namespace winapi {

bool is_windows_version_or_greater(WORD major, WORD minor, WORD service_pack_major);
std::wstring get_computer_name(COMPUTER_NAME_FORMAT format);
std::wstring get_netbios_computer_name();
platform::FARPROC get_proc_address(platform::HMODULE module, std::string_view name);

// "<major>.<minor>.<build> <service pack or N/A> Build <build>", the build
// number's low 16 bits, as host descriptions show it.
std::wstring os_version_string(const SystemVersionInfo& info);

namespace os_version {
// The Windows name with its edition ("Microsoft Windows 10 Pro", "Microsoft
// Windows Server 2016 Datacenter Domain Controller", ...): the first naming
// rule that fits the version, product type, suite mask and processor
// architecture; the NT or 2000 name for a release without a rule of its own,
// "Microsoft Windows 9x" off the NT platform.
std::wstring to_string(const SystemVersionInfo& info);
// The name, a space, the service-pack text (empty without one) and
// " (Build <low 16 bits of the build>)"; "Microsoft Windows 9x" off the NT
// platform.
std::wstring to_full_string(const SystemVersionInfo& info);
}  // namespace os_version

}  // namespace winapi
