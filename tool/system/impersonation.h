// The calling thread's impersonation token: taking it off for a while and
// putting it back, and the thread's user name.
#pragma once

#include <string>

#include "platform/security/token.h"

namespace winapi {

// The calling thread's token (query and impersonate access), or an invalid
// token when the thread is not impersonating. Any other failure throws
// error::win32exception "unable to open the access token associated with a
// calling thread".
platform::security::Token open_current_token();

// Puts the saved thread token back on destruction (none: the thread stays the
// process). Holds the token until then. Made empty, it saves the thread's
// token on the first impersonate; made from a token, that token is the saved one.
// Used and destroyed on one thread.
class impersonation_guard {
 public:
  impersonation_guard() = default;
  explicit impersonation_guard(platform::security::Token saved)
      : saved_(std::move(saved)), has_saved_(true) {}
  ~impersonation_guard();
  impersonation_guard(const impersonation_guard&) = delete;
  impersonation_guard& operator=(const impersonation_guard&) = delete;

  // Puts the token on the calling thread. The first call (of a guard made
  // empty) saves the thread's token of that moment, which the destructor puts
  // back however often the guard impersonates. A failure throws
  // error::win32exception "cannot assign an impersonation token to the current thread".
  void impersonate(const platform::security::Token& token);
  // Ends the calling thread's impersonation; a failure throws
  // error::win32exception "cannot cause the current thread to stop using an
  // impersonation token".
  static void revert();

 private:
  platform::security::Token saved_;
  bool has_saved_ = false;
};

// GetUserNameW of the calling thread; throws error::win32exception on failure.
std::wstring get_user_name();

}  // namespace winapi

namespace platform::rpc {
class ServerCall;
}

namespace VELTA::BL {
// RpcRevertToSelfEx on the binding; a failure throws VELTA::ProductError 5
// "cannot revert RPC client impersonation".
void RevertClientImpersonation(platform::rpc::ServerCall* binding);
}  // namespace VELTA::BL
