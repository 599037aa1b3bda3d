// WOW64 detection, file-system redirection guard, system-directory prefix,
// environment expansion and the small guards of the tool library.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/guid.h"
#include "platform/base/win_types.h"
#include "platform/module/module.h"

namespace winapi {

// The source reported by the WOW64 functions' exceptions.
inline constexpr const char* kWinapiSource = "tool/system/winapi";

// Like ExpandEnvironmentStringsW: the size needed with the terminator; the text
// is written only when `size` is large enough.
DWORD expand_environment_strings(const wchar_t* source, wchar_t* destination, DWORD size);

// False when IsWow64Process is missing or fails.
bool is_wow64_process();
// Throws error::win32exception (line 1570) when IsWow64Process fails.
bool is_wow64();
// "%SystemRoot%\SysWOW64\" or "%SystemRoot%\System32\" followed by `path` (not expanded).
std::wstring system_directory_for(std::wstring_view path);

// Switches file-system redirection off for its lifetime in a 32-bit process on
// 64-bit Windows; does nothing (and calls nothing on destruction) otherwise.
class wow64_fs_redirection_guard {
 public:
  wow64_fs_redirection_guard();
  ~wow64_fs_redirection_guard();
  wow64_fs_redirection_guard(const wow64_fs_redirection_guard&) = delete;
  wow64_fs_redirection_guard& operator=(const wow64_fs_redirection_guard&) = delete;

  bool disabled() const { return disabled_; }

 private:
  using DisableFn = BOOL (*)(void**);
  using RevertFn = BOOL (*)(void*);
  using EnableFn = BOOLEAN (*)(BOOLEAN);
  DisableFn disable_ = nullptr;
  RevertFn revert_ = nullptr;
  EnableFn enable_ = nullptr;
  void* old_value_ = nullptr;
  bool disabled_ = false;
};

// UuidToStringW form (lowercase, no braces); empty on failure.
std::wstring guid_to_wstring(const GUID& guid);

// Owns an RPC wide string and frees it.
class rpc_wstring_guard {
 public:
  rpc_wstring_guard() = default;
  explicit rpc_wstring_guard(std::wstring* text) : text_(text) {}
  ~rpc_wstring_guard() { reset(); }
  rpc_wstring_guard(const rpc_wstring_guard&) = delete;
  rpc_wstring_guard& operator=(const rpc_wstring_guard&) = delete;
  void reset() {
    if (text_) text_->clear();
    text_ = nullptr;
  }

 private:
  std::wstring* text_ = nullptr;
};

// Calls FreeLibrary on a held module when set.
class module_guard {
 public:
  explicit module_guard(platform::HMODULE module = nullptr) : module_(module) {}
  ~module_guard() {
    if (module_) platform::FreeLibrary(module_);
  }
  module_guard(const module_guard&) = delete;
  module_guard& operator=(const module_guard&) = delete;
  platform::HMODULE get() const { return module_; }

 private:
  platform::HMODULE module_;
};

}  // namespace winapi
