#include "tool/system/impersonation.h"

#include "platform/rpc/runtime.h"
#include "platform/security/thread_token.h"
#include "tool/system/error.h"
#include "tool/system/velta_error.h"

namespace winapi {

namespace {
constexpr const char* kSource = "tool\\system\\impersonate";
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
  if (has_saved_) platform::security::SetThreadToken(saved_ ? &saved_ : nullptr);
}

void impersonation_guard::impersonate(const platform::security::Token& token) {
  if (!has_saved_) {
    saved_ = open_current_token();
    has_saved_ = true;
  }
  if (const DWORD code = platform::security::SetThreadToken(&token); code != ERROR_SUCCESS)
    throw error::win32exception(code, kSource, __LINE__,
                                "cannot assign an impersonation token to the current thread");
}

void impersonation_guard::revert() {
  if (const DWORD code = platform::security::SetThreadToken(nullptr); code != ERROR_SUCCESS)
    throw error::win32exception(
        code, kSource, 127, "cannot cause the current thread to stop using an impersonation token");
}

std::wstring get_user_name() {
  // GetUserNameW into a buffer of UNLEN + 1 characters: a longer name does
  // not fit (122) and is no name the thread can be given.
  constexpr std::size_t kBufferCharacters = 257;
  constexpr int kLine = 465;
  std::wstring name;
  DWORD code = platform::security::GetUserName(&name);
  if (code == ERROR_SUCCESS && name.size() + 1 > kBufferCharacters)
    code = ERROR_INSUFFICIENT_BUFFER;
  if (code != ERROR_SUCCESS) error::throw_last_error(code, kSource, kLine);
  return name;
}

}  // namespace winapi

namespace VELTA::BL {

void RevertClientImpersonation(platform::rpc::ServerCall* binding) {
  if (platform::rpc::RpcRevertToSelfEx(binding) != platform::rpc::RPC_S_OK)
    throw ProductError(ProductError::kControlInterfaceArea, 5,
                       "cannot revert RPC client impersonation", __FILE__, __LINE__);
}

}  // namespace VELTA::BL
