// LogonUserW for the network clear-text logon with the default provider: the
// host's login users log on with the passwords of the credential table
// <root>/security/logon-credentials (owner-only; salted, iterated hashes),
// which test control and `hostctl` fill. A logon gives a token of the account.
#pragma once

#include <string_view>

#include "platform/base/win_types.h"
#include "platform/security/token.h"

namespace platform::security {

inline constexpr DWORD LOGON32_LOGON_NETWORK_CLEARTEXT = 8;
inline constexpr DWORD LOGON32_PROVIDER_DEFAULT = 0;

// An empty or "." domain is this machine; a user with "@" and no domain is a
// user principal name, whose part before "@" names the account. False with
// the last error: ERROR_LOGON_FAILURE (1326) for an unknown account or a
// wrong password, ERROR_INVALID_PARAMETER (87) for another logon type or
// provider.
bool LogonUserW(std::wstring_view user, std::wstring_view domain, const wchar_t* password,
                DWORD logon_type, DWORD provider, Token* token);

namespace testing {
// Sets the account's password in the credential table (replacing a former one).
DWORD SetLogonPassword(std::wstring_view user, std::wstring_view password);
}  // namespace testing

}  // namespace platform::security
