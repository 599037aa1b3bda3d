#include "platform/security/account.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/base/os_identity.h"
#include "platform/base/text.h"
#include "platform/security/local_accounts.h"
#include "platform/security/token.h"

namespace platform::security {

namespace {

struct WellKnown {
  Sid (*make)();
  const wchar_t* name;
  const wchar_t* domain;
};

const WellKnown kWellKnown[] = {
    {LocalSystemSid, L"SYSTEM", L"NT AUTHORITY"},
    {LocalServiceSid, L"LOCAL SERVICE", L"NT AUTHORITY"},
    {NetworkServiceSid, L"NETWORK SERVICE", L"NT AUTHORITY"},
    {EveryoneSid, L"Everyone", L""},
    {AuthenticatedUsersSid, L"Authenticated Users", L"NT AUTHORITY"},
    {InteractiveSid, L"INTERACTIVE", L"NT AUTHORITY"},
    {ServiceLogonSid, L"SERVICE", L"NT AUTHORITY"},
    {BuiltinAdministratorsSid, L"Administrators", L"BUILTIN"},
    {BuiltinUsersSid, L"Users", L"BUILTIN"},
    {BuiltinGuestsSid, L"Guests", L"BUILTIN"},
};

// SYSTEM, the service accounts and the pseudo-groups are well-known groups,
// the BUILTIN entries aliases.
SID_NAME_USE WellKnownUse(const WellKnown& known) {
  return std::wstring_view(known.domain) == L"BUILTIN" ? SidTypeAlias : SidTypeWellKnownGroup;
}

bool UserName(std::uint32_t uid, std::string* name, std::string* gecos = nullptr) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* result = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &result) != 0 || result == nullptr)
    return false;
  *name = entry.pw_name;
  if (gecos) *gecos = entry.pw_gecos ? entry.pw_gecos : "";
  return true;
}

bool GroupName(std::uint32_t gid, std::string* name) {
  std::vector<char> buffer(16384);
  group entry{};
  group* result = nullptr;
  if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &result) != 0 || result == nullptr)
    return false;
  *name = entry.gr_name;
  return true;
}

// The domain the host is joined to, as test control (or the joining
// installer) describes it: its accounts and its global groups' members.
struct DomainTable {
  std::mutex mutex;
  std::vector<testing::DomainAccount> accounts;
  std::vector<std::pair<std::wstring, std::vector<std::wstring>>> groups;
  std::optional<JoinedDomainInfo> joined;
  std::vector<DirectoryEntry> directory;
  std::vector<std::pair<std::wstring, DWORD>> failing_names;  // name lookups made to fail
};
DomainTable& Domain() {
  static DomainTable table;
  return table;
}

}  // namespace

namespace testing {

void AddDomainAccount(const DomainAccount& account) {
  std::lock_guard lock(Domain().mutex);
  Domain().accounts.push_back(account);
}

void SetGlobalGroupMembers(const std::wstring& group, std::vector<std::wstring> members) {
  std::lock_guard lock(Domain().mutex);
  for (auto& entry : Domain().groups) {
    if (EqualsNoCase(entry.first, group)) {
      entry.second = std::move(members);
      return;
    }
  }
  Domain().groups.emplace_back(group, std::move(members));
}

void FailAccountNameLookups(const std::wstring& name, DWORD code) {
  std::lock_guard lock(Domain().mutex);
  auto& failing = Domain().failing_names;
  std::erase_if(failing, [&](const auto& entry) { return EqualsNoCase(entry.first, name); });
  if (code != 0) failing.emplace_back(name, code);
}

void ClearDomain() {
  std::lock_guard lock(Domain().mutex);
  Domain().failing_names.clear();
  Domain().accounts.clear();
  Domain().groups.clear();
  Domain().joined.reset();
  Domain().directory.clear();
}

void JoinDomain(const JoinedDomainInfo& domain) {
  std::lock_guard lock(Domain().mutex);
  Domain().joined = domain;
}

void AddDirectoryEntry(const DirectoryEntry& entry) {
  std::lock_guard lock(Domain().mutex);
  Domain().directory.push_back(entry);
}

}  // namespace testing

std::optional<JoinedDomainInfo> JoinedDomain() {
  std::lock_guard lock(Domain().mutex);
  return Domain().joined;
}

bool DirectoryReachable() {
  std::lock_guard lock(Domain().mutex);
  return Domain().joined.has_value() && !Domain().directory.empty();
}

std::optional<DirectoryEntry> FindDirectoryEntry(std::wstring_view nt4_name) {
  std::lock_guard lock(Domain().mutex);
  for (const auto& entry : Domain().directory) {
    if (EqualsNoCase(entry.nt4Name, nt4_name)) return entry;
  }
  return std::nullopt;
}

std::vector<std::wstring> GlobalGroupNames() {
  std::lock_guard lock(Domain().mutex);
  std::vector<std::wstring> names;
  for (const auto& entry : Domain().groups) names.push_back(entry.first);
  return names;
}

DWORD NetGroupGetUsers(std::wstring_view server, std::wstring_view group,
                       std::vector<std::wstring>* users) {
  if (users == nullptr) return ERROR_INVALID_PARAMETER;
  users->clear();
  // Only the local computer answers here.
  if (!server.empty()) return ERROR_BAD_NETPATH;
  std::lock_guard lock(Domain().mutex);
  for (const auto& entry : Domain().groups) {
    if (EqualsNoCase(entry.first, group)) {
      *users = entry.second;
      return ERROR_SUCCESS;
    }
  }
  return NERR_GroupNotFound;
}

DWORD LookupAccountSid(const Sid& sid, std::wstring* name, std::wstring* domain) {
  SID_NAME_USE use;
  return LookupAccountSid(sid, name, domain, &use);
}

DWORD LookupAccountSid(const Sid& sid, std::wstring* name, std::wstring* domain,
                       SID_NAME_USE* use) {
  {
    std::lock_guard lock(Domain().mutex);
    for (const auto& account : Domain().accounts) {
      if (account.sid == sid) {
        *name = account.name;
        *domain = account.domain;
        const bool group =
            std::any_of(Domain().groups.begin(), Domain().groups.end(),
                        [&](const auto& g) { return EqualsNoCase(g.first, account.name); });
        *use = group ? SidTypeGroup : SidTypeUser;
        return ERROR_SUCCESS;
      }
    }
  }
  for (const auto& known : kWellKnown) {
    if (known.make() == sid) {
      *name = known.name;
      *domain = known.domain;
      *use = WellKnownUse(known);
      return ERROR_SUCCESS;
    }
  }
  if (auto account = FindStoredAccount(sid)) {
    *name = account->name;
    *domain = GetComputerName();
    *use = SidTypeUser;
    return ERROR_SUCCESS;
  }
  std::string host_name;
  if (auto uid = UidFromSid(sid); uid && UserName(*uid, &host_name)) {
    *name = Utf8ToWide(host_name);
    *domain = GetComputerName();
    *use = SidTypeUser;
    return ERROR_SUCCESS;
  }
  if (auto gid = GidFromSid(sid); gid && GroupName(*gid, &host_name)) {
    *name = Utf8ToWide(host_name);
    *domain = GetComputerName();
    *use = SidTypeGroup;
    return ERROR_SUCCESS;
  }
  // The one global group of a computer outside a domain.
  if (sid == MachineAccountSid(DOMAIN_GROUP_RID_USERS)) {
    *name = L"None";
    *domain = GetComputerName();
    *use = SidTypeGroup;
    return ERROR_SUCCESS;
  }
  if (sid == MachineDomainSid()) {
    *name = GetComputerName();
    *domain = GetComputerName();
    *use = SidTypeDomain;
    return ERROR_SUCCESS;
  }
  return ERROR_NONE_MAPPED;
}

DWORD LookupAccountName(std::wstring_view account, Sid* sid, std::wstring* domain) {
  std::wstring_view want_domain;
  if (auto slash = account.find(L'\\'); slash != std::wstring_view::npos) {
    want_domain = account.substr(0, slash);
    account.remove_prefix(slash + 1);
  }
  {
    std::lock_guard lock(Domain().mutex);
    for (const auto& [name, code] : Domain().failing_names)
      if (EqualsNoCase(name, account)) return code;
    for (const auto& entry : Domain().accounts) {
      if (EqualsNoCase(entry.name, account) &&
          (want_domain.empty() || EqualsNoCase(entry.domain, want_domain))) {
        *sid = entry.sid;
        if (domain) *domain = entry.domain;
        return ERROR_SUCCESS;
      }
    }
  }
  for (const auto& known : kWellKnown) {
    if (EqualsNoCase(account, known.name) &&
        (want_domain.empty() || EqualsNoCase(want_domain, known.domain))) {
      *sid = known.make();
      if (domain) *domain = known.domain;
      return ERROR_SUCCESS;
    }
  }
  if (!want_domain.empty() && !EqualsNoCase(want_domain, GetComputerName()))
    return ERROR_NONE_MAPPED;
  if (auto stored = FindStoredAccount(account)) {
    *sid = stored->sid;
    if (domain) *domain = GetComputerName();
    return ERROR_SUCCESS;
  }
  std::string narrow = WideToUtf8(account);
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* result = nullptr;
  if (::getpwnam_r(narrow.c_str(), &entry, buffer.data(), buffer.size(), &result) == 0 && result) {
    *sid = SidFromUid(static_cast<std::uint32_t>(entry.pw_uid));
    if (domain) *domain = entry.pw_uid == 0 ? L"NT AUTHORITY" : GetComputerName();
    return ERROR_SUCCESS;
  }
  group gentry{};
  group* gresult = nullptr;
  if (::getgrnam_r(narrow.c_str(), &gentry, buffer.data(), buffer.size(), &gresult) == 0 &&
      gresult) {
    *sid = SidFromGid(static_cast<std::uint32_t>(gentry.gr_gid));
    if (domain) *domain = GetComputerName();
    return ERROR_SUCCESS;
  }
  return ERROR_NONE_MAPPED;
}

DWORD GetUserNameEx(ExtendedNameFormat format, std::wstring* name) {
  Identity self = CurrentProcessIdentity();
  std::string user, gecos;
  bool known = UserName(self.uid, &user, &gecos);
  switch (format) {
    case NameSamCompatible:
      if (self.uid == 0) {
        *name = GetComputerName() + L"\\" + GetComputerName() + L"$";
        return ERROR_SUCCESS;
      }
      if (!known) return ERROR_NONE_MAPPED;
      *name = GetComputerName() + L"\\" + Utf8ToWide(user);
      return ERROR_SUCCESS;
    case NameDisplay: {
      if (!known) return ERROR_NONE_MAPPED;
      std::string display = gecos.substr(0, gecos.find(','));
      *name = Utf8ToWide(display.empty() ? user : display);
      return ERROR_SUCCESS;
    }
    case NameUnknown:
      return ERROR_INVALID_PARAMETER;
    default:
      return ERROR_NONE_MAPPED;
  }
}

DWORD NetLocalGroupGetMembers(const Sid& group, std::vector<Sid>* members) {
  if (members == nullptr) return ERROR_INVALID_PARAMETER;
  members->clear();
  auto found = LocalGroupMembers(group);
  if (!found) return NERR_GroupNotFound;
  *members = std::move(*found);
  return ERROR_SUCCESS;
}

}  // namespace platform::security
