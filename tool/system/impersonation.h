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
// process). Holds the token until then.
class impersonation_guard {
 public:
  explicit impersonation_guard(platform::security::Token saved) : saved_(std::move(saved)) {}
  ~impersonation_guard();
  impersonation_guard(const impersonation_guard&) = delete;
  impersonation_guard& operator=(const impersonation_guard&) = delete;

 private:
  platform::security::Token saved_;
};

// GetUserNameW of the calling thread; throws error::win32exception on failure.
std::wstring get_user_name();

}  // namespace winapi
