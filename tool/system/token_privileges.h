// Privileges of the process token enabled for a scope.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "platform/security/token.h"

namespace winapi {

// Enables the named privileges ("SeLoadDriverPrivilege", ...) in the process
// token and puts back the previous state on destruction. Never throws.
// state(): -1 when the token could not be opened, 0 when every privilege was
// enabled, 1 when a name was unknown or the token lacks one, else the Win32
// code of the failed change.
class token_privileges {
 public:
  token_privileges(std::initializer_list<const wchar_t*> names);
  ~token_privileges();
  token_privileges(const token_privileges&) = delete;
  token_privileges& operator=(const token_privileges&) = delete;

  long state() const { return state_; }

 private:
  platform::security::Token token_;
  std::vector<platform::security::LuidAndAttributes> previous_;
  long state_ = -1;
};

}  // namespace winapi
