#include "tool/system/wow64.h"

#include <algorithm>

#include "platform/base/environment.h"
#include "platform/base/error.h"
#include "platform/module/kernel32.h"
#include "tool/system/codepage.h"
#include "tool/system/error.h"

namespace winapi {

namespace {

using IsWow64ProcessFn = BOOL (*)(void*, BOOL*);

IsWow64ProcessFn ResolveIsWow64Process() {
  platform::HMODULE kernel32 = platform::GetModuleHandle(L"kernel32");
  return kernel32 ? platform::GetProcAddressAs<IsWow64ProcessFn>(kernel32, "IsWow64Process")
                  : nullptr;
}

}  // namespace

DWORD expand_environment_strings(const wchar_t* source, wchar_t* destination, DWORD size) {
  if (source == nullptr) {
    platform::SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const std::wstring expanded = platform::ExpandEnvironmentStrings(source);
  const auto needed = static_cast<DWORD>(expanded.size() + 1);
  if (destination != nullptr && size >= needed) {
    std::copy(expanded.begin(), expanded.end(), destination);
    destination[expanded.size()] = L'\0';
  }
  return needed;
}

bool is_wow64_process() {
  IsWow64ProcessFn function = ResolveIsWow64Process();
  if (function == nullptr) return false;
  BOOL wow64 = 0;
  return function(platform::GetCurrentProcess(), &wow64) && wow64;
}

bool is_wow64() {
  IsWow64ProcessFn function = ResolveIsWow64Process();
  if (function == nullptr) return false;
  BOOL wow64 = 0;
  if (!function(platform::GetCurrentProcess(), &wow64)) {
    error::throw_last_error(platform::GetLastError(), kWinapiSource, 1570);
  }
  return wow64 != 0;
}

std::wstring system_directory_for(std::wstring_view path) {
  std::wstring out = is_wow64_process() ? L"%SystemRoot%\\SysWOW64\\" : L"%SystemRoot%\\System32\\";
  out += path;
  return out;
}

wow64_fs_redirection_guard::wow64_fs_redirection_guard() {
  platform::HMODULE kernel32 = platform::GetModuleHandle(L"kernel32");
  if (kernel32 != nullptr) {
    disable_ = platform::GetProcAddressAs<DisableFn>(kernel32, "Wow64DisableWow64FsRedirection");
    revert_ = platform::GetProcAddressAs<RevertFn>(kernel32, "Wow64RevertWow64FsRedirection");
    enable_ = platform::GetProcAddressAs<EnableFn>(kernel32, "Wow64EnableWow64FsRedirection");
  }
  if (is_wow64() && disable_ != nullptr) {
    if (!disable_(&old_value_))
      error::throw_last_error(platform::GetLastError(), kWinapiSource, 1596);
    disabled_ = true;
  }
}

wow64_fs_redirection_guard::~wow64_fs_redirection_guard() {
  if (!disabled_ || revert_ == nullptr) return;
  // A destructor cannot report the failure; redirection then stays off for
  // this thread.
  revert_(old_value_);
}

std::wstring guid_to_wstring(const GUID& guid) {
  try {
    return platform::FormatGuid(guid, platform::GuidFormat::kPlainLower);
  } catch (...) {
    return std::wstring();
  }
}

}  // namespace winapi
