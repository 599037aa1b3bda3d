#include "platform/security/netapi.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/os_identity.h"
#include "platform/base/text.h"
#include "platform/security/account.h"
#include "platform/security/local_accounts.h"
#include "platform/security/returned_blocks.h"
#include "platform/security/sid.h"

namespace platform::security {

namespace {

// ---- blocks handed to callers ----

// Never destroyed: callers may free blocks while static objects go away.
ReturnedBlocks& NetBlocks() {
  static auto* blocks = new ReturnedBlocks;
  return *blocks;
}

std::size_t EntrySize(std::size_t record_size, const BlockPieces& pieces) {
  std::size_t size = record_size;
  for (const auto& piece : pieces) size += Align8(piece.size());
  return size;
}

// One block of `Record`s for `entries`, each filled by `fill(record, index,
// pointers to its pieces)`. An empty list gives no block.
template <class Record, class Fill>
NET_API_STATUS MakeBlock(const std::vector<BlockPieces>& entries, Fill fill, BYTE** buffer) {
  *buffer = nullptr;
  if (entries.empty()) return NERR_Success;
  Record* block = NetBlocks().Pack<Record>(entries, fill);
  if (!block) return ERROR_NOT_ENOUGH_MEMORY;
  *buffer = reinterpret_cast<BYTE*>(block);
  return NERR_Success;
}

wchar_t* Text(BYTE* piece) {
  return reinterpret_cast<wchar_t*>(piece);
}

// The entries from `first` that fit the preferred length, at least one.
std::size_t FittingCount(const std::vector<BlockPieces>& all, std::size_t first,
                         std::size_t record_size, DWORD preferred) {
  if (preferred == MAX_PREFERRED_LENGTH) return all.size() - first;
  std::size_t count = 0;
  std::size_t used = 0;
  for (std::size_t i = first; i < all.size(); ++i) {
    used += EntrySize(record_size, all[i]);
    if (count > 0 && used > preferred) break;
    ++count;
  }
  return count;
}

// Paged enumeration with a resume handle: the next entries from *resume,
// ERROR_MORE_DATA while some remain.
template <class Record, class Fill>
NET_API_STATUS EnumeratePage(const std::vector<BlockPieces>& all, Fill fill, BYTE** buffer,
                             DWORD preferred, DWORD* entries_read, DWORD* total_entries,
                             DWORD* resume_handle) {
  const std::size_t first = resume_handle ? *resume_handle : 0;
  *entries_read = 0;
  *total_entries = static_cast<DWORD>(all.size());
  *buffer = nullptr;
  if (first > all.size()) return ERROR_INVALID_PARAMETER;
  const std::size_t count = FittingCount(all, first, sizeof(Record), preferred);
  const std::vector<BlockPieces> page(all.begin() + static_cast<std::ptrdiff_t>(first),
                                      all.begin() + static_cast<std::ptrdiff_t>(first + count));
  if (NET_API_STATUS rc = MakeBlock<Record>(
          page,
          [&](Record& r, std::size_t i, const std::vector<BYTE*>& p) { fill(r, first + i, p); },
          buffer);
      rc != NERR_Success)
    return rc;
  *entries_read = static_cast<DWORD>(count);
  const bool more = first + count < all.size();
  if (resume_handle) *resume_handle = more ? static_cast<DWORD>(first + count) : 0;
  return more ? ERROR_MORE_DATA : NERR_Success;
}

// ---- what the calls answer from ----

bool IsLocalServer(const wchar_t* server) {
  if (server == nullptr || *server == L'\0') return true;
  std::wstring_view name(server);
  while (!name.empty() && name.front() == L'\\') name.remove_prefix(1);
  return EqualsNoCase(name, GetComputerName());
}

DWORD Priv(const LocalAccount& account) {
  const auto& groups = account.localGroups;
  if (std::find(groups.begin(), groups.end(), L"Administrators") != groups.end())
    return USER_PRIV_ADMIN;
  if (std::find(groups.begin(), groups.end(), L"Users") != groups.end()) return USER_PRIV_USER;
  return USER_PRIV_GUEST;
}

BlockPieces UserPieces(const LocalAccount& a, DWORD level) {
  if (level == 0) return {TextPiece(a.name)};
  // Level 4: name, home directory, comment, script path, full name, user
  // comment, parameters, workstations, logon server, SID, logon hours,
  // profile, home drive.
  return {TextPiece(a.name),
          TextPiece(a.homeDirectory),
          TextPiece(a.comment),
          TextPiece(a.scriptPath),
          TextPiece(a.fullName),
          TextPiece(L""),
          TextPiece(L""),
          TextPiece(L""),
          TextPiece(L"\\\\*"),
          SidToBinary(a.sid),
          std::vector<BYTE>(21, 0xFF),
          TextPiece(L""),
          TextPiece(L"")};
}

void FillUser4(USER_INFO_4& r, const LocalAccount& a, const std::vector<BYTE*>& p) {
  r.usri4_name = Text(p[0]);
  r.usri4_password = nullptr;
  r.usri4_password_age = a.passwordAge;
  r.usri4_priv = Priv(a);
  r.usri4_home_dir = Text(p[1]);
  r.usri4_comment = Text(p[2]);
  r.usri4_flags = a.flags;
  r.usri4_script_path = Text(p[3]);
  r.usri4_full_name = Text(p[4]);
  r.usri4_usr_comment = Text(p[5]);
  r.usri4_parms = Text(p[6]);
  r.usri4_workstations = Text(p[7]);
  r.usri4_last_logon = static_cast<DWORD>(std::clamp<std::int64_t>(a.lastLogon, 0, 0xFFFFFFFF));
  r.usri4_acct_expires = TIMEQ_FOREVER;
  r.usri4_max_storage = USER_MAXSTORAGE_UNLIMITED;
  r.usri4_units_per_week = 168;
  r.usri4_logon_server = Text(p[8]);
  r.usri4_user_sid = p[9];
  r.usri4_logon_hours = p[10];
  r.usri4_primary_group_id = DOMAIN_GROUP_RID_USERS;
  r.usri4_profile = Text(p[11]);
  r.usri4_home_dir_drive = Text(p[12]);
}

// Levels 0 and 4; the caller has refused every other level.
NET_API_STATUS EnumerateUsers(const std::vector<LocalAccount>& accounts, DWORD level, BYTE** buffer,
                              DWORD preferred, DWORD* read, DWORD* total, DWORD* resume) {
  std::vector<BlockPieces> all;
  for (const auto& a : accounts) all.push_back(UserPieces(a, level));
  if (level == 0) {
    return EnumeratePage<USER_INFO_0>(
        all,
        [](USER_INFO_0& r, std::size_t, const std::vector<BYTE*>& p) { r.usri0_name = Text(p[0]); },
        buffer, preferred, read, total, resume);
  }
  return EnumeratePage<USER_INFO_4>(
      all,
      [&](USER_INFO_4& r, std::size_t i, const std::vector<BYTE*>& p) {
        FillUser4(r, accounts[i], p);
      },
      buffer, preferred, read, total, resume);
}

// The global groups of the host: "None", which every local account is in on
// a computer outside a domain, and the domain table's groups.
struct GlobalGroup {
  std::wstring name;
  std::wstring comment;
  std::optional<Sid> sid;
};

GlobalGroup NoneGroup() {
  return {L"None", L"Ordinary users", MachineAccountSid(DOMAIN_GROUP_RID_USERS)};
}

GlobalGroup DomainGroup(const std::wstring& name) {
  GlobalGroup group{name, L"", std::nullopt};
  Sid sid;
  std::wstring domain;
  if (LookupAccountName(name, &sid, &domain) == ERROR_SUCCESS) group.sid = sid;
  return group;
}

std::vector<GlobalGroup> GlobalGroups() {
  std::vector<GlobalGroup> groups = {NoneGroup()};
  for (const auto& name : GlobalGroupNames()) groups.push_back(DomainGroup(name));
  return groups;
}

// The first of GlobalGroups() with that name, its SID the only one looked up.
std::optional<GlobalGroup> FindGlobalGroup(std::wstring_view name) {
  GlobalGroup none = NoneGroup();
  if (EqualsNoCase(none.name, name)) return none;
  for (const auto& group : GlobalGroupNames())
    if (EqualsNoCase(group, name)) return DomainGroup(group);
  return std::nullopt;
}

constexpr DWORD kGroupAttributes = SE_GROUP_MANDATORY_ATTRIBUTE |
                                   SE_GROUP_ENABLED_BY_DEFAULT_ATTRIBUTE |
                                   SE_GROUP_ENABLED_ATTRIBUTE;

}  // namespace

NET_API_STATUS NetUserEnum(const wchar_t* server, DWORD level, DWORD filter, BYTE** buffer,
                           DWORD preferred_length, DWORD* entries_read, DWORD* total_entries,
                           DWORD* resume_handle) {
  if (!buffer || !entries_read || !total_entries) return ERROR_INVALID_PARAMETER;
  *buffer = nullptr;
  if (!IsLocalServer(server)) return ERROR_BAD_NETPATH;
  if (level != 0 && level != 4) return ERROR_INVALID_LEVEL;
  // Every local account is a normal account; trust and machine accounts do
  // not exist here.
  std::vector<LocalAccount> accounts;
  if (filter == 0 || (filter & FILTER_NORMAL_ACCOUNT)) accounts = LocalAccounts();
  return EnumerateUsers(accounts, level, buffer, preferred_length, entries_read, total_entries,
                        resume_handle);
}

NET_API_STATUS NetUserGetInfo(const wchar_t* server, const wchar_t* user, DWORD level,
                              BYTE** buffer) {
  if (!buffer || !user) return ERROR_INVALID_PARAMETER;
  *buffer = nullptr;
  if (!IsLocalServer(server)) return ERROR_BAD_NETPATH;
  if (level != 0 && level != 4) return ERROR_INVALID_LEVEL;
  auto account = FindLocalAccount(std::wstring_view(user));
  if (!account) return NERR_UserNotFound;
  DWORD read = 0;
  DWORD total = 0;
  return EnumerateUsers({*account}, level, buffer, MAX_PREFERRED_LENGTH, &read, &total, nullptr);
}

NET_API_STATUS NetUserGetLocalGroups(const wchar_t* server, const wchar_t* user, DWORD level,
                                     DWORD /*flags*/, BYTE** buffer, DWORD preferred_length,
                                     DWORD* entries_read, DWORD* total_entries) {
  if (!buffer || !user || !entries_read || !total_entries) return ERROR_INVALID_PARAMETER;
  *buffer = nullptr;
  *entries_read = 0;
  *total_entries = 0;
  if (!IsLocalServer(server)) return ERROR_BAD_NETPATH;
  if (level != 0) return ERROR_INVALID_LEVEL;
  auto account = FindLocalAccount(std::wstring_view(user));
  if (!account) return NERR_UserNotFound;
  std::vector<BlockPieces> all;
  for (const auto& group : BuiltinLocalGroups()) {
    const auto& mine = account->localGroups;
    if (std::find(mine.begin(), mine.end(), group.name) != mine.end())
      all.push_back({TextPiece(group.name)});
  }
  // No resume handle: a short preferred length gives the groups that fit.
  return EnumeratePage<LOCALGROUP_USERS_INFO_0>(
      all,
      [](LOCALGROUP_USERS_INFO_0& r, std::size_t, const std::vector<BYTE*>& p) {
        r.lgrui0_name = Text(p[0]);
      },
      buffer, preferred_length, entries_read, total_entries, nullptr);
}

NET_API_STATUS NetQueryDisplayInformation(const wchar_t* server, DWORD level, DWORD index,
                                          DWORD entries_requested, DWORD preferred_length,
                                          DWORD* returned_count, void** buffer) {
  if (!buffer || !returned_count) return ERROR_INVALID_PARAMETER;
  *buffer = nullptr;
  *returned_count = 0;
  if (!IsLocalServer(server)) return ERROR_BAD_NETPATH;
  if (level != 3) return ERROR_INVALID_LEVEL;
  const auto groups = GlobalGroups();
  if (index >= groups.size()) return NERR_Success;
  std::vector<BlockPieces> all;
  for (const auto& g : groups) all.push_back({TextPiece(g.name), TextPiece(g.comment)});
  std::size_t count = FittingCount(all, index, sizeof(NET_DISPLAY_GROUP), preferred_length);
  if (entries_requested != 0) count = std::min<std::size_t>(count, entries_requested);
  const std::vector<BlockPieces> page(all.begin() + index, all.begin() + index + count);
  BYTE* block = nullptr;
  NET_API_STATUS rc = MakeBlock<NET_DISPLAY_GROUP>(
      page,
      [&](NET_DISPLAY_GROUP& r, std::size_t i, const std::vector<BYTE*>& p) {
        const GlobalGroup& g = groups[index + i];
        r.grpi3_name = Text(p[0]);
        r.grpi3_comment = Text(p[1]);
        r.grpi3_group_id = g.sid ? g.sid->sub_authorities.back() : 0;
        r.grpi3_attributes = kGroupAttributes;
        r.grpi3_next_index = static_cast<DWORD>(index + i + 1);
      },
      &block);
  if (rc != NERR_Success) return rc;
  *buffer = block;
  *returned_count = static_cast<DWORD>(count);
  return index + count < groups.size() ? ERROR_MORE_DATA : NERR_Success;
}

NET_API_STATUS NetGroupGetInfo(const wchar_t* server, const wchar_t* group, DWORD level,
                               BYTE** buffer) {
  if (!buffer || !group) return ERROR_INVALID_PARAMETER;
  *buffer = nullptr;
  if (!IsLocalServer(server)) return ERROR_BAD_NETPATH;
  if (level != 3) return ERROR_INVALID_LEVEL;
  const std::optional<GlobalGroup> g = FindGlobalGroup(group);
  if (!g || !g->sid) return NERR_GroupNotFound;
  const std::vector<BlockPieces> one = {
      {TextPiece(g->name), TextPiece(g->comment), SidToBinary(*g->sid)}};
  return MakeBlock<GROUP_INFO_3>(
      one,
      [](GROUP_INFO_3& r, std::size_t, const std::vector<BYTE*>& p) {
        r.grpi3_name = Text(p[0]);
        r.grpi3_comment = Text(p[1]);
        r.grpi3_group_sid = p[2];
        r.grpi3_attributes = kGroupAttributes;
      },
      buffer);
}

NET_API_STATUS NetLocalGroupEnum(const wchar_t* server, DWORD level, BYTE** buffer,
                                 DWORD preferred_length, DWORD* entries_read, DWORD* total_entries,
                                 DWORD* resume_handle) {
  if (!buffer || !entries_read || !total_entries) return ERROR_INVALID_PARAMETER;
  *buffer = nullptr;
  if (!IsLocalServer(server)) return ERROR_BAD_NETPATH;
  const auto& groups = BuiltinLocalGroups();
  std::vector<BlockPieces> all;
  for (const auto& g : groups) {
    if (level == 0) {
      all.push_back({TextPiece(g.name)});
    } else {
      all.push_back({TextPiece(g.name), TextPiece(g.comment)});
    }
  }
  if (level == 0) {
    return EnumeratePage<LOCALGROUP_INFO_0>(
        all,
        [](LOCALGROUP_INFO_0& r, std::size_t, const std::vector<BYTE*>& p) {
          r.lgrpi0_name = Text(p[0]);
        },
        buffer, preferred_length, entries_read, total_entries, resume_handle);
  }
  if (level != 1) return ERROR_INVALID_LEVEL;
  return EnumeratePage<LOCALGROUP_INFO_1>(
      all,
      [](LOCALGROUP_INFO_1& r, std::size_t, const std::vector<BYTE*>& p) {
        r.lgrpi1_name = Text(p[0]);
        r.lgrpi1_comment = Text(p[1]);
      },
      buffer, preferred_length, entries_read, total_entries, resume_handle);
}

NET_API_STATUS NetWkstaGetInfo(const wchar_t* server, DWORD level, BYTE** buffer) {
  if (!buffer) return ERROR_INVALID_PARAMETER;
  *buffer = nullptr;
  if (!IsLocalServer(server)) return ERROR_BAD_NETPATH;
  if (level != 100) return ERROR_INVALID_LEVEL;
  const auto joined = JoinedDomain();
  const std::wstring lan_group = joined ? joined->flatName : std::wstring(kWorkgroupName);
  const OsIdentity os = GetOsIdentity();
  const std::vector<BlockPieces> one = {{TextPiece(GetComputerName()), TextPiece(lan_group)}};
  return MakeBlock<WKSTA_INFO_100>(
      one,
      [&](WKSTA_INFO_100& r, std::size_t, const std::vector<BYTE*>& p) {
        r.wki100_platform_id = PLATFORM_ID_NT;
        r.wki100_computername = Text(p[0]);
        r.wki100_langroup = Text(p[1]);
        r.wki100_ver_major = os.major_version;
        r.wki100_ver_minor = os.minor_version;
      },
      buffer);
}

NET_API_STATUS NetApiBufferFree(void* buffer) {
  if (buffer == nullptr) return NERR_Success;
  return NetBlocks().Free(buffer) ? NERR_Success : ERROR_INVALID_PARAMETER;
}

DWORD DsRoleGetPrimaryDomainInformation(const wchar_t* server,
                                        DSROLE_PRIMARY_DOMAIN_INFO_LEVEL level, BYTE** buffer) {
  if (!buffer) return ERROR_INVALID_PARAMETER;
  *buffer = nullptr;
  if (!IsLocalServer(server)) return ERROR_BAD_NETPATH;
  if (level != DsRolePrimaryDomainInfoBasic) return ERROR_INVALID_PARAMETER;
  const auto joined = JoinedDomain();
  BlockPieces pieces = {TextPiece(joined ? joined->flatName : std::wstring(kWorkgroupName))};
  if (joined) {
    pieces.push_back(TextPiece(joined->dnsName));
    pieces.push_back(TextPiece(joined->forestName));
  }
  return MakeBlock<DSROLE_PRIMARY_DOMAIN_INFO_BASIC>(
      {pieces},
      [&](DSROLE_PRIMARY_DOMAIN_INFO_BASIC& r, std::size_t, const std::vector<BYTE*>& p) {
        r.DomainNameFlat = Text(p[0]);
        if (joined) {
          r.MachineRole = DsRole_RoleMemberWorkstation;
          r.Flags = DSROLE_PRIMARY_DOMAIN_GUID_PRESENT;
          r.DomainNameDns = Text(p[1]);
          r.DomainForestName = Text(p[2]);
          r.DomainGuid = joined->guid;
        } else {
          r.MachineRole = DsRole_RoleStandaloneWorkstation;
        }
      },
      buffer);
}

void DsRoleFreeMemory(void* buffer) {
  if (buffer != nullptr) NetBlocks().Free(buffer);
}

namespace testing {

std::size_t LiveNetApiBuffers() {
  return NetBlocks().Live();
}

}  // namespace testing

}  // namespace platform::security
