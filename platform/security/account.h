// Account look-up: SIDs to names and back, and the caller's user name in the
// GetUserNameEx forms.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/guid.h"
#include "platform/base/win_types.h"
#include "platform/security/sid.h"

namespace platform::security {

// LookupAccountSidW: name and domain of a SID. Well-known accounts give their
// Windows names ("SYSTEM" in "NT AUTHORITY", "Administrators" in "BUILTIN");
// host users and groups give their names in the computer's domain.
// ERROR_NONE_MAPPED when nothing is known about the SID.
DWORD LookupAccountSid(const Sid& sid, std::wstring* name, std::wstring* domain);
// SID_NAME_USE, the kind of account a look-up found.
enum SID_NAME_USE : int {
  SidTypeUser = 1,
  SidTypeGroup = 2,
  SidTypeDomain = 3,
  SidTypeAlias = 4,
  SidTypeWellKnownGroup = 5,
};
// The same with the kind: local and host users SidTypeUser, host groups
// SidTypeGroup, BUILTIN aliases SidTypeAlias, SYSTEM and the other well-known
// accounts SidTypeWellKnownGroup, the machine's domain SidTypeDomain.
DWORD LookupAccountSid(const Sid& sid, std::wstring* name, std::wstring* domain, SID_NAME_USE* use);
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

// NetLocalGroupGetMembers at level 0: the member SIDs of a built-in local
// group (local_accounts.h). Administrators (S-1-5-32-544) holds LocalSystem,
// the stored accounts in it and the host users of the groups "sudo", "wheel"
// and "admin"; Users every host login user and the stored accounts in it;
// Guests the stored accounts in it. NERR_GroupNotFound (2220) for an unknown
// group SID.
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

// The domain the host is joined to, when test control joined it to one; a
// host is otherwise a member of the workgroup "WORKGROUP".
inline constexpr wchar_t kWorkgroupName[] = L"WORKGROUP";
struct JoinedDomainInfo {
  std::wstring flatName;  // NetBIOS name, "CORP"
  std::wstring dnsName;   // "corp.example.com"
  std::wstring forestName;
  GUID guid{};
};
std::optional<JoinedDomainInfo> JoinedDomain();

// A computer or account of the domain's directory, for the name translation.
struct DirectoryEntry {
  std::wstring nt4Name;  // "CORP\HOST$"
  std::wstring dn;       // RFC 1779: "CN=HOST,OU=Computers,DC=corp,DC=example,DC=com"
  GUID guid{};
};
// Whether the joined domain has a directory the global catalog can be asked.
bool DirectoryReachable();
std::optional<DirectoryEntry> FindDirectoryEntry(std::wstring_view nt4_name);

// The global groups of the domain table (SetGlobalGroupMembers), in the order
// they were set.
std::vector<std::wstring> GlobalGroupNames();

namespace testing {

// Joins the host to a domain (DsRole and NetWkstaGetInfo report it).
void JoinDomain(const JoinedDomainInfo& domain);
void AddDirectoryEntry(const DirectoryEntry& entry);

struct DomainAccount {
  Sid sid;
  std::wstring domain;
  std::wstring name;
};
void AddDomainAccount(const DomainAccount& account);
// The members (account names, "DOMAIN\name" or bare) of a global group,
// looked up by its name without the domain.
void SetGlobalGroupMembers(const std::wstring& group, std::vector<std::wstring> members);
// Makes every LookupAccountName of the name (with or without a domain) fail
// with the code; 0 lets it succeed again. ClearDomain clears them all.
void FailAccountNameLookups(const std::wstring& name, DWORD code);
// Back to a workgroup host with an empty domain table.
void ClearDomain();

}  // namespace testing

}  // namespace platform::security
