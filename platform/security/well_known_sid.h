// The WELL_KNOWN_SID_TYPE numbering and IsWellKnownSid over it.
#pragma once

#include "platform/base/win_types.h"
#include "platform/security/sid.h"

namespace platform::security {

// WELL_KNOWN_SID_TYPE values run from WinNullSid (0) to WinAccountProtectedUsersSid
// (107); only the ones our own code names are spelled out here.
using WELL_KNOWN_SID_TYPE = int;
inline constexpr WELL_KNOWN_SID_TYPE WinNullSid = 0;
inline constexpr WELL_KNOWN_SID_TYPE WinWorldSid = 1;
inline constexpr WELL_KNOWN_SID_TYPE WinLocalSystemSid = 22;
inline constexpr WELL_KNOWN_SID_TYPE WinBuiltinAdministratorsSid = 26;
inline constexpr WELL_KNOWN_SID_TYPE WinBuiltinUsersSid = 27;
inline constexpr WELL_KNOWN_SID_TYPE WinAccountAdministratorSid = 38;
inline constexpr WELL_KNOWN_SID_TYPE WinAccountGuestSid = 39;
inline constexpr WELL_KNOWN_SID_TYPE WinAccountProtectedUsersSid = 107;

// IsWellKnownSid: whether `sid` is the well-known SID of `type`. SIDs of an
// account domain (Administrator, Domain Users, ...) are well known only under
// this machine's domain (MachineDomainSid), the only account domain a host has;
// a logon SID is S-1-5-5-X-Y for any X and Y. Types outside the table give 0.
BOOL IsWellKnownSid(const Sid& sid, WELL_KNOWN_SID_TYPE type);

}  // namespace platform::security
