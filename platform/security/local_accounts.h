// The local accounts of the host as the account database (SAM) would hold
// them: the host's login users (passwd entries with uid 1000-59999, their SIDs
// from SidFromUid, their state from /etc/shadow when it is readable) and the
// accounts of <root>/security/accounts.json, which `hostctl init` seeds with a
// disabled Administrator and a disabled Guest and which test control edits.
// Local groups are the built-in aliases; their members come from both.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/win_types.h"
#include "platform/security/sid.h"

namespace platform::security {

// USER_INFO flags (usri_flags).
inline constexpr DWORD UF_SCRIPT = 0x0001;
inline constexpr DWORD UF_ACCOUNTDISABLE = 0x0002;
inline constexpr DWORD UF_LOCKOUT = 0x0010;
inline constexpr DWORD UF_PASSWD_NOTREQD = 0x0020;
inline constexpr DWORD UF_NORMAL_ACCOUNT = 0x0200;
inline constexpr DWORD UF_DONT_EXPIRE_PASSWD = 0x10000;

struct LocalAccount {
  std::wstring name;
  std::wstring fullName;
  std::wstring comment;
  std::wstring homeDirectory;
  std::wstring scriptPath;
  DWORD flags = UF_SCRIPT | UF_NORMAL_ACCOUNT;
  Sid sid;
  std::int64_t lastLogon = 0;  // seconds since 1970, 0 when unknown
  DWORD passwordAge = 0;       // seconds since the password was last set
  // The local groups the account belongs to, directly.
  std::vector<std::wstring> localGroups;
};

// The stored accounts first (Administrator, Guest, ...), then the host's login
// users in passwd order. A stored account hides a host user of the same name.
std::vector<LocalAccount> LocalAccounts();
std::optional<LocalAccount> FindLocalAccount(std::wstring_view name);
std::optional<LocalAccount> FindLocalAccount(const Sid& sid);
// Only the stored accounts (no passwd walk, no shadow read), for the account
// look-ups that run often; host users are found through getpwuid there.
std::optional<LocalAccount> FindStoredAccount(std::wstring_view name);
std::optional<LocalAccount> FindStoredAccount(const Sid& sid);

struct LocalGroup {
  std::wstring name;
  std::wstring comment;
  Sid sid;
};
// The built-in aliases: Administrators, Users, Guests.
const std::vector<LocalGroup>& BuiltinLocalGroups();
// The member SIDs of a built-in alias; nullopt for any other SID.
std::optional<std::vector<Sid>> LocalGroupMembers(const Sid& group);

// `hostctl init`: writes accounts.json with the built-in Administrator (rid
// 500) and Guest (rid 501), both disabled, the Guest needing no password.
DWORD InitLocalAccounts();

namespace testing {

struct StoredAccount {
  std::wstring name;
  std::wstring fullName;
  std::wstring comment;
  DWORD flags = UF_SCRIPT | UF_NORMAL_ACCOUNT;
  std::vector<std::wstring> localGroups = {L"Users"};
  // Relative id under the machine's domain, 500-999 (below every id that
  // SidFromUid gives); 0 takes the next free one from 1000 down.
  DWORD rid = 0;
  // Seconds since 1970 when the password was last set; 0: never.
  std::int64_t passwordLastSet = 0;
};
// Adds or replaces the stored account of that name. ERROR_INVALID_PARAMETER
// for an empty name or a rid outside 500-999, ERROR_ALREADY_EXISTS for a rid
// another account holds.
DWORD AddLocalAccount(const StoredAccount& account);
bool RemoveLocalAccount(std::wstring_view name);
bool SetLocalAccountFlags(std::wstring_view name, DWORD flags);
bool SetLocalAccountLockedOut(std::wstring_view name, bool locked_out);
bool SetLocalAccountGroups(std::wstring_view name, std::vector<std::wstring> groups);
// Reads another shadow file instead of /etc/shadow (empty: /etc/shadow again).
void SetShadowFile(const std::filesystem::path& path);

}  // namespace testing

}  // namespace platform::security
