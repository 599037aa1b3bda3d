#include "platform/security/account.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <mutex>
#include <utility>
#include <vector>

#include "platform/base/os_identity.h"
#include "platform/base/text.h"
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
};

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

void ClearDomain() {
  std::lock_guard lock(Domain().mutex);
  Domain().accounts.clear();
  Domain().groups.clear();
}

}  // namespace testing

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
  {
    std::lock_guard lock(Domain().mutex);
    for (const auto& account : Domain().accounts) {
      if (account.sid == sid) {
        *name = account.name;
        *domain = account.domain;
        return ERROR_SUCCESS;
      }
    }
  }
  for (const auto& known : kWellKnown) {
    if (known.make() == sid) {
      *name = known.name;
      *domain = known.domain;
      return ERROR_SUCCESS;
    }
  }
  std::string host_name;
  if (auto uid = UidFromSid(sid); uid && UserName(*uid, &host_name)) {
    *name = Utf8ToWide(host_name);
    *domain = GetComputerName();
    return ERROR_SUCCESS;
  }
  if (auto gid = GidFromSid(sid); gid && GroupName(*gid, &host_name)) {
    *name = Utf8ToWide(host_name);
    *domain = GetComputerName();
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
  if (group == BuiltinUsersSid()) return ERROR_SUCCESS;
  if (group != BuiltinAdministratorsSid()) return NERR_GroupNotFound;
  members->push_back(LocalSystemSid());
  for (const char* name : {"sudo", "wheel", "admin"}) {
    std::vector<char> buffer(16384);
    struct group entry {};
    struct group* found = nullptr;
    if (::getgrnam_r(name, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
      continue;
    for (char** member = found->gr_mem; member != nullptr && *member != nullptr; ++member) {
      std::vector<char> pw_buffer(16384);
      passwd pw{};
      passwd* user = nullptr;
      if (::getpwnam_r(*member, &pw, pw_buffer.data(), pw_buffer.size(), &user) != 0 ||
          user == nullptr)
        continue;
      Sid sid = SidFromUid(static_cast<std::uint32_t>(user->pw_uid));
      bool known = false;
      for (const auto& m : *members) known = known || m == sid;
      if (!known) members->push_back(sid);
    }
  }
  return ERROR_SUCCESS;
}

}  // namespace platform::security
