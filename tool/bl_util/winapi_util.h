// Thin wrappers of Windows calls that the service's business logic uses:
// the caller's user name, a function looked up in a module, new GUID texts.
#pragma once

#include <string>

#include "platform/base/guid.h"
#include "platform/base/win_types.h"
#include "platform/module/module.h"
#include "platform/security/account.h"
#include "tool/system/system_version.h"

namespace winapi {

// Success, or the Windows error code of a call that failed.
struct win32_result {
  DWORD error = ERROR_SUCCESS;

  bool succeeded() const { return error == ERROR_SUCCESS; }
  explicit operator bool() const { return succeeded(); }
};

// GetUserNameExW: the calling process's user in the given form (the text
// without its terminator). On failure the name is left empty and the result
// holds the error (ERROR_NONE_MAPPED for a form the host cannot give).
win32_result get_user_name_ex(platform::security::ExtendedNameFormat format, std::wstring& name);

// winapi::get_proc_address (tool/system/system_version.h) cast to the
// function's type; a missing module or export raises error::win32exception.
template <class F>
F get_proc_address_as(platform::HMODULE module, const char* name) {
  return reinterpret_cast<F>(get_proc_address(module, name));
}

// "{" + the 36 lower-case characters of UuidToStringW + "}".
std::wstring uuid_to_string(const GUID& uuid);
// A new random GUID in the form of uuid_to_string.
std::wstring new_uuid_string();

}  // namespace winapi
