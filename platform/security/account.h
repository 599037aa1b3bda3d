// Account look-up: SIDs to names and back, and the caller's user name in the
// GetUserNameEx forms.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/win_types.h"
#include "platform/security/sid.h"

namespace platform::security {

// LookupAccountSidW: name and domain of a SID. Well-known accounts give their
// Windows names ("SYSTEM" in "NT AUTHORITY", "Administrators" in "BUILTIN");
// host users and groups give their names in the computer's domain.
// ERROR_NONE_MAPPED when nothing is known about the SID.
DWORD LookupAccountSid(const Sid& sid, std::wstring* name, std::wstring* domain);
// LookupAccountNameW: "DOMAIN\name" or a bare name.
DWORD LookupAccountName(std::wstring_view account, Sid* sid, std::wstring* domain = nullptr);

// Name forms of GetUserNameExW.
enum ExtendedNameFormat : int {
  NameUnknown = 0,
  NameFullyQualifiedDN = 1,
  NameSamCompatible = 2,
  NameDisplay = 3,
  NameUniqueId = 6,
  NameCanonical = 7,
  NameUserPrincipal = 8,
  NameCanonicalEx = 9,
  NameServicePrincipal = 10,
  NameDnsDomain = 12,
  NameGivenName = 13,
  NameSurname = 14,
};

// The calling process's user in the given form. A host has no directory, so the
// directory-only forms fail with ERROR_NONE_MAPPED, as on a computer outside a domain.
// LocalSystem's SAM form is the computer account "DOMAIN\COMPUTER$" as Windows gives it.
DWORD GetUserNameEx(ExtendedNameFormat format, std::wstring* name);

// NetLocalGroupGetMembers at level 0: the member SIDs of a local group. The
// built-in Administrators group (S-1-5-32-544) holds LocalSystem and the host
// users of the groups "sudo", "wheel" and "admin"; the other built-in groups
// have no members here. NERR_GroupNotFound (2220) for an unknown group SID.
inline constexpr DWORD NERR_GroupNotFound = 2220;
DWORD NetLocalGroupGetMembers(const Sid& group, std::vector<Sid>* members);

// NetGroupGetUsers at level 0 on the local computer (server empty): the
// account names of a global group of the domain the host is joined to. A host
// joins no directory: the domain's accounts and groups are a table that test
// control fills (below); LookupAccountSid and LookupAccountName know its
// accounts too. NERR_GroupNotFound for a group the table lacks,
// ERROR_BAD_NETPATH for another server.
DWORD NetGroupGetUsers(std::wstring_view server, std::wstring_view group,
                       std::vector<std::wstring>* users);

namespace testing {

struct DomainAccount {
  Sid sid;
  std::wstring domain;
  std::wstring name;
};
void AddDomainAccount(const DomainAccount& account);
// The members (account names, "DOMAIN\name" or bare) of a global group,
// looked up by its name without the domain.
void SetGlobalGroupMembers(const std::wstring& group, std::vector<std::wstring> members);
void ClearDomain();

}  // namespace testing

}  // namespace platform::security
