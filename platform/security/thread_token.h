// Thread tokens: impersonation of another account by one thread. The thread's
// token replaces the process token for what the thread does; on this host that
// means the thread's file opens (platform/fs) run as the token's account, with
// the fsuid and fsgid of the thread switched while an open runs as root.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/win_types.h"
#include "platform/security/token.h"

namespace platform::security {

// OpenThreadToken of the calling thread: ERROR_NO_TOKEN when the thread is not
// impersonating. `open_as_self` is accepted for the Windows form; the check of
// the caller's access runs as the process either way here.
DWORD OpenThreadToken(DWORD access, bool open_as_self, Token* token);

// SetThreadToken for the calling thread: null (or an invalid token) ends the
// impersonation; otherwise the handle needs TOKEN_IMPERSONATE.
DWORD SetThreadToken(const Token* token);

// ImpersonateLoggedOnUser: the handle needs TOKEN_QUERY and TOKEN_DUPLICATE or
// TOKEN_IMPERSONATE.
DWORD ImpersonateLoggedOnUser(const Token& token);

// RevertToSelf: the thread acts as the process again.
DWORD RevertToSelf();

// Whether the calling thread impersonates.
bool IsImpersonating();

// The token the caller acts with: the thread's while it impersonates, else
// the process's.
DWORD OpenCallerToken(DWORD access, Token* token);

// Whether the caller's token holds the privilege (by name) enabled.
bool CallerHasPrivilegeEnabled(std::wstring_view privilege);

// GetUserNameW: the account name of the calling thread (its token when it
// impersonates, else the process's): "SYSTEM" for LocalSystem.
DWORD GetUserName(std::wstring* name);

}  // namespace platform::security
