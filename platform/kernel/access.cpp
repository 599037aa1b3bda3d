/*
 * Builds SIDs, ACLs and security descriptors in memory the caller supplies, and decides whether a
 * token gets the access it asks for. A caller initializes a SID and fills in its sub-authorities,
 * creates an ACL over a buffer, appends entries and hangs the ACL on a descriptor. SeAccessCheck
 * then turns the subject's token into binary SIDs and walks the entries in the order they were
 * added. Entries hold copies of their SIDs, while a descriptor holds bare pointers, so what it
 * points to has to outlive it.
 */
#include "platform/kernel/access.h"

#include <cstring>
#include <vector>

#include "platform/security/sid.h"

namespace platform::kernel {
namespace {

constexpr NTSTATUS STATUS_ALLOTTED_SPACE_EXCEEDED = static_cast<NTSTATUS>(0xC0000099u);
constexpr NTSTATUS STATUS_INVALID_ACL = static_cast<NTSTATUS>(0xC0000077u);
constexpr NTSTATUS STATUS_INVALID_SID = static_cast<NTSTATUS>(0xC0000078u);
constexpr NTSTATUS STATUS_UNKNOWN_REVISION = static_cast<NTSTATUS>(0xC0000058u);

// A SID is read as raw bytes: revision in byte 0, sub-authority count in byte 1, six authority
// bytes, then four bytes for each sub-authority.
const UCHAR* Bytes(PSID sid) {
  return static_cast<const UCHAR*>(sid);
}

// Finds the end by adding up the AceSize fields, so those and AceCount have to be right. With a
// SID of one sub-authority the entry takes 8 + 12 = 20 bytes, so an ACL of 28 bytes, header
// included, holds exactly one. On failure the ACL is left as it was.
NTSTATUS AddAce(PACL acl, ULONG revision, UCHAR type, ACCESS_MASK mask, PSID sid) {
  if (!acl || revision != ACL_REVISION) return STATUS_INVALID_ACL;
  if (!RtlValidSid(sid)) return STATUS_INVALID_SID;
  // Walk to the end of the entries already there.
  auto* base = reinterpret_cast<UCHAR*>(acl);
  size_t offset = sizeof(ACL);
  for (USHORT i = 0; i < acl->AceCount; ++i) {
    offset += reinterpret_cast<ACE_HEADER*>(base + offset)->AceSize;
  }
  const ULONG sidLength = RtlLengthSid(sid);
  // The SID begins in the SidStart field and runs on past the end of the struct, so the size is
  // built from the field's offset, not from sizeof.
  const size_t aceSize = offsetof(ACCESS_ALLOWED_ACE, SidStart) + sidLength;
  if (offset + aceSize > acl->AclSize) return STATUS_ALLOTTED_SPACE_EXCEEDED;
  auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(base + offset);
  ace->Header.AceType = type;
  ace->Header.AceFlags = 0;
  ace->Header.AceSize = static_cast<USHORT>(aceSize);
  ace->Mask = mask;
  std::memcpy(&ace->SidStart, sid, sidLength);
  ++acl->AceCount;
  return STATUS_SUCCESS;
}

// Generic bits are replaced by the specific rights they stand for, so that requests and entries
// compare bit by bit. With GenericRead 0x1, GENERIC_READ | 0x4 becomes 0x5. A null mapping leaves
// the mask alone.
ACCESS_MASK MapGeneric(ACCESS_MASK mask, const GENERIC_MAPPING* mapping) {
  if (!mapping) return mask;
  if (mask & GENERIC_READ) mask |= mapping->GenericRead;
  if (mask & GENERIC_WRITE) mask |= mapping->GenericWrite;
  if (mask & GENERIC_EXECUTE) mask |= mapping->GenericExecute;
  if (mask & GENERIC_ALL) mask |= mapping->GenericAll;
  return mask & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
}

// The SIDs a token stands for: its user and its enabled groups, in binary form.
std::vector<std::vector<BYTE>> TokenSids(PACCESS_TOKEN token) {
  std::vector<std::vector<BYTE>> sids;
  platform::security::Token t = KsimTokenOf(token);
  platform::security::Sid user;
  if (platform::security::GetTokenUser(t, &user) == ERROR_SUCCESS) {
    sids.push_back(platform::security::SidToBinary(user));
  }
  std::vector<platform::security::SidAndAttributes> groups;
  if (platform::security::GetTokenGroups(t, &groups) == ERROR_SUCCESS) {
    for (const auto& g : groups) {
      // Groups that are not enabled are left out, so neither allow nor deny entries match through
      // them.
      if (g.attributes & platform::security::SE_GROUP_ENABLED) {
        sids.push_back(platform::security::SidToBinary(g.sid));
      }
    }
  }
  return sids;
}

}  // namespace

ULONG RtlLengthRequiredSid(ULONG subAuthorityCount) {
  return 8 + 4 * subAuthorityCount;
}

ULONG RtlLengthSid(PSID sid) {
  return RtlLengthRequiredSid(Bytes(sid)[1]);
}

BOOLEAN RtlValidSid(PSID sid) {
  return sid && Bytes(sid)[0] == 1 && Bytes(sid)[1] <= 15;
}

BOOLEAN RtlEqualSid(PSID a, PSID b) {
  if (!RtlValidSid(a) || !RtlValidSid(b)) return FALSE;
  ULONG length = RtlLengthSid(a);
  return length == RtlLengthSid(b) && std::memcmp(a, b, length) == 0;
}

// Writes only the eight header bytes. The buffer needs RtlLengthRequiredSid bytes, and the
// sub-authorities have to be set through RtlSubAuthoritySid before the SID is compared or copied.
NTSTATUS RtlInitializeSid(PSID sid, SID_IDENTIFIER_AUTHORITY* authority, UCHAR subAuthorityCount) {
  if (subAuthorityCount > 15) return STATUS_INVALID_PARAMETER;
  auto* bytes = static_cast<UCHAR*>(sid);
  bytes[0] = 1;
  bytes[1] = subAuthorityCount;
  std::memcpy(bytes + 2, authority->Value, 6);
  return STATUS_SUCCESS;
}

ULONG* RtlSubAuthoritySid(PSID sid, ULONG index) {
  return reinterpret_cast<ULONG*>(static_cast<UCHAR*>(sid) + 8 + 4 * index);
}

NTSTATUS RtlCopySid(ULONG length, PSID destination, PSID source) {
  ULONG needed = RtlLengthSid(source);
  if (length < needed) return STATUS_BUFFER_TOO_SMALL;
  std::memcpy(destination, source, needed);
  return STATUS_SUCCESS;
}

// The length covers header and entries together and has to fit the 16-bit AclSize.
NTSTATUS RtlCreateAcl(PACL acl, ULONG length, ULONG revision) {
  if (length < sizeof(ACL) || length > 0xFFFF) return STATUS_BUFFER_TOO_SMALL;
  if (revision != ACL_REVISION) return STATUS_INVALID_PARAMETER;
  acl->AclRevision = static_cast<UCHAR>(revision);
  acl->Sbz1 = 0;
  acl->AclSize = static_cast<USHORT>(length);
  acl->AceCount = 0;
  acl->Sbz2 = 0;
  return STATUS_SUCCESS;
}

NTSTATUS RtlAddAccessAllowedAce(PACL acl, ULONG revision, ACCESS_MASK mask, PSID sid) {
  return AddAce(acl, revision, ACCESS_ALLOWED_ACE_TYPE, mask, sid);
}

NTSTATUS RtlAddAccessDeniedAce(PACL acl, ULONG revision, ACCESS_MASK mask, PSID sid) {
  return AddAce(acl, revision, ACCESS_DENIED_ACE_TYPE, mask, sid);
}

NTSTATUS RtlCreateSecurityDescriptor(SECURITY_DESCRIPTOR* descriptor, ULONG revision) {
  if (revision != 1) return STATUS_UNKNOWN_REVISION;
  *descriptor = SECURITY_DESCRIPTOR{1, 0, 0, nullptr, nullptr, nullptr, nullptr};
  return STATUS_SUCCESS;
}

NTSTATUS RtlSetOwnerSecurityDescriptor(SECURITY_DESCRIPTOR* descriptor, PSID owner, BOOLEAN) {
  descriptor->Owner = owner;
  return STATUS_SUCCESS;
}

NTSTATUS RtlSetGroupSecurityDescriptor(SECURITY_DESCRIPTOR* descriptor, PSID group, BOOLEAN) {
  descriptor->Group = group;
  return STATUS_SUCCESS;
}

// A null DACL marked present is not the same as an empty one: SeAccessCheck grants everything for
// the first, while the second has no entry that could grant a right.
NTSTATUS RtlSetDaclSecurityDescriptor(SECURITY_DESCRIPTOR* descriptor, BOOLEAN present, PACL dacl,
                                      BOOLEAN) {
  if (present) {
    descriptor->Control |= SE_DACL_PRESENT;
    descriptor->Dacl = dacl;
  } else {
    descriptor->Control &= static_cast<USHORT>(~SE_DACL_PRESENT);
    descriptor->Dacl = nullptr;
  }
  return STATUS_SUCCESS;
}

BOOLEAN SeAccessCheck(SECURITY_DESCRIPTOR* descriptor, SECURITY_SUBJECT_CONTEXT* subject, BOOLEAN,
                      ACCESS_MASK desiredAccess, ACCESS_MASK previouslyGranted, PVOID* privileges,
                      GENERIC_MAPPING* mapping, KPROCESSOR_MODE accessMode,
                      ACCESS_MASK* grantedAccess, NTSTATUS* accessStatus) {
  if (privileges) *privileges = nullptr;
  // Rights already held need not be granted again; finish adds them back on success. Desired 0x3
  // with 0x1 held leaves 0x2 wanted and reports 0x3. A refusal reports 0, without even the held
  // rights.
  ACCESS_MASK wanted = MapGeneric(desiredAccess, mapping) & ~previouslyGranted;
  auto finish = [&](bool granted, ACCESS_MASK mask) {
    *grantedAccess = granted ? (mask | previouslyGranted) : 0;
    *accessStatus = granted ? STATUS_SUCCESS : STATUS_ACCESS_DENIED;
    return static_cast<BOOLEAN>(granted);
  };
  if (accessMode == KernelMode) return finish(true, wanted);
  if (!descriptor || !(descriptor->Control & SE_DACL_PRESENT) || !descriptor->Dacl) {
    return finish(true, wanted);
  }
  PACCESS_TOKEN token = SeQuerySubjectContextToken(subject);
  if (!token) return finish(false, 0);
  const auto sids = TokenSids(token);
  auto matches = [&](PSID sid) {
    for (const auto& s : sids) {
      if (s.size() == RtlLengthSid(sid) && std::memcmp(s.data(), sid, s.size()) == 0) return true;
    }
    return false;
  };
  // The first matching entry to decide a bit wins, so order matters. Deny 0x2 followed by allow
  // 0x3 leaves 0x1 granted, and a request for 0x3 is refused; in the reverse order the allow has
  // settled both bits and the request passes.
  ACCESS_MASK granted = 0;
  ACCESS_MASK denied = 0;
  auto* base = reinterpret_cast<UCHAR*>(descriptor->Dacl);
  size_t offset = sizeof(ACL);
  for (USHORT i = 0; i < descriptor->Dacl->AceCount; ++i) {
    auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(base + offset);
    offset += ace->Header.AceSize;
    if (!matches(&ace->SidStart)) continue;
    ACCESS_MASK mask = MapGeneric(ace->Mask, mapping);
    if (ace->Header.AceType == ACCESS_DENIED_ACE_TYPE) {
      denied |= mask & ~granted;
    } else if (ace->Header.AceType == ACCESS_ALLOWED_ACE_TYPE) {
      granted |= mask & ~denied;
    }
  }
  if (desiredAccess & MAXIMUM_ALLOWED) return finish(granted != 0, granted);
  return finish((wanted & ~granted) == 0, wanted);
}

}  // namespace platform::kernel
