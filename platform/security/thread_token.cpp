#include "platform/security/thread_token.h"

#include <unistd.h>

#include <mutex>

#include "platform/base/error.h"
#include "platform/base/fs_identity.h"
#include "platform/registry/registry.h"
#include "platform/security/account.h"
#include "platform/security/security_descriptor.h"

namespace platform::security {

namespace {

thread_local Token t_token;

// The generic rights of registry keys.
constexpr GenericMapping kKeyMapping{registry::KEY_READ, registry::KEY_WRITE, registry::KEY_EXECUTE,
                                     registry::KEY_ALL_ACCESS};

// A key open by the calling thread: its token while it impersonates, else the
// process's. A process of another account than root is the owner of the host
// root whose registry store it opened (no other account can open the store),
// and stands for the machine's administrator there: its own opens are not
// checked.
LONG CheckCallerKeyAccess(const SecurityDescriptor& descriptor, REGSAM desired) {
  Token token = t_token;
  if (!token) {
    if (::geteuid() != 0) return ERROR_SUCCESS;
    // The process's token is opened once: keys are opened often, and the
    // process's identity does not change while it runs.
    static std::mutex process_token_mutex;
    static Token process_token;
    std::lock_guard lock(process_token_mutex);
    if (!process_token &&
        OpenCurrentProcessToken(TOKEN_QUERY, &process_token) != ERROR_SUCCESS) {
      process_token = Token();
      return ERROR_ACCESS_DENIED;
    }
    token = process_token;
  }
  DWORD granted = 0;
  return static_cast<LONG>(
      AccessCheck(descriptor, Token(token.object(), TOKEN_QUERY), desired, kKeyMapping, &granted));
}

[[maybe_unused]] const bool g_key_check_installed = [] {
  registry::SetKeyAccessCheck(&CheckCallerKeyAccess);
  return true;
}();

void Apply(const Token& token) {
  t_token = token;
  if (!token) {
    SetThreadFsIdentity(std::nullopt);
    return;
  }
  Identity id;
  GetTokenIdentity(Token(token.object(), TOKEN_QUERY), &id);
  SetThreadFsIdentity(FsIdentity{id.uid, id.gid, id.groups});
}

}  // namespace

DWORD OpenThreadToken(DWORD access, bool /*open_as_self*/, Token* token) {
  if (token == nullptr) return ERROR_INVALID_PARAMETER;
  if (!t_token) return ERROR_NO_TOKEN;
  *token = Token(t_token.object(), access, TokenImpersonation);
  return ERROR_SUCCESS;
}

DWORD SetThreadToken(const Token* token) {
  if (token == nullptr || !*token) {
    Apply(Token());
    return ERROR_SUCCESS;
  }
  if (!(token->access() & TOKEN_IMPERSONATE)) return ERROR_ACCESS_DENIED;
  Apply(Token(token->object(), TOKEN_ALL_ACCESS));
  return ERROR_SUCCESS;
}

DWORD ImpersonateLoggedOnUser(const Token& token) {
  if (!token) return ERROR_INVALID_HANDLE;
  if (!(token.access() & TOKEN_QUERY) || !(token.access() & (TOKEN_DUPLICATE | TOKEN_IMPERSONATE)))
    return ERROR_ACCESS_DENIED;
  Apply(Token(token.object(), TOKEN_ALL_ACCESS));
  return ERROR_SUCCESS;
}

DWORD RevertToSelf() {
  Apply(Token());
  return ERROR_SUCCESS;
}

bool IsImpersonating() {
  return t_token.valid();
}

DWORD OpenCallerToken(DWORD access, Token* token) {
  DWORD error = OpenThreadToken(access, true, token);
  if (error == ERROR_NO_TOKEN) error = OpenCurrentProcessToken(access, token);
  return error;
}

bool CallerHasPrivilegeEnabled(std::wstring_view privilege) {
  Token token;
  LUID luid{};
  return OpenCallerToken(TOKEN_QUERY, &token) == ERROR_SUCCESS &&
         LookupPrivilegeValue(privilege, &luid) == ERROR_SUCCESS && PrivilegeEnabled(token, luid);
}

DWORD GetUserName(std::wstring* name) {
  if (name == nullptr) return ERROR_INVALID_PARAMETER;
  Token token = t_token;
  if (!token) {
    const DWORD code = OpenCurrentProcessToken(TOKEN_QUERY, &token);
    if (code != ERROR_SUCCESS) return code;
  }
  Sid user;
  DWORD code = GetTokenUser(Token(token.object(), TOKEN_QUERY), &user);
  if (code != ERROR_SUCCESS) return code;
  std::wstring domain;
  return LookupAccountSid(user, name, &domain);
}

}  // namespace platform::security
