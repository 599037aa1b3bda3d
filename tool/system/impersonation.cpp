#include "tool/system/impersonation.h"

#include "platform/security/thread_token.h"
#include "tool/system/error.h"

namespace winapi {

namespace {
constexpr const char* kSource = "tool/system/impersonation";
}

platform::security::Token open_current_token() {
  using namespace platform::security;
  Token token;
  const DWORD code = OpenThreadToken(TOKEN_QUERY | TOKEN_IMPERSONATE, true, &token);
  if (code == ERROR_NO_TOKEN) return Token();
  if (code != ERROR_SUCCESS)
    throw error::win32exception(code, kSource, __LINE__,
                                "unable to open the access token associated with a calling thread");
  return token;
}

impersonation_guard::~impersonation_guard() {
  // Never throws: a destructor that runs while an exception unwinds.
  platform::security::SetThreadToken(saved_ ? &saved_ : nullptr);
}

std::wstring get_user_name() {
  std::wstring name;
  const DWORD code = platform::security::GetUserName(&name);
  if (code != ERROR_SUCCESS) error::throw_last_error(code, kSource, __LINE__);
  return name;
}

}  // namespace winapi
