// The network management calls of netapi32 the audit collectors make on the
// local computer: users, global and local groups, the workstation and its
// domain role, over the local accounts (local_accounts.h) and the domain table
// (account.h). Every answer is one block of ours: the structures first, the
// texts and SIDs they point to behind them, so that NetApiBufferFree (or
// DsRoleFreeMemory) releases it whole; freeing anything else is refused.
// Only the local computer answers: a null or empty server name, or
// "\\<computer name>"; any other server gives ERROR_BAD_NETPATH (53).
#pragma once

#include <cstddef>

#include "platform/base/guid.h"
#include "platform/base/win_types.h"

namespace platform::security {

using NET_API_STATUS = DWORD;
inline constexpr NET_API_STATUS NERR_Success = 0;
inline constexpr NET_API_STATUS NERR_UserNotFound = 2221;
inline constexpr NET_API_STATUS NERR_InvalidComputer = 2351;
// NERR_GroupNotFound (2220) is in account.h.

inline constexpr DWORD MAX_PREFERRED_LENGTH = 0xFFFFFFFF;
inline constexpr DWORD FILTER_NORMAL_ACCOUNT = 0x0002;
inline constexpr DWORD LG_INCLUDE_INDIRECT = 0x0001;
inline constexpr DWORD PLATFORM_ID_NT = 500;
inline constexpr DWORD SE_GROUP_MANDATORY_ATTRIBUTE = 0x1;
inline constexpr DWORD SE_GROUP_ENABLED_BY_DEFAULT_ATTRIBUTE = 0x2;
inline constexpr DWORD SE_GROUP_ENABLED_ATTRIBUTE = 0x4;

struct USER_INFO_0 {
  wchar_t* usri0_name;
};
static_assert(sizeof(USER_INFO_0) == 8);

struct USER_INFO_4 {
  wchar_t* usri4_name;
  wchar_t* usri4_password;  // always null: passwords are never handed out
  DWORD usri4_password_age;
  DWORD usri4_priv;
  wchar_t* usri4_home_dir;
  wchar_t* usri4_comment;
  DWORD usri4_flags;
  wchar_t* usri4_script_path;
  DWORD usri4_auth_flags;
  wchar_t* usri4_full_name;
  wchar_t* usri4_usr_comment;
  wchar_t* usri4_parms;
  wchar_t* usri4_workstations;
  DWORD usri4_last_logon;
  DWORD usri4_last_logoff;
  DWORD usri4_acct_expires;
  DWORD usri4_max_storage;
  DWORD usri4_units_per_week;
  BYTE* usri4_logon_hours;
  DWORD usri4_bad_pw_count;
  DWORD usri4_num_logons;
  wchar_t* usri4_logon_server;
  DWORD usri4_country_code;
  DWORD usri4_code_page;
  void* usri4_user_sid;  // binary SID inside the block
  DWORD usri4_primary_group_id;
  wchar_t* usri4_profile;
  wchar_t* usri4_home_dir_drive;
  DWORD usri4_password_expired;
};
static_assert(offsetof(USER_INFO_4, usri4_flags) == 40);
static_assert(offsetof(USER_INFO_4, usri4_last_logon) == 96);
static_assert(offsetof(USER_INFO_4, usri4_user_sid) == 152);
static_assert(sizeof(USER_INFO_4) == 192);

inline constexpr DWORD USER_PRIV_GUEST = 0;
inline constexpr DWORD USER_PRIV_USER = 1;
inline constexpr DWORD USER_PRIV_ADMIN = 2;
inline constexpr DWORD TIMEQ_FOREVER = 0xFFFFFFFF;
inline constexpr DWORD USER_MAXSTORAGE_UNLIMITED = 0xFFFFFFFF;

struct LOCALGROUP_USERS_INFO_0 {
  wchar_t* lgrui0_name;
};
static_assert(sizeof(LOCALGROUP_USERS_INFO_0) == 8);

struct LOCALGROUP_INFO_0 {
  wchar_t* lgrpi0_name;
};
static_assert(sizeof(LOCALGROUP_INFO_0) == 8);

struct LOCALGROUP_INFO_1 {
  wchar_t* lgrpi1_name;
  wchar_t* lgrpi1_comment;
};
static_assert(sizeof(LOCALGROUP_INFO_1) == 16);

struct NET_DISPLAY_GROUP {
  wchar_t* grpi3_name;
  wchar_t* grpi3_comment;
  DWORD grpi3_group_id;
  DWORD grpi3_attributes;
  DWORD grpi3_next_index;
};
static_assert(sizeof(NET_DISPLAY_GROUP) == 32);

struct GROUP_INFO_3 {
  wchar_t* grpi3_name;
  wchar_t* grpi3_comment;
  void* grpi3_group_sid;  // binary SID inside the block
  DWORD grpi3_attributes;
};
static_assert(sizeof(GROUP_INFO_3) == 32);

struct WKSTA_INFO_100 {
  DWORD wki100_platform_id;
  wchar_t* wki100_computername;
  wchar_t* wki100_langroup;
  DWORD wki100_ver_major;
  DWORD wki100_ver_minor;
};
static_assert(sizeof(WKSTA_INFO_100) == 32);

enum DSROLE_MACHINE_ROLE : int {
  DsRole_RoleStandaloneWorkstation = 0,
  DsRole_RoleMemberWorkstation = 1,
  DsRole_RoleStandaloneServer = 2,
  DsRole_RoleMemberServer = 3,
  DsRole_RoleBackupDomainController = 4,
  DsRole_RolePrimaryDomainController = 5,
};
enum DSROLE_PRIMARY_DOMAIN_INFO_LEVEL : int {
  DsRolePrimaryDomainInfoBasic = 1,
  DsRoleUpgradeStatus = 2,
  DsRoleOperationState = 3,
};
inline constexpr ULONG DSROLE_PRIMARY_DOMAIN_GUID_PRESENT = 0x01000000;

struct DSROLE_PRIMARY_DOMAIN_INFO_BASIC {
  DSROLE_MACHINE_ROLE MachineRole;
  ULONG Flags;
  wchar_t* DomainNameFlat;
  wchar_t* DomainNameDns;  // null for a workgroup
  wchar_t* DomainForestName;
  GUID DomainGuid;
};
static_assert(sizeof(DSROLE_PRIMARY_DOMAIN_INFO_BASIC) == 48);

// NetUserEnum at levels 0 and 4 (USER_INFO_0/4) of the accounts the filter
// names (0 or FILTER_NORMAL_ACCOUNT: all of them; other filters none). With a
// preferred length the entries that fit (at least one) come back with
// ERROR_MORE_DATA and the resume handle set for the next call.
NET_API_STATUS NetUserEnum(const wchar_t* server, DWORD level, DWORD filter, BYTE** buffer,
                           DWORD preferred_length, DWORD* entries_read, DWORD* total_entries,
                           DWORD* resume_handle);
// NetUserGetInfo at levels 0 and 4; NERR_UserNotFound for an unknown name.
NET_API_STATUS NetUserGetInfo(const wchar_t* server, const wchar_t* user, DWORD level,
                              BYTE** buffer);
// NetUserGetLocalGroups at level 0: the built-in local groups the user is in.
// Memberships are direct only: the host's global groups hold no local group.
NET_API_STATUS NetUserGetLocalGroups(const wchar_t* server, const wchar_t* user, DWORD level,
                                     DWORD flags, BYTE** buffer, DWORD preferred_length,
                                     DWORD* entries_read, DWORD* total_entries);
// NetQueryDisplayInformation at level 3 (NET_DISPLAY_GROUP): "None" and the
// domain table's global groups from `index` on, at most `entries_requested`;
// ERROR_MORE_DATA while groups remain, each entry's grpi3_next_index being
// the index to go on from.
NET_API_STATUS NetQueryDisplayInformation(const wchar_t* server, DWORD level, DWORD index,
                                          DWORD entries_requested, DWORD preferred_length,
                                          DWORD* returned_count, void** buffer);
// NetGroupGetInfo at level 3; NERR_GroupNotFound for an unknown group or one
// of the domain table without a SID (no AddDomainAccount of its name).
NET_API_STATUS NetGroupGetInfo(const wchar_t* server, const wchar_t* group, DWORD level,
                               BYTE** buffer);
// NetLocalGroupEnum at levels 0 and 1, paged like NetUserEnum.
NET_API_STATUS NetLocalGroupEnum(const wchar_t* server, DWORD level, BYTE** buffer,
                                 DWORD preferred_length, DWORD* entries_read, DWORD* total_entries,
                                 DWORD* resume_handle);
// NetWkstaGetInfo at level 100: the LAN group is "WORKGROUP", or the flat name
// of the domain test control joined.
NET_API_STATUS NetWkstaGetInfo(const wchar_t* server, DWORD level, BYTE** buffer);
// ERROR_INVALID_PARAMETER for a pointer these calls did not hand out.
NET_API_STATUS NetApiBufferFree(void* buffer);

// DsRoleGetPrimaryDomainInformation at DsRolePrimaryDomainInfoBasic: a
// standalone workstation of "WORKGROUP", or a member workstation of the domain
// test control joined (flat, DNS and forest names, GUID).
DWORD DsRoleGetPrimaryDomainInformation(const wchar_t* server,
                                        DSROLE_PRIMARY_DOMAIN_INFO_LEVEL level, BYTE** buffer);
// Pointers these calls did not hand out are left alone.
void DsRoleFreeMemory(void* buffer);

namespace testing {
// Blocks handed out and not yet freed, for leak checks.
std::size_t LiveNetApiBuffers();
}  // namespace testing

}  // namespace platform::security
