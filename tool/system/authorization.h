// The product's access rights as a private security descriptor: the generic
// mapping of the product rights, the token a check runs with, and the
// descriptor with its all-bits and any-bit checks.
#pragma once

#include <string>

#include "platform/security/security_descriptor.h"
#include "platform/security/token.h"

namespace winapi::authorization {

// GENERIC_READ 0x20288, GENERIC_WRITE 0x207FE, GENERIC_EXECUTE 0x20000, GENERIC_ALL 0xF07FE.
inline constexpr platform::security::GenericMapping product_generic_mapping{0x20288, 0x207FE,
                                                                            0x20000, 0xF07FE};

// The calling thread's token, opened as self with TOKEN_ADJUST_PRIVILEGES,
// TOKEN_QUERY, TOKEN_IMPERSONATE and TOKEN_DUPLICATE; without one, the process
// token with the same access; winapi::last_error when both fail.
platform::security::Token open_effective_token();

// A token handle and a private object descriptor made with the product mapping.
class private_security {
 public:
  // From the effective token: its user, primary group and default DACL.
  private_security();
  explicit private_security(const platform::security::Token& token);
  ~private_security();
  private_security(const private_security&) = delete;
  // A private copy of the other's descriptor and a duplicate of its token.
  private_security& operator=(const private_security& other);

  // Replaces the descriptor by one made from the SDDL text (revision 1) with
  // the held token; a failure (winapi::last_error) leaves the held one.
  void set_sddl(const std::string& sddl);

  // Whether the effective token is granted every bit of mask (generic bits
  // mapped), or at least one (MAXIMUM_ALLOWED: any right at all). The token is
  // opened for each check; a failure of the check throws winapi::last_error
  // (ERROR_NO_IMPERSONATION_TOKEN on a thread that does not impersonate).
  bool check_all(DWORD mask) const;
  bool check_any(DWORD mask) const;
  // The same for a given impersonation token.
  bool check_all(DWORD mask, const platform::security::Token& token) const;
  bool check_any(DWORD mask, const platform::security::Token& token) const;

  const void* descriptor() const { return descriptor_; }

 private:
  // AccessCheck with a privilege buffer grown to what it asks for.
  bool access_check(const platform::security::Token& token, DWORD desired, DWORD* granted) const;

  platform::security::Token token_;
  void* descriptor_ = nullptr;
};

}  // namespace winapi::authorization
