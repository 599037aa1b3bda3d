#include "platform/security/token.h"

#include <grp.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>

#include "platform/base/text.h"

namespace platform::security {

namespace {

struct PrivilegeName {
  const wchar_t* name;
  DWORD luid;
};

const PrivilegeName kPrivileges[] = {
    {L"SeCreateTokenPrivilege", 2},
    {L"SeAssignPrimaryTokenPrivilege", 3},
    {L"SeLockMemoryPrivilege", 4},
    {L"SeIncreaseQuotaPrivilege", 5},
    {L"SeMachineAccountPrivilege", 6},
    {L"SeTcbPrivilege", 7},
    {L"SeSecurityPrivilege", 8},
    {L"SeTakeOwnershipPrivilege", 9},
    {L"SeLoadDriverPrivilege", 10},
    {L"SeSystemProfilePrivilege", 11},
    {L"SeSystemtimePrivilege", 12},
    {L"SeProfileSingleProcessPrivilege", 13},
    {L"SeIncreaseBasePriorityPrivilege", 14},
    {L"SeCreatePagefilePrivilege", 15},
    {L"SeCreatePermanentPrivilege", 16},
    {L"SeBackupPrivilege", 17},
    {L"SeRestorePrivilege", 18},
    {L"SeShutdownPrivilege", 19},
    {L"SeDebugPrivilege", 20},
    {L"SeAuditPrivilege", 21},
    {L"SeSystemEnvironmentPrivilege", 22},
    {L"SeChangeNotifyPrivilege", 23},
    {L"SeRemoteShutdownPrivilege", 24},
    {L"SeUndockPrivilege", 25},
    {L"SeSyncAgentPrivilege", 26},
    {L"SeEnableDelegationPrivilege", 27},
    {L"SeManageVolumePrivilege", 28},
    {L"SeImpersonatePrivilege", 29},
    {L"SeCreateGlobalPrivilege", 30},
    {L"SeTrustedCredManAccessPrivilege", 31},
    {L"SeRelabelPrivilege", 32},
    {L"SeIncreaseWorkingSetPrivilege", 33},
    {L"SeTimeZonePrivilege", 34},
    {L"SeCreateSymbolicLinkPrivilege", 35},
    {L"SeDelegateSessionUserImpersonatePrivilege", 36},
};

// Privileges LocalSystem holds enabled from the start.
bool SystemEnabledByDefault(DWORD luid) {
  switch (luid) {
    case 4:
    case 7:
    case 11:
    case 13:
    case 14:
    case 15:
    case 16:
    case 20:
    case 21:
    case 23:
    case 29:
    case 30:
    case 35:
      return true;
    default:
      return false;
  }
}

std::mutex& IdentityMutex() {
  static std::mutex mutex;
  return mutex;
}
// Never destroyed: a file created from an exit-time destructor (a rolling log
// sink's next file) still takes its owner from the process token.
std::optional<Identity>& IdentityOverride() {
  static auto* identity = new std::optional<Identity>;
  return *identity;
}
std::shared_ptr<TokenObject>& ProcessTokenSlot() {
  static auto* token = new std::shared_ptr<TokenObject>;
  return *token;
}
// The error the calling thread's next open of the process token fails with.
thread_local DWORD next_open_failure = ERROR_SUCCESS;

// The service manager names the service it started in the environment.
std::wstring ServiceNameOfProcess() {
  const char* name = std::getenv("VELTA_SCM_SERVICE");
  return name == nullptr ? std::wstring() : Utf8ToWide(name);
}

// The service named in another process's initial environment, if any.
std::wstring ServiceNameOfOtherProcess(DWORD pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  constexpr std::string_view kKey = "VELTA_SCM_SERVICE=";
  for (std::string entry; std::getline(in, entry, '\0');) {
    if (entry.rfind(kKey, 0) == 0) {
      auto name = TryUtf8ToWide(std::string_view(entry).substr(kKey.size()));
      return name ? *name : std::wstring();
    }
  }
  return std::wstring();
}

}  // namespace

class TokenObject {
 public:
  TokenObject(const Identity& identity, std::wstring_view service_name)
      : identity_(identity), token_id_(NextTokenId()) {
    user_ = SidFromUid(identity.uid);
    constexpr DWORD kOn = SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED;
    groups_.push_back({EveryoneSid(), kOn});
    if (identity.uid == 0) groups_.push_back({BuiltinAdministratorsSid(), kOn | SE_GROUP_OWNER});
    groups_.push_back({BuiltinUsersSid(), kOn});
    groups_.push_back({AuthenticatedUsersSid(), kOn});
    if (!service_name.empty()) {
      groups_.push_back({ServiceLogonSid(), kOn});
      groups_.push_back({ServiceSid(service_name), kOn});
    }
    groups_.push_back({SidFromGid(identity.gid), kOn});
    for (std::uint32_t gid : identity.groups) {
      if (gid != identity.gid) groups_.push_back({SidFromGid(gid), kOn});
    }
    if (identity.uid == 0) {
      for (const auto& p : kPrivileges) {
        DWORD attrs = SystemEnabledByDefault(p.luid)
                          ? SE_PRIVILEGE_ENABLED | SE_PRIVILEGE_ENABLED_BY_DEFAULT
                          : 0;
        privileges_.push_back({LUID{p.luid, 0}, attrs});
      }
    } else {
      // What a standard user gets on Windows.
      privileges_.push_back({LUID{19, 0}, 0});
      privileges_.push_back({LUID{23, 0}, SE_PRIVILEGE_ENABLED | SE_PRIVILEGE_ENABLED_BY_DEFAULT});
      privileges_.push_back({LUID{25, 0}, 0});
      privileges_.push_back({LUID{33, 0}, 0});
      privileges_.push_back({LUID{34, 0}, 0});
    }
  }

  const Identity& identity() const { return identity_; }
  const LUID& token_id() const { return token_id_; }
  const Sid& user() const { return user_; }
  const std::vector<SidAndAttributes>& groups() const { return groups_; }

  std::vector<LuidAndAttributes> privileges() const {
    std::lock_guard lock(mutex_);
    return privileges_;
  }

  bool Adjust(const LuidAndAttributes& change) {
    std::lock_guard lock(mutex_);
    for (auto& p : privileges_) {
      if (p.luid == change.luid) {
        if (change.attributes & SE_PRIVILEGE_REMOVED) {
          p.attributes = SE_PRIVILEGE_REMOVED;
        } else if (!(p.attributes & SE_PRIVILEGE_REMOVED)) {
          p.attributes = (p.attributes & SE_PRIVILEGE_ENABLED_BY_DEFAULT) |
                         (change.attributes & SE_PRIVILEGE_ENABLED);
        }
        return true;
      }
    }
    return false;
  }

 private:
  static LUID NextTokenId() {
    static std::atomic<std::uint64_t> next{0x10000};
    const std::uint64_t id = next++;
    return LUID{static_cast<DWORD>(id), static_cast<LONG>(id >> 32)};
  }

  Identity identity_;
  LUID token_id_;
  Sid user_;
  std::vector<SidAndAttributes> groups_;
  mutable std::mutex mutex_;
  std::vector<LuidAndAttributes> privileges_;
};

Identity CurrentProcessIdentity() {
  {
    std::lock_guard lock(IdentityMutex());
    if (IdentityOverride()) return *IdentityOverride();
  }
  Identity identity;
  identity.uid = static_cast<std::uint32_t>(::geteuid());
  identity.gid = static_cast<std::uint32_t>(::getegid());
  identity.pid = static_cast<std::uint32_t>(::getpid());
  int count = ::getgroups(0, nullptr);
  if (count > 0) {
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    count = ::getgroups(count, groups.data());
    for (int i = 0; i < count; ++i)
      identity.groups.push_back(static_cast<std::uint32_t>(groups[static_cast<std::size_t>(i)]));
  }
  return identity;
}

Token TokenFromIdentity(const Identity& identity, DWORD access) {
  return Token(std::make_shared<TokenObject>(identity, std::wstring_view()), access);
}

Token ServiceTokenFromIdentity(const Identity& identity, std::wstring_view service_name,
                               DWORD access) {
  return Token(std::make_shared<TokenObject>(identity, service_name), access);
}

DWORD OpenCurrentProcessToken(DWORD access, Token* token) {
  if (DWORD code = std::exchange(next_open_failure, ERROR_SUCCESS); code != ERROR_SUCCESS)
    return code;
  std::lock_guard lock(IdentityMutex());
  auto& slot = ProcessTokenSlot();
  if (!slot) {
    Identity identity;
    if (IdentityOverride()) {
      identity = *IdentityOverride();
    } else {
      identity.uid = static_cast<std::uint32_t>(::geteuid());
      identity.gid = static_cast<std::uint32_t>(::getegid());
      identity.pid = static_cast<std::uint32_t>(::getpid());
    }
    slot = std::make_shared<TokenObject>(identity, ServiceNameOfProcess());
  }
  *token = Token(slot, access);
  return ERROR_SUCCESS;
}

namespace {

bool ReadProcStatus(DWORD pid, Identity* identity) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  if (!in) return false;
  std::string line;
  bool have_uid = false, have_gid = false;
  identity->pid = pid;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key;
    fields >> key;
    std::uint32_t real = 0, effective = 0;
    if (key == "Uid:") {
      fields >> real >> effective;
      identity->uid = effective;
      have_uid = true;
    } else if (key == "Gid:") {
      fields >> real >> effective;
      identity->gid = effective;
      have_gid = true;
    } else if (key == "Groups:") {
      std::uint32_t gid;
      while (fields >> gid) identity->groups.push_back(gid);
    }
  }
  return have_uid && have_gid;
}

}  // namespace

DWORD OpenProcessToken(DWORD pid, DWORD access, Token* token) {
  if (pid == static_cast<DWORD>(::getpid())) return OpenCurrentProcessToken(access, token);
  Identity identity;
  if (!ReadProcStatus(pid, &identity)) return ERROR_INVALID_PARAMETER;
  Identity self = CurrentProcessIdentity();
  if (self.uid != 0 && self.uid != identity.uid) return ERROR_ACCESS_DENIED;
  // A process started by a service runs in the service's token (its service
  // SID included). The name comes from the process's environment, which its
  // own account writes: it counts only for our account or LocalSystem, so a
  // user cannot give a process of theirs a service's identity.
  const std::wstring service = identity.uid == self.uid || identity.uid == 0
                                   ? ServiceNameOfOtherProcess(pid)
                                   : std::wstring();
  *token = service.empty() ? TokenFromIdentity(identity, access)
                           : ServiceTokenFromIdentity(identity, service, access);
  return ERROR_SUCCESS;
}

DWORD GetTokenUser(const Token& token, Sid* user) {
  if (!token) return ERROR_INVALID_HANDLE;
  if (!(token.access() & TOKEN_QUERY)) return ERROR_ACCESS_DENIED;
  *user = token.object()->user();
  return ERROR_SUCCESS;
}

DWORD GetTokenGroups(const Token& token, std::vector<SidAndAttributes>* groups) {
  if (!token) return ERROR_INVALID_HANDLE;
  if (!(token.access() & TOKEN_QUERY)) return ERROR_ACCESS_DENIED;
  *groups = token.object()->groups();
  return ERROR_SUCCESS;
}

DWORD GetTokenPrivileges(const Token& token, std::vector<LuidAndAttributes>* privileges) {
  if (!token) return ERROR_INVALID_HANDLE;
  if (!(token.access() & TOKEN_QUERY)) return ERROR_ACCESS_DENIED;
  *privileges = token.object()->privileges();
  return ERROR_SUCCESS;
}

DWORD GetTokenIdentity(const Token& token, Identity* identity) {
  if (!token) return ERROR_INVALID_HANDLE;
  if (!(token.access() & TOKEN_QUERY)) return ERROR_ACCESS_DENIED;
  *identity = token.object()->identity();
  return ERROR_SUCCESS;
}

DWORD GetTokenStatistics(const Token& token, TokenStatistics* statistics) {
  if (!token) return ERROR_INVALID_HANDLE;
  if (!(token.access() & TOKEN_QUERY)) return ERROR_ACCESS_DENIED;
  const Identity& identity = token.object()->identity();
  statistics->token_id = token.object()->token_id();
  statistics->authentication_id = identity.logon_id;
  if (identity.logon_id == LUID{0, 0} && identity.uid == 0) {
    statistics->authentication_id = LUID{0x3E7, 0};
  }
  statistics->token_type = token.type();
  statistics->impersonation_level = token.type() == TokenImpersonation ? SecurityImpersonation : 0;
  return ERROR_SUCCESS;
}

DWORD DuplicateTokenHandle(const Token& source, Token* target) {
  if (!source || target == nullptr) return ERROR_INVALID_HANDLE;
  *target = source;
  return ERROR_SUCCESS;
}

DWORD DuplicateToken(const Token& source, DWORD /*impersonation_level*/, Token* duplicate) {
  if (!source || duplicate == nullptr) return ERROR_INVALID_HANDLE;
  if (!(source.access() & TOKEN_DUPLICATE)) return ERROR_ACCESS_DENIED;
  *duplicate = Token(source.object(), TOKEN_IMPERSONATE | TOKEN_QUERY, TokenImpersonation);
  return ERROR_SUCCESS;
}

DWORD GetTokenPrimaryGroup(const Token& token, Sid* group) {
  if (!token) return ERROR_INVALID_HANDLE;
  if (!(token.access() & TOKEN_QUERY)) return ERROR_ACCESS_DENIED;
  const Identity& identity = token.object()->identity();
  *group = identity.uid == 0 ? LocalSystemSid() : SidFromGid(identity.gid);
  return ERROR_SUCCESS;
}

DWORD GetTokenDefaultDacl(const Token& token, std::vector<std::pair<Sid, DWORD>>* allowed) {
  if (!token) return ERROR_INVALID_HANDLE;
  if (!(token.access() & TOKEN_QUERY)) return ERROR_ACCESS_DENIED;
  constexpr DWORD kGenericAll = 0x10000000;
  constexpr DWORD kReadExecute = 0x80000000 | 0x20000000 | 0x00020000;
  allowed->clear();
  if (token.object()->identity().uid == 0) {
    allowed->emplace_back(LocalSystemSid(), kGenericAll);
    allowed->emplace_back(BuiltinAdministratorsSid(), kReadExecute);
  } else {
    allowed->emplace_back(token.object()->user(), kGenericAll);
    allowed->emplace_back(LocalSystemSid(), kGenericAll);
  }
  return ERROR_SUCCESS;
}

DWORD LookupPrivilegeValue(std::wstring_view name, LUID* luid) {
  for (const auto& p : kPrivileges) {
    if (EqualsNoCase(name, p.name)) {
      *luid = LUID{p.luid, 0};
      return ERROR_SUCCESS;
    }
  }
  return ERROR_NO_SUCH_PRIVILEGE;
}

DWORD AdjustTokenPrivileges(const Token& token, const std::vector<LuidAndAttributes>& changes,
                            bool* not_all_assigned) {
  if (!token) return ERROR_INVALID_HANDLE;
  if (!(token.access() & TOKEN_ADJUST_PRIVILEGES)) return ERROR_ACCESS_DENIED;
  bool missing = false;
  for (const auto& change : changes) {
    if (!token.object()->Adjust(change)) missing = true;
  }
  if (not_all_assigned) *not_all_assigned = missing;
  return ERROR_SUCCESS;
}

bool PrivilegeEnabled(const Token& token, const LUID& luid) {
  if (!token) return false;
  for (const auto& p : token.object()->privileges()) {
    if (p.luid == luid) return (p.attributes & SE_PRIVILEGE_ENABLED) != 0;
  }
  return false;
}

namespace testing {
void SetCurrentProcessIdentity(std::optional<Identity> identity) {
  std::lock_guard lock(IdentityMutex());
  IdentityOverride() = std::move(identity);
  ProcessTokenSlot().reset();
}
void FailNextOpenProcessToken(DWORD code) {
  next_open_failure = code;
}
}  // namespace testing

}  // namespace platform::security
