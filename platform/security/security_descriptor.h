// Security descriptors: owner, group and a discretionary ACL of allow and deny
// entries, their self-relative binary form (what Windows stores in the
// registry and hands to GetSecurityInfo callers), and the access check of a
// token against them.
#pragma once

#include <optional>
#include <vector>

#include "platform/base/win_types.h"
#include "platform/security/sid.h"
#include "platform/security/token.h"

namespace platform::security {

inline constexpr DWORD DELETE = 0x00010000;
inline constexpr DWORD READ_CONTROL = 0x00020000;
inline constexpr DWORD WRITE_DAC = 0x00040000;
inline constexpr DWORD WRITE_OWNER = 0x00080000;
inline constexpr DWORD GENERIC_ALL = 0x10000000;
inline constexpr DWORD GENERIC_EXECUTE = 0x20000000;
inline constexpr DWORD GENERIC_WRITE = 0x40000000;
inline constexpr DWORD GENERIC_READ = 0x80000000;
inline constexpr DWORD MAXIMUM_ALLOWED = 0x02000000;

inline constexpr DWORD OWNER_SECURITY_INFORMATION = 0x1;
inline constexpr DWORD GROUP_SECURITY_INFORMATION = 0x2;
inline constexpr DWORD DACL_SECURITY_INFORMATION = 0x4;
inline constexpr DWORD SACL_SECURITY_INFORMATION = 0x8;

inline constexpr BYTE ACCESS_ALLOWED_ACE_TYPE = 0;
inline constexpr BYTE ACCESS_DENIED_ACE_TYPE = 1;
inline constexpr BYTE SYSTEM_MANDATORY_LABEL_ACE_TYPE = 0x11;
inline constexpr BYTE INHERIT_ONLY_ACE = 0x08;

inline constexpr WORD SE_DACL_PRESENT = 0x0004;
inline constexpr WORD SE_SELF_RELATIVE = 0x8000;

struct GenericMapping {
  DWORD read = 0;
  DWORD write = 0;
  DWORD execute = 0;
  DWORD all = 0;
};

struct Ace {
  BYTE type = ACCESS_ALLOWED_ACE_TYPE;
  BYTE flags = 0;
  DWORD mask = 0;
  Sid sid;
  bool operator==(const Ace&) const = default;
};

struct SecurityDescriptor {
  std::optional<Sid> owner;
  std::optional<Sid> group;
  // nullopt: no DACL, which grants everything; an empty list grants nothing.
  std::optional<std::vector<Ace>> dacl;
  bool operator==(const SecurityDescriptor&) const = default;
};

// The self-relative layout: revision 1, control with SE_SELF_RELATIVE, offsets
// of owner, group, SACL (always 0) and DACL, then the parts.
std::vector<BYTE> ToSelfRelative(const SecurityDescriptor& descriptor);
// ERROR_INVALID_SECURITY_DESCR for truncated or inconsistent bytes; only
// allow and deny entries are understood (ERROR_INVALID_ACL for others).
DWORD FromSelfRelative(const BYTE* data, std::size_t size, SecurityDescriptor* descriptor);

// GetSecurityDescriptorLength: the end of the last part of a self-relative
// descriptor (0 for null or one that is not self-relative).
DWORD SelfRelativeLength(const void* descriptor);

// Generic rights of the desired access through the mapping.
DWORD MapGenericMask(DWORD access, const GenericMapping& mapping);

// AccessCheck: walks the DACL in order against the token's user and enabled
// groups; denied entries win when they come first, as on Windows. The owner
// always gets READ_CONTROL and WRITE_DAC. MAXIMUM_ALLOWED gives all that is
// granted. ERROR_ACCESS_DENIED when any desired right is missing.
DWORD AccessCheck(const SecurityDescriptor& descriptor, const Token& token, DWORD desired,
                  const GenericMapping& mapping, DWORD* granted);

}  // namespace platform::security
