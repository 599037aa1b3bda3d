// Security identifiers: the parsed form, the "S-1-..." text and the binary
// layout, the well-known accounts and the SIDs we derive for host accounts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/win_types.h"

namespace platform::security {

inline constexpr std::size_t kMaxSubAuthorities = 15;

struct Sid {
  BYTE revision = 1;
  std::uint64_t authority = 0;  // 48 bits
  std::vector<DWORD> sub_authorities;

  bool operator==(const Sid&) const = default;
};

// ConvertStringSidToSidW: "S-1-5-18" and the short forms of the SDDL aliases the
// product uses ("SY", "BA", "WD", ...). ERROR_INVALID_SID on malformed text.
DWORD ConvertStringSidToSid(std::wstring_view text, Sid* sid);
// ConvertSidToStringSidW. Authorities of 2^32 and above are written in hex, as Windows does.
std::wstring ConvertSidToStringSid(const Sid& sid);
bool IsValidSid(const Sid& sid);

// The binary SID layout (revision, count, 6-byte big-endian authority, LE sub-authorities).
std::vector<BYTE> SidToBinary(const Sid& sid);
DWORD SidFromBinary(const BYTE* data, std::size_t size, Sid* sid);

// Well-known accounts.
Sid LocalSystemSid();            // S-1-5-18
Sid LocalServiceSid();           // S-1-5-19
Sid NetworkServiceSid();         // S-1-5-20
Sid EveryoneSid();               // S-1-1-0
Sid OwnerRightsSid();            // S-1-3-4, the owner of the object being checked
Sid AuthenticatedUsersSid();     // S-1-5-11
Sid InteractiveSid();            // S-1-5-4
Sid ServiceLogonSid();           // S-1-5-6
Sid BuiltinAdministratorsSid();  // S-1-5-32-544
Sid BuiltinUsersSid();           // S-1-5-32-545
Sid BuiltinGuestsSid();          // S-1-5-32-546

// The service SID Windows derives from a service name: S-1-5-80- followed by the
// SHA-1 of the upper-cased UTF-16LE name as five little-endian sub-authorities.
Sid ServiceSid(std::wstring_view service_name);

// The machine's account domain S-1-5-21-a-b-c, stable for a computer name.
Sid MachineDomainSid();
// The relative id of the domain's ordinary users group ("None" outside a domain).
inline constexpr DWORD DOMAIN_GROUP_RID_USERS = 513;
// An account of the machine's domain: the domain SID and one relative id.
Sid MachineAccountSid(DWORD rid);
// The relative id of an account of the machine's domain; nullopt for any
// other SID (another domain, a well-known or built-in SID, the domain itself).
std::optional<DWORD> MachineAccountRid(const Sid& sid);

// Host accounts: uid 0 is LocalSystem; other users are machine accounts with
// relative id 1000 + uid; groups are S-1-22-2-gid (the Unix group authority).
Sid SidFromUid(std::uint32_t uid);
Sid SidFromGid(std::uint32_t gid);
std::optional<std::uint32_t> UidFromSid(const Sid& sid);
std::optional<std::uint32_t> GidFromSid(const Sid& sid);

}  // namespace platform::security
