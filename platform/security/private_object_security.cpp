#include "platform/security/private_object_security.h"

#include <cstring>

#include "platform/base/error.h"
#include "platform/security/file_security.h"
#include "platform/security/returned_blocks.h"

namespace platform::security {

namespace {

// Descriptors may be destroyed while statics go (an agent made once per process).
ReturnedBlocks& PrivateBlocks() {
  static auto* blocks = new ReturnedBlocks;
  return *blocks;
}

BOOL Fail(DWORD code) {
  SetLastError(code);
  return 0;
}

DWORD Read(const void* block, SecurityDescriptor* descriptor) {
  const DWORD size = SelfRelativeLength(block);
  if (size == 0) return ERROR_INVALID_SECURITY_DESCR;
  return FromSelfRelative(static_cast<const BYTE*>(block), size, descriptor);
}

}  // namespace

BOOL CreatePrivateObjectSecurity(const void* /*parent*/, const void* creator, void** descriptor,
                                 BOOL /*is_container*/, const Token& token,
                                 const GenericMapping* mapping) {
  if (descriptor == nullptr || mapping == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  SecurityDescriptor made;
  if (creator != nullptr) {
    if (DWORD rc = Read(creator, &made); rc != ERROR_SUCCESS) return Fail(rc);
  }
  if (!made.owner || !made.group || !made.dacl) {
    if (!token) return Fail(ERROR_NO_TOKEN);
    if (!made.owner) {
      Sid user;
      if (DWORD rc = GetTokenUser(token, &user); rc != ERROR_SUCCESS) return Fail(rc);
      made.owner = std::move(user);
    }
    if (!made.group) {
      Sid group;
      if (DWORD rc = GetTokenPrimaryGroup(token, &group); rc != ERROR_SUCCESS) return Fail(rc);
      made.group = std::move(group);
    }
    if (!made.dacl) {
      std::vector<std::pair<Sid, DWORD>> allowed;
      if (DWORD rc = GetTokenDefaultDacl(token, &allowed); rc != ERROR_SUCCESS) return Fail(rc);
      made.dacl.emplace();
      for (auto& [sid, mask] : allowed)
        made.dacl->push_back({ACCESS_ALLOWED_ACE_TYPE, 0, mask, std::move(sid)});
    }
  }
  std::vector<Ace> kept;
  for (Ace& ace : *made.dacl) {
    if (ace.flags & INHERIT_ONLY_ACE) continue;
    ace.mask = MapGenericMask(ace.mask, *mapping);
    kept.push_back(std::move(ace));
  }
  made.dacl = std::move(kept);
  const std::vector<BYTE> bytes = ToSelfRelative(made);
  void* block = PrivateBlocks().Allocate(bytes.size());
  if (block == nullptr) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  std::memcpy(block, bytes.data(), bytes.size());
  *descriptor = block;
  return 1;
}

BOOL DestroyPrivateObjectSecurity(void** descriptor) {
  if (descriptor == nullptr || !PrivateBlocks().Free(*descriptor))
    return Fail(ERROR_INVALID_PARAMETER);
  *descriptor = nullptr;
  return 1;
}

BOOL AccessCheck(const void* descriptor, const Token& token, DWORD desired,
                 const GenericMapping* mapping, void* privileges, DWORD* privileges_length,
                 DWORD* granted, BOOL* status) {
  if (granted == nullptr || status == nullptr || mapping == nullptr || privileges_length == nullptr)
    return Fail(ERROR_INVALID_PARAMETER);
  if (!token) return Fail(ERROR_INVALID_HANDLE);
  if (token.type() != TokenImpersonation) return Fail(ERROR_NO_IMPERSONATION_TOKEN);
  if (!(token.access() & TOKEN_QUERY)) return Fail(ERROR_ACCESS_DENIED);
  if (desired & (GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL))
    return Fail(ERROR_GENERIC_NOT_MAPPED);
  // The buffer is checked before the descriptor is read: callers ask for its
  // size with a first call that must stay cheap.
  if (privileges == nullptr || *privileges_length < kPrivilegeSetSize) {
    *privileges_length = kPrivilegeSetSize;
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  SecurityDescriptor parsed;
  if (DWORD rc = Read(descriptor, &parsed); rc != ERROR_SUCCESS) return Fail(rc);
  // No privilege is used to grant access here: an empty set.
  std::memset(privileges, 0, kPrivilegeSetSize);
  DWORD result = 0;
  const DWORD rc = AccessCheck(parsed, token, desired, *mapping, &result);
  *status = rc == ERROR_SUCCESS ? 1 : 0;
  *granted = rc == ERROR_SUCCESS ? result : 0;
  if (rc != ERROR_SUCCESS) SetLastError(rc);
  return 1;
}

}  // namespace platform::security
