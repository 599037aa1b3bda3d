// Which Windows the process runs on and what the computer is called.
#pragma once

#include <string>
#include <string_view>

#include "platform/module/module.h"
#include "platform/base/system_info.h"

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

}  // namespace winapi
