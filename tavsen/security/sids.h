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

// One bit per well-known account among the token's user and groups; groups
// only for deny checks add nothing.
ULONG64 TavsenAccountFlagsOfToken(const platform::kernel::TOKEN_USER* user,
                                  const platform::kernel::TOKEN_GROUPS* groups);

}  // namespace tavsen
