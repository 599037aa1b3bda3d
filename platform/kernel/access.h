#pragma once

#include "platform/kernel/token.h"

// SIDs, security descriptors and access checks as drivers build and ask them
// in kernel mode: binary SIDs, absolute descriptors, ACLs with allow and deny
// entries, and the check of a subject's token against a descriptor.
namespace platform::kernel {

using PSID = PVOID;

struct SID_IDENTIFIER_AUTHORITY {
  UCHAR Value[6];
};

ULONG RtlLengthRequiredSid(ULONG subAuthorityCount);
ULONG RtlLengthSid(PSID sid);
BOOLEAN RtlValidSid(PSID sid);
BOOLEAN RtlEqualSid(PSID a, PSID b);
NTSTATUS RtlInitializeSid(PSID sid, SID_IDENTIFIER_AUTHORITY* authority, UCHAR subAuthorityCount);
ULONG* RtlSubAuthoritySid(PSID sid, ULONG index);
NTSTATUS RtlCopySid(ULONG length, PSID destination, PSID source);

struct ACL {
  UCHAR AclRevision;
  UCHAR Sbz1;
  USHORT AclSize;
  USHORT AceCount;
  USHORT Sbz2;
};
using PACL = ACL*;
struct ACE_HEADER {
  UCHAR AceType;  // 0 allowed, 1 denied
  UCHAR AceFlags;
  USHORT AceSize;
};
struct ACCESS_ALLOWED_ACE {
  ACE_HEADER Header;
  ACCESS_MASK Mask;
  ULONG SidStart;
};
inline constexpr UCHAR ACCESS_ALLOWED_ACE_TYPE = 0;
inline constexpr UCHAR ACCESS_DENIED_ACE_TYPE = 1;
inline constexpr ULONG ACL_REVISION = 2;

NTSTATUS RtlCreateAcl(PACL acl, ULONG length, ULONG revision);
// STATUS_ALLOTTED_SPACE_EXCEEDED when the entry does not fit.
NTSTATUS RtlAddAccessAllowedAce(PACL acl, ULONG revision, ACCESS_MASK mask, PSID sid);
NTSTATUS RtlAddAccessDeniedAce(PACL acl, ULONG revision, ACCESS_MASK mask, PSID sid);

// An absolute security descriptor.
struct SECURITY_DESCRIPTOR {
  UCHAR Revision;
  UCHAR Sbz1;
  USHORT Control;
  PSID Owner;
  PSID Group;
  PACL Sacl;
  PACL Dacl;
};
inline constexpr USHORT SE_DACL_PRESENT = 0x0004;
NTSTATUS RtlCreateSecurityDescriptor(SECURITY_DESCRIPTOR* descriptor, ULONG revision);
NTSTATUS RtlSetOwnerSecurityDescriptor(SECURITY_DESCRIPTOR* descriptor, PSID owner,
                                       BOOLEAN defaulted);
NTSTATUS RtlSetGroupSecurityDescriptor(SECURITY_DESCRIPTOR* descriptor, PSID group,
                                       BOOLEAN defaulted);
NTSTATUS RtlSetDaclSecurityDescriptor(SECURITY_DESCRIPTOR* descriptor, BOOLEAN present, PACL dacl,
                                      BOOLEAN defaulted);

struct GENERIC_MAPPING {
  ACCESS_MASK GenericRead;
  ACCESS_MASK GenericWrite;
  ACCESS_MASK GenericExecute;
  ACCESS_MASK GenericAll;
};
inline constexpr ACCESS_MASK GENERIC_READ = 0x80000000;
inline constexpr ACCESS_MASK GENERIC_WRITE = 0x40000000;
inline constexpr ACCESS_MASK GENERIC_EXECUTE = 0x20000000;
inline constexpr ACCESS_MASK GENERIC_ALL = 0x10000000;
inline constexpr ACCESS_MASK MAXIMUM_ALLOWED = 0x02000000;

// Checks the subject's token (the client token when it impersonates, else the
// primary one) against the descriptor's DACL: deny entries of the token's
// user or enabled groups refuse, allow entries grant; a missing DACL grants
// everything. Kernel mode grants what was asked without looking.
BOOLEAN SeAccessCheck(SECURITY_DESCRIPTOR* descriptor, SECURITY_SUBJECT_CONTEXT* subject,
                      BOOLEAN subjectLocked, ACCESS_MASK desiredAccess,
                      ACCESS_MASK previouslyGranted, PVOID* privileges, GENERIC_MAPPING* mapping,
                      KPROCESSOR_MODE accessMode, ACCESS_MASK* grantedAccess,
                      NTSTATUS* accessStatus);

}  // namespace platform::kernel
