// Private object security: descriptors an application keeps for objects of
// its own (CreatePrivateObjectSecurity), and the access check of a client's
// impersonation token against them (AccessCheck, AreAnyAccessesGranted).
// Descriptors are self-relative blocks.
#pragma once

#include "platform/base/win_types.h"
#include "platform/security/security_descriptor.h"
#include "platform/security/token.h"

namespace platform::security {

inline constexpr DWORD ERROR_NO_IMPERSONATION_TOKEN = 1309;
inline constexpr DWORD ERROR_GENERIC_NOT_MAPPED = 1360;
// sizeof(PRIVILEGE_SET) with its one LUID_AND_ATTRIBUTES: what AccessCheck
// asks for when no privilege buffer is given.
inline constexpr DWORD kPrivilegeSetSize = 20;

// A new descriptor from the creator descriptor's owner, group and DACL; a
// part the creator lacks (or no creator) comes from the token: its user, its
// primary group, its default DACL. Generic rights of the entries are mapped.
// The parent descriptor and the container flag take part in inheritance,
// which these objects do not use: only entries without the inherit-only flag
// are kept. FALSE with the last error (ERROR_NO_TOKEN without a token when
// one is needed, ERROR_INVALID_SECURITY_DESCR for a damaged creator).
BOOL CreatePrivateObjectSecurity(const void* parent, const void* creator, void** descriptor,
                                 BOOL is_container, const Token& token,
                                 const GenericMapping* mapping);
// Frees a descriptor of CreatePrivateObjectSecurity (FALSE, ERROR_INVALID_PARAMETER,
// for one it did not make).
BOOL DestroyPrivateObjectSecurity(void** descriptor);

// AccessCheck: *status tells whether every right of `desired` (generic rights
// mapped; MAXIMUM_ALLOWED for all that is granted) is granted, *granted what
// is. The token must be an impersonation token (ERROR_NO_IMPERSONATION_TOKEN
// for a primary one) opened with TOKEN_QUERY; `desired` must carry no generic
// rights (ERROR_GENERIC_NOT_MAPPED). A privilege buffer shorter than
// kPrivilegeSetSize fails with ERROR_INSUFFICIENT_BUFFER and its needed length.
BOOL AccessCheck(const void* descriptor, const Token& token, DWORD desired,
                 const GenericMapping* mapping, void* privileges, DWORD* privileges_length,
                 DWORD* granted, BOOL* status);

inline BOOL AreAnyAccessesGranted(DWORD granted, DWORD desired) {
  return (granted & desired) != 0;
}

}  // namespace platform::security
