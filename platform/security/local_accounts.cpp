/*
 * Builds the host's local accounts from two sources: entries of a JSON store under the host root,
 * and passwd users in a uid range, completed from the shadow file and three administrator groups.
 * Stored entries are loaded first and hide host users of the same name, compared without case.
 * Accounts are not cached, so a look-up sees the files as they are at that moment. A full look-up
 * also adds the last interactive logon from the logon-session table, which the stored-only
 * look-ups and the group member list leave out. Edits lock the store, load it, change the list in
 * memory and write the whole file back.
 */
#include "platform/security/local_accounts.h"

#include <fcntl.h>
#include <grp.h>
#include <jansson.h>
#include <pwd.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <mutex>

#include "platform/base/host_root.h"
#include "platform/base/host_state.h"
#include "platform/base/text.h"
#include "platform/base/time.h"
#include "platform/security/logon_session.h"
#include "platform/security/state_lock.h"

namespace platform::security {

namespace {

// Both ends are included. Root (uid 0) and the usual nobody user (65534) fall outside, so they are
// not listed as accounts.
constexpr std::uint32_t kFirstLoginUid = 1000;
constexpr std::uint32_t kLastLoginUid = 59999;
// Both ends are included. ParseStored drops an entry outside this range and AddLocalAccount
// refuses one, which keeps stored SIDs apart from those that SidFromUid derives for host users.
constexpr DWORD kLowestStoredRid = 500;
constexpr DWORD kHighestStoredRid = 999;
// Longer names, texts and lists in the store are refused, so a damaged file
// cannot make the answers of the account calls arbitrarily large.
constexpr std::size_t kMaxStoredText = 1024;
constexpr std::size_t kMaxStoredAccounts = 4096;
// In bytes. A longer line is skipped and the lines after it are still read.
constexpr std::size_t kMaxShadowLine = 8192;
// 16 MiB. Unlike a long line, a larger file is not read at all, and host users then keep their
// default flags.
constexpr off_t kMaxShadowFile = 16 << 20;

std::filesystem::path StorePath() {
  return HostRoot() / "security" / "accounts.json";
}

struct Overrides {
  std::mutex mutex;
  std::filesystem::path shadow = "/etc/shadow";
};
// A function-local static is built on first use, so code that runs during static initialisation
// can call this too.
Overrides& TestOverrides() {
  static Overrides overrides;
  return overrides;
}

// Returns a copy made under the lock, so the caller can open the file without holding the mutex
// while SetShadowFile changes the path.
std::filesystem::path ShadowPath() {
  std::lock_guard lock(TestOverrides().mutex);
  return TestOverrides().shadow;
}

std::int64_t NowUnix() {
  return FileTimeToUnixSeconds(CurrentClock()->NowFileTime());
}

// Gives 0 for a time that was never set and for one in the future, as after a clock change. A set
// time of 1000 with a clock at 1600 gives 600. Ages beyond 32 bits stop at 0xFFFFFFFF instead of
// wrapping round to a small number.
DWORD AgeSince(std::int64_t set_at) {
  const std::int64_t now = NowUnix();
  if (set_at <= 0 || now <= set_at) return 0;
  return static_cast<DWORD>(std::min<std::int64_t>(now - set_at, 0xFFFFFFFF));
}

// ---- the stored accounts (accounts.json) ----

using JsonPtr = std::unique_ptr<json_t, decltype(&json_decref)>;

// Keeps two cases apart: a missing key is an empty text, while a value of the wrong type, one that
// is too long or one that does not convert is nullopt and makes ParseStored refuse the entry. The
// limit counts UTF-8 bytes, not characters.
std::optional<std::wstring> StoredText(json_t* object, const char* key) {
  json_t* value = json_object_get(object, key);
  if (value == nullptr) return std::wstring();
  if (!json_is_string(value) || json_string_length(value) > kMaxStoredText) return std::nullopt;
  return TryUtf8ToWide(std::string_view(json_string_value(value), json_string_length(value)));
}

// A missing optional number is 0; a missing required one refuses the entry.
std::optional<std::int64_t> StoredInteger(json_t* object, const char* key, std::int64_t low,
                                          std::int64_t high, bool required = false) {
  json_t* value = json_object_get(object, key);
  // The range is not applied to a missing value, so an optional number can be 0 even where `low`
  // is higher. That is why the rid is read as required.
  if (value == nullptr) return required ? std::nullopt : std::optional<std::int64_t>(0);
  if (!json_is_integer(value)) return std::nullopt;
  const json_int_t n = json_integer_value(value);
  if (n < low || n > high) return std::nullopt;
  return n;
}

// The alias name as the built-in table spells it; nullopt for other names.
std::optional<std::wstring> AliasName(std::wstring_view name) {
  for (const auto& group : BuiltinLocalGroups()) {
    // Returning the table's spelling lets later code compare group names exactly: "administrators"
    // in the file becomes "Administrators" in the account.
    if (EqualsNoCase(group.name, name)) return group.name;
  }
  return std::nullopt;
}

// Wrong scalar fields refuse the whole entry, so no half-filled account reaches the list. Group
// names are treated more gently: an unknown name is left out, but an element that is not a string,
// or not convertible, refuses the entry.
std::optional<testing::StoredAccount> ParseStored(json_t* entry) {
  if (!json_is_object(entry)) return std::nullopt;
  testing::StoredAccount account;
  auto name = StoredText(entry, "name");
  auto full = StoredText(entry, "fullName");
  auto comment = StoredText(entry, "comment");
  auto rid = StoredInteger(entry, "rid", kLowestStoredRid, kHighestStoredRid, true);
  auto flags = StoredInteger(entry, "flags", 0, 0xFFFFFFFF);
  auto set_at = StoredInteger(entry, "passwordLastSet", 0, INT64_MAX);
  // Must come before the moves below, which dereference these optionals. An empty name is refused
  // here because StoredText reports a missing name as an empty text.
  if (!name || name->empty() || !full || !comment || !rid || !flags || !set_at) return std::nullopt;
  account.name = std::move(*name);
  account.fullName = std::move(*full);
  account.comment = std::move(*comment);
  account.rid = static_cast<DWORD>(*rid);
  account.flags = static_cast<DWORD>(*flags);
  account.passwordLastSet = *set_at;
  // A new StoredAccount starts as a member of Users. Without this, each loaded account would gain
  // that group on top of its own list, and an entry with no "localGroups" would be in Users
  // instead of in no group.
  account.localGroups.clear();
  json_t* groups = json_object_get(entry, "localGroups");
  if (groups != nullptr) {
    if (!json_is_array(groups)) return std::nullopt;
    std::size_t i;
    json_t* group;
    json_array_foreach(groups, i, group) {
      if (!json_is_string(group)) return std::nullopt;
      auto text = TryUtf8ToWide(json_string_value(group));
      if (!text) return std::nullopt;
      // Only the aliases the platform knows have members.
      if (auto alias = AliasName(*text)) account.localGroups.push_back(*alias);
    }
  }
  return account;
}

// A malformed entry is skipped; an unreadable file gives no stored accounts.
std::vector<testing::StoredAccount> LoadStored() {
  json_error_t error;
  // With JSON_REJECT_DUPLICATES, a key that occurs twice in one object fails the whole load, not
  // just that entry. The result is then the same as for a missing file: no stored accounts.
  JsonPtr root(json_load_file(StorePath().c_str(), JSON_REJECT_DUPLICATES, &error), &json_decref);
  std::vector<testing::StoredAccount> accounts;
  if (!root || !json_is_object(root.get())) return accounts;
  json_t* list = json_object_get(root.get(), "accounts");
  // Also covers a missing "accounts" key, since json_is_array is false for a null pointer.
  if (!json_is_array(list)) return accounts;
  std::size_t i;
  json_t* entry;
  json_array_foreach(list, i, entry) {
    if (accounts.size() == kMaxStoredAccounts) break;
    auto account = ParseStored(entry);
    if (!account) continue;
    // The first entry wins. After "Guest" with rid 501, both "guest" with rid 502 and "Other" with
    // rid 501 are dropped. A name and a rid therefore each identify at most one stored account,
    // and the look-ups can stop at their first match.
    const bool taken = std::any_of(accounts.begin(), accounts.end(), [&](const auto& a) {
      return a.rid == account->rid || EqualsNoCase(a.name, account->name);
    });
    if (!taken) accounts.push_back(std::move(*account));
  }
  return accounts;
}

// Writes the complete list in place of the old file, so the caller must pass all accounts to keep.
// Entries that LoadStored skipped are not in that list and do not come back. EditStore and
// InitLocalAccounts hold the store lock around this call.
DWORD SaveStored(const std::vector<testing::StoredAccount>& accounts) {
  JsonPtr list(json_array(), &json_decref);
  for (const auto& a : accounts) {
    json_t* entry = json_object();
    // The _new calls take over the reference of the value they are given, so entries, groups and
    // strings need no release of their own here.
    json_object_set_new(entry, "name", json_string(WideToUtf8(a.name).c_str()));
    json_object_set_new(entry, "rid", json_integer(a.rid));
    json_object_set_new(entry, "fullName", json_string(WideToUtf8(a.fullName).c_str()));
    json_object_set_new(entry, "comment", json_string(WideToUtf8(a.comment).c_str()));
    json_object_set_new(entry, "flags", json_integer(a.flags));
    json_t* groups = json_array();
    for (const auto& g : a.localGroups)
      json_array_append_new(groups, json_string(WideToUtf8(g).c_str()));
    json_object_set_new(entry, "localGroups", groups);
    json_object_set_new(entry, "passwordLastSet", json_integer(a.passwordLastSet));
    json_array_append_new(list.get(), entry);
  }
  JsonPtr root(json_object(), &json_decref);
  // The plain setter adds a reference instead of taking one over. `list` keeps its own and both
  // pointers can release theirs at the end.
  json_object_set(root.get(), "accounts", list.get());
  // json_dumps returns a malloc'ed string that the caller frees.
  std::unique_ptr<char, decltype(&std::free)> text(json_dumps(root.get(), JSON_INDENT(2)),
                                                   &std::free);
  if (!text) return ERROR_NOT_ENOUGH_MEMORY;
  // The folder comes first, as the store may be written before anything else has made it.
  if (!CreateStateFolder(StorePath().parent_path(), kOwnerOnlyFolderMode) ||
      !ReplaceStateFile(StorePath(), std::string(text.get()) + "\n", kOwnerOnlyFileMode))
    return ERROR_CANTWRITE;
  return ERROR_SUCCESS;
}

// ---- the host's login users ----

struct ShadowState {
  // Holds just the bits derived from the shadow line. HostAccounts adds them to the default flags
  // of a LocalAccount, so 0 means nothing special and not an account without flags.
  DWORD flags = 0;
  DWORD passwordAge = 0;
};

bool AllDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Empty, signed and other non-digit fields give nullopt, which the caller treats as no date. Nine
// digits at most keep the later multiplication by 86400 far inside 64 bits.
std::optional<std::int64_t> Days(std::string_view text) {
  if (!AllDigits(text) || text.size() > 9) return std::nullopt;
  std::int64_t days = 0;
  std::from_chars(text.data(), text.data() + text.size(), days);
  return days;
}

// One shadow line: "name:password:lastchg:min:max:warn:inactive:expire:".
// Only what the flags need is derived; the password field itself is never
// copied out of the line.
std::optional<std::pair<std::string, ShadowState>> ParseShadowLine(std::string_view line) {
  // The fields are views into the line. "ann:!x:19000:0:99999:7::" splits into eight fields and
  // gives UF_ACCOUNTDISABLE for the "!", UF_DONT_EXPIRE_PASSWD for the 99999, and an age counted
  // from 19000 * 86400 = 1641600000 seconds.
  std::string_view fields[9];
  std::size_t count = 0;
  while (count < 9) {
    const auto colon = line.find(':');
    fields[count++] = line.substr(0, colon);
    // At the last field there is no colon left, and substr has already taken the rest of the line.
    if (colon == std::string_view::npos) break;
    line.remove_prefix(colon + 1);
  }
  // Eight fields are the least that contain the expiry date in fields[7]. The ninth may be
  // missing.
  if (count < 8 || fields[0].empty()) return std::nullopt;
  ShadowState state;
  const std::string_view password = fields[1];
  if (password.empty()) state.flags |= UF_PASSWD_NOTREQD;
  // "!" in front locks the password (usermod -L, passwd -l).
  if (!password.empty() && password.front() == '!') state.flags |= UF_ACCOUNTDISABLE;
  const std::int64_t today = NowUnix() / 86400;
  // Shadow dates are whole days since 1970. The account counts as disabled from the expiry day
  // itself: on day 20000 an expiry of 20000 disables it and 20001 does not. An empty field sets no
  // expiry.
  if (auto expire = Days(fields[7]); expire && *expire <= today) state.flags |= UF_ACCOUNTDISABLE;
  // A change date of 0 asks for a new password at the next login and is not a real date, so the
  // age stays 0.
  if (auto changed = Days(fields[2]); changed && *changed > 0)
    state.passwordAge = AgeSince(*changed * 86400);
  if (fields[4].empty() || fields[4] == "99999") state.flags |= UF_DONT_EXPIRE_PASSWD;
  // The name is copied into a string of its own because ReadShadow wipes and frees the buffer that
  // the line points into.
  return std::make_pair(std::string(fields[0]), state);
}

// Shadow state by user name; empty when the file cannot be read (as an
// unprivileged process). The file is read into one buffer of its size that is
// wiped once parsed, so no password hash outlives the read.
std::vector<std::pair<std::string, ShadowState>> ReadShadow() {
  std::vector<std::pair<std::string, ShadowState>> states;
  const int fd = ::open(ShadowPath().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return states;
  struct stat st {};
  // Checked on the open descriptor, so the answer is about the very file that is read below, even
  // if the path is replaced meanwhile. Directories, pipes and devices are refused because their
  // st_size does not tell how much there is to read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxShadowFile) {
    ::close(fd);
    return states;
  }
  // Allocated once at full size. A buffer that grew while reading would free its earlier blocks
  // with password hashes still in them.
  std::vector<char> bytes(static_cast<std::size_t>(st.st_size));
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    // An error and an early end of file both stop the loop. The bytes read so far are still
    // parsed, which is why the view below uses `filled` and not the buffer size.
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
  }
  ::close(fd);
  std::string_view rest(bytes.data(), filled);
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    // Moving on before the length check lets `continue` skip a long line without looping on it. A
    // last line without a line end consumes the rest.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (line.size() > kMaxShadowLine) continue;
    if (auto parsed = ParseShadowLine(line)) states.push_back(std::move(*parsed));
  }
  // Has to follow the parse loop, whose views point into this buffer. A plain memset could be
  // optimised away, as the memory is freed right after it.
  explicit_bzero(bytes.data(), bytes.size());
  return states;
}

// The position of a passwd walk is shared by the whole process. Two walks at once would take
// entries from each other, so HostLoginUsers holds this from setpwent to endpwent.
std::mutex g_passwd_mutex;

struct HostUser {
  std::uint32_t uid = 0;
  std::string name;
  std::string gecos;
  std::string home;
};

// The passwd walk of NSS, as `getent passwd` lists it.
std::vector<HostUser> HostLoginUsers() {
  std::vector<HostUser> users;
  std::lock_guard lock(g_passwd_mutex);
  ::setpwent();
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* result = nullptr;
  while (::getpwent_r(&entry, buffer.data(), buffer.size(), &result) == 0 && result) {
    if (result->pw_uid < kFirstLoginUid || result->pw_uid > kLastLoginUid) continue;
    // The strings of `result` lie in `buffer`, which the next call overwrites, so they are copied
    // here. A null gecos or home directory becomes an empty string.
    users.push_back({static_cast<std::uint32_t>(result->pw_uid), result->pw_name,
                     result->pw_gecos ? result->pw_gecos : "",
                     result->pw_dir ? result->pw_dir : ""});
  }
  ::endpwent();
  return users;
}

// Host users in the groups that give administrator rights on Linux.
std::vector<std::string> HostAdministrators() {
  // Distributions differ in which of these groups they have, so a missing one is skipped. A user
  // listed in both "sudo" and "admin" is returned once.
  std::vector<std::string> names;
  for (const char* name : {"sudo", "wheel", "admin"}) {
    std::vector<char> buffer(65536);
    group entry{};
    group* found = nullptr;
    if (::getgrnam_r(name, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
      continue;
    for (char** member = found->gr_mem; member != nullptr && *member != nullptr; ++member) {
      if (std::find(names.begin(), names.end(), *member) == names.end()) names.push_back(*member);
    }
  }
  return names;
}

// The interactive logons (local, remote and cached) of the logon-session table.
std::vector<LogonSession> InteractiveLogons() {
  // The ids and the data come from separate reads of the table. A session that ends in between
  // makes the second read fail and is left out. AllAccounts calls this once and reuses the result
  // for all accounts.
  std::vector<LogonSession> logons;
  for (const LUID& id : EnumerateLogonSessions()) {
    LogonSession session;
    if (GetLogonSessionData(id, &session) != STATUS_SUCCESS) continue;
    if (session.logonType == kLogonTypeInteractive ||
        session.logonType == kLogonTypeRemoteInteractive ||
        session.logonType == kLogonTypeCachedInteractive)
      logons.push_back(std::move(session));
  }
  return logons;
}

// The latest interactive logon of the SID in seconds since 1970; 0 when it
// never logged on.
std::int64_t LastLogon(const std::vector<LogonSession>& logons, const Sid& sid) {
  // Looks at the sessions now in the table. EndLogonSession removes a session from it, so a logon
  // that has ended no longer counts.
  std::int64_t latest = 0;
  for (const auto& session : logons) {
    if (session.sid == sid) latest = std::max(latest, FileTimeToUnixSeconds(session.logonTime));
  }
  return latest;
}

// Leaves the home directory and script path empty and lastLogon at 0. AllAccounts fills in the
// logon time, so a result of FindStoredAccount has none.
LocalAccount FromStored(const testing::StoredAccount& stored) {
  LocalAccount account;
  account.name = stored.name;
  account.fullName = stored.fullName;
  account.comment = stored.comment;
  account.flags = stored.flags;
  account.sid = MachineAccountSid(stored.rid);
  account.passwordAge = AgeSince(stored.passwordLastSet);
  account.localGroups = stored.localGroups;
  return account;
}

// The host's login users not hidden by a stored account; their shadow state
// only when `with_shadow`.
std::vector<LocalAccount> HostAccounts(const std::vector<testing::StoredAccount>& stored,
                                       bool with_shadow) {
  std::vector<LocalAccount> accounts;
  // Without the shadow state the list is empty, and the accounts keep the default flags and a
  // password age of 0. The same happens when the file cannot be read.
  const auto shadow = with_shadow ? ReadShadow() : decltype(ReadShadow()){};
  const auto admins = HostAdministrators();
  for (const HostUser& user : HostLoginUsers()) {
    auto wide_name = TryUtf8ToWide(user.name);
    if (!wide_name) continue;
    // Stored names win even when just the case differs: a host user "guest" is hidden by the
    // stored Guest.
    const bool hidden = std::any_of(stored.begin(), stored.end(), [&](const auto& s) {
      return EqualsNoCase(s.name, *wide_name);
    });
    if (hidden) continue;
    LocalAccount account;
    account.name = std::move(*wide_name);
    // The full name is the part of the gecos field before the first comma: "Test User,Room 4"
    // gives "Test User". Without a comma, find returns npos and the whole field is taken.
    account.fullName = Utf8ToWide(user.gecos.substr(0, user.gecos.find(',')));
    account.homeDirectory = Utf8ToWide(user.home);
    account.sid = SidFromUid(user.uid);
    for (const auto& [name, state] : shadow) {
      // Shadow names are compared exactly, with case, as both sides come from the host's own user
      // files.
      if (name != user.name) continue;
      account.flags |= state.flags;
      account.passwordAge = state.passwordAge;
      break;
    }
    // Administrators is added on top of Users, not instead of it. Both names must match the
    // spelling in BuiltinLocalGroups, which LocalGroupMembers compares exactly.
    if (std::find(admins.begin(), admins.end(), user.name) != admins.end())
      account.localGroups.push_back(L"Administrators");
    account.localGroups.push_back(L"Users");
    accounts.push_back(std::move(account));
  }
  return accounts;
}

// Every account without its last logon, with or without the shadow state.
std::vector<LocalAccount> AccountsWithoutLogons(bool with_shadow) {
  // One load serves both parts, so the accounts that are listed and the names that hide host users
  // cannot disagree if the file changes meanwhile.
  const auto stored = LoadStored();
  std::vector<LocalAccount> accounts;
  for (const auto& s : stored) accounts.push_back(FromStored(s));
  for (auto& host : HostAccounts(stored, with_shadow)) accounts.push_back(std::move(host));
  return accounts;
}

std::vector<LocalAccount> AllAccounts() {
  auto accounts = AccountsWithoutLogons(true);
  const auto logons = InteractiveLogons();
  for (auto& account : accounts) account.lastLogon = LastLogon(logons, account.sid);
  return accounts;
}

// Read-modify-write of the store under its lock; `change` returns false to
// leave the file as it is.
template <class Change>
bool EditStore(Change change) {
  // Taken before the load and held until the save is done. Loading first would let another edit
  // land in between and be overwritten. False means either that `change` declined or that the save
  // failed.
  StateFileLock lock(StorePath());
  auto accounts = LoadStored();
  if (!change(accounts)) return false;
  return SaveStored(accounts) == ERROR_SUCCESS;
}

// Stops at the first match, which is enough because LoadStored lets no two accounts share a name.
// `change` therefore runs at most once, and an unknown name leaves the file untouched.
template <class Change>
bool EditAccount(std::wstring_view name, Change change) {
  return EditStore([&](std::vector<testing::StoredAccount>& accounts) {
    for (auto& a : accounts) {
      if (EqualsNoCase(a.name, name)) {
        change(a);
        return true;
      }
    }
    return false;
  });
}

}  // namespace

std::vector<LocalAccount> LocalAccounts() {
  return AllAccounts();
}

std::optional<LocalAccount> FindLocalAccount(std::wstring_view name) {
  for (auto& account : AllAccounts()) {
    if (EqualsNoCase(account.name, name)) return std::move(account);
  }
  return std::nullopt;
}

std::optional<LocalAccount> FindLocalAccount(const Sid& sid) {
  // Only SIDs of the machine's domain can name a local account.
  if (!MachineAccountRid(sid)) return std::nullopt;
  for (auto& account : AllAccounts()) {
    if (account.sid == sid) return std::move(account);
  }
  return std::nullopt;
}

std::optional<LocalAccount> FindStoredAccount(std::wstring_view name) {
  for (const auto& stored : LoadStored()) {
    if (EqualsNoCase(stored.name, name)) return FromStored(stored);
  }
  return std::nullopt;
}

std::optional<LocalAccount> FindStoredAccount(const Sid& sid) {
  auto rid = MachineAccountRid(sid);
  // No stored account can have a rid outside the range, so SIDs of host users are answered here
  // without reading the file.
  if (!rid || *rid < kLowestStoredRid || *rid > kHighestStoredRid) return std::nullopt;
  for (const auto& stored : LoadStored()) {
    if (stored.rid == *rid) return FromStored(stored);
  }
  return std::nullopt;
}

const std::vector<LocalGroup>& BuiltinLocalGroups() {
  // Built once and kept for the life of the process, so references and pointers into it stay
  // valid.
  static const std::vector<LocalGroup> groups = {
      {L"Administrators",
       L"Administrators have complete and unrestricted access to the computer/domain",
       BuiltinAdministratorsSid()},
      {L"Guests",
       L"Guests have the same access as members of the Users group by default, except for the "
       L"Guest account which is further restricted",
       BuiltinGuestsSid()},
      {L"Users",
       L"Users are prevented from making accidental or intentional system-wide changes and can "
       L"run most applications",
       BuiltinUsersSid()},
  };
  return groups;
}

std::optional<std::vector<Sid>> LocalGroupMembers(const Sid& group) {
  const LocalGroup* alias = nullptr;
  for (const auto& g : BuiltinLocalGroups()) {
    if (g.sid == group) alias = &g;
  }
  if (alias == nullptr) return std::nullopt;
  std::vector<Sid> members;
  // LocalSystem holds administrator rights on every host.
  if (group == BuiltinAdministratorsSid()) members.push_back(LocalSystemSid());
  // Membership does not depend on the shadow state, so that file is not read here.
  for (const auto& account : AccountsWithoutLogons(false)) {
    for (const auto& name : account.localGroups) {
      if (name == alias->name) members.push_back(account.sid);
    }
  }
  return members;
}

// Replaces whatever the store held, including accounts added since an earlier run. It takes the
// same lock as EditStore, so it cannot fall between the load and the save of an edit.
DWORD InitLocalAccounts() {
  std::vector<testing::StoredAccount> seed(2);
  seed[0].name = L"Administrator";
  seed[0].comment = L"Built-in account for administering the computer/domain";
  seed[0].rid = 500;
  seed[0].flags = UF_SCRIPT | UF_ACCOUNTDISABLE | UF_NORMAL_ACCOUNT | UF_DONT_EXPIRE_PASSWD;
  // Replaces the default membership in Users, so Administrator is in this one group.
  seed[0].localGroups = {L"Administrators"};
  seed[1].name = L"Guest";
  seed[1].comment = L"Built-in account for guest access to the computer/domain";
  seed[1].rid = 501;
  seed[1].flags =
      UF_SCRIPT | UF_ACCOUNTDISABLE | UF_PASSWD_NOTREQD | UF_NORMAL_ACCOUNT | UF_DONT_EXPIRE_PASSWD;
  seed[1].localGroups = {L"Guests"};
  StateFileLock lock(StorePath());
  return SaveStored(seed);
}

namespace testing {

DWORD AddLocalAccount(const StoredAccount& account) {
  if (account.name.empty() || account.name.size() > kMaxStoredText ||
      (account.rid != 0 && (account.rid < kLowestStoredRid || account.rid > kHighestStoredRid)))
    return ERROR_INVALID_PARAMETER;
  DWORD result = ERROR_SUCCESS;
  EditStore([&](std::vector<StoredAccount>& accounts) {
    // Removing the old account first frees its rid, so a replacement may keep the same number. If
    // a later check refuses the new account, returning false discards this list and the old
    // account stays in the file.
    std::erase_if(accounts,
                  [&](const StoredAccount& a) { return EqualsNoCase(a.name, account.name); });
    StoredAccount added = account;
    auto taken = [&](DWORD rid) {
      return std::any_of(accounts.begin(), accounts.end(),
                         [&](const StoredAccount& a) { return a.rid == rid; });
    };
    if (added.rid == 0) {
      // Counts down from 999, away from the built-in 500 and 501. In a freshly seeded store the
      // first account gets 999 and the next 998. The lower bound of 500 stops the unsigned counter
      // long before it could wrap.
      for (DWORD rid = kHighestStoredRid; rid >= kLowestStoredRid && added.rid == 0; --rid) {
        if (!taken(rid)) added.rid = rid;
      }
      // All 500 rids are in use.
      if (added.rid == 0) result = ERROR_ALREADY_EXISTS;
    } else if (taken(added.rid)) {
      result = ERROR_ALREADY_EXISTS;
    }
    if (result != ERROR_SUCCESS) return false;
    accounts.push_back(std::move(added));
    return true;
  });
  return result;
}

bool RemoveLocalAccount(std::wstring_view name) {
  return EditStore([&](std::vector<StoredAccount>& accounts) {
    // With no match the count is 0, so EditStore gets false and does not rewrite the file.
    return std::erase_if(accounts,
                         [&](const StoredAccount& a) { return EqualsNoCase(a.name, name); }) > 0;
  });
}

// Sets the whole flag word and does not merge. A caller that wants to keep UF_SCRIPT or
// UF_NORMAL_ACCOUNT must pass them.
bool SetLocalAccountFlags(std::wstring_view name, DWORD flags) {
  return EditAccount(name, [&](StoredAccount& a) { a.flags = flags; });
}

bool SetLocalAccountLockedOut(std::wstring_view name, bool locked_out) {
  return EditAccount(name, [&](StoredAccount& a) {
    // Changes this one bit: 0x0201 becomes 0x0211 when locked out and 0x0201 again afterwards.
    a.flags = locked_out ? (a.flags | UF_LOCKOUT) : (a.flags & ~UF_LOCKOUT);
  });
}

bool SetLocalAccountGroups(std::wstring_view name, std::vector<std::wstring> groups) {
  // Moving out of the captured list is fine because EditAccount runs the change at most once.
  // Names are written as given; the next load respells known aliases and drops other names.
  return EditAccount(name, [&](StoredAccount& a) { a.localGroups = std::move(groups); });
}

void SetShadowFile(const std::filesystem::path& path) {
  std::lock_guard lock(TestOverrides().mutex);
  TestOverrides().shadow = path.empty() ? std::filesystem::path("/etc/shadow") : path;
}

}  // namespace testing

}  // namespace platform::security
