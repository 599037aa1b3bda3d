// Logons of an account with its password (LogonUserW), with the TCB privilege
// held around the call where Windows 2000 asks for it.
#pragma once

#include <string>

#include "platform/base/win_types.h"
#include "platform/security/token.h"

namespace winapi {

// Logs the user on in the domain as given; with `tcb_privilege` set, on
// Windows 2000, SeTcbPrivilege is enabled for the call. False with the
// logon's error left as the last error.
bool logon_user_in_domain(platform::security::Token* token, const std::wstring& user,
                          const std::wstring& domain, const wchar_t* password, DWORD logon_type,
                          DWORD logon_provider, bool tcb_privilege);

// Splits the name at a backslash (domain before it) or at an at sign (domain
// after it), "." as the domain otherwise, then logs on as above.
bool logon_user(platform::security::Token* token, const std::wstring& user,
                const wchar_t* password, DWORD logon_type, DWORD logon_provider,
                bool tcb_privilege);

}  // namespace winapi
