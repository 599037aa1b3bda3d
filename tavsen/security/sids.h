#pragma once

#include "platform/kernel/token.h"
#include "tavsen/runtime/runtime.h"

// SID helpers of the driver: well-known types of NT-authority SIDs, privilege
// set comparison, service SIDs and the account bits of a token.
namespace tavsen {

using platform::kernel::PSID;

// The WELL_KNOWN_SID_TYPE of an NT-authority SID. STATUS_INVALID_SID,
// STATUS_INVALID_ID_AUTHORITY for another authority, STATUS_NOT_FOUND for an
// NT SID outside the tables.
NTSTATUS TavsenGetWellKnownSidType(PSID sid, ULONG* type);

// Equal when the counts match and every entry of each set has one in the
// other with the same LUID and the same enabled bit (0x2).
bool TavsenEqualPrivilegeSets(const platform::kernel::LUID_AND_ATTRIBUTES* a, ULONG countA,
                              const platform::kernel::LUID_AND_ATTRIBUTES* b, ULONG countB);

// S-1-5-80-a-b-c-d-e in paged pool under the tag (0: "SMAk").
NTSTATUS TavsenBuildServiceSid(ULONG a, ULONG b, ULONG c, ULONG d, ULONG e, ULONG tag, PSID* sid);

// The TrustedInstaller service SID built at start (null before).
void TavsenSetTrustedInstallerSid(PSID sid);
bool TavsenIsTrustedInstallerSid(PSID sid);
PSID TavsenTrustedInstallerSid();

// Whether the token (a handle, or null for the caller's subject context)
// holds the SID as its user or an enabled group, by an access check against a
// descriptor that grants access 0x1 to the SID alone. A token without it is
// success with `member` false.
NTSTATUS TavsenCheckTokenMembership(HANDLE token, PSID sid, BOOLEAN* member);
// The same for a token object, opened as a kernel handle for the check.
NTSTATUS TavsenIsTokenMember(platform::kernel::PACCESS_TOKEN token, PSID sid, BOOLEAN* member);
// The security subject of a thread of a process: the thread's impersonation
// token (none when it does not impersonate, or without a thread) with its
// level, the process's primary token and the process id. The tokens are
// referenced; TavsenReleaseSubject drops them.
struct TavsenSubject {
  platform::kernel::PACCESS_TOKEN impersonationToken;
  platform::kernel::SECURITY_IMPERSONATION_LEVEL impersonationLevel;
  platform::kernel::PACCESS_TOKEN primaryToken;
  HANDLE processId;
};
void TavsenCaptureSubject(platform::kernel::PETHREAD thread, platform::kernel::PEPROCESS process,
                          TavsenSubject* subject);
void TavsenReleaseSubject(TavsenSubject* subject);
// The system's own values.
ULONG TavsenGetProcessSessionId(platform::kernel::PEPROCESS process);

// TokenUser of the process's subject: the thread's impersonation token when
// it has one (thread may be null), else the process's primary token. The
// result is pool the caller frees with ExFreePool.
NTSTATUS TavsenQueryProcessTokenUser(platform::kernel::PETHREAD thread,
                                     platform::kernel::PEPROCESS process,
                                     platform::kernel::TOKEN_USER** user);

// One bit per well-known account among the token's user and groups; groups
// only for deny checks add nothing.
ULONG64 TavsenAccountFlagsOfToken(const platform::kernel::TOKEN_USER* user,
                                  const platform::kernel::TOKEN_GROUPS* groups);

}  // namespace tavsen
