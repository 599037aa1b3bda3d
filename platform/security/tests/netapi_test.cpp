/*
 * Tests the network management calls for users, groups, workstation and domain role against a
 * store of local accounts, the host's own login users and a simulated domain. The calls return
 * their records in one allocated block that the caller must free, and the fixture compares the
 * number of live blocks before and after each test. The account store, shadow file, domain and
 * logon sessions are shared state that tests change through test controls and the fixture resets.
 * Results are compared with getent and passwd where the host can supply the truth.
 */
#include "platform/security/netapi.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/os_identity.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/text.h"
#include "platform/base/time.h"
#include "platform/security/account.h"
#include "platform/security/local_accounts.h"
#include "platform/security/logon_session.h"
#include "platform/security/well_known_sid.h"

namespace platform::security {
namespace {

// What `getent passwd` lists as login users (uid 1000-59999): name -> uid.
std::map<std::string, std::uint32_t> GetentLoginUsers() {
  // The map sorts by name, and the enumeration test relies on that order when it builds its
  // expected list.
  std::map<std::string, std::uint32_t> users;
  FILE* pipe = ::popen("getent passwd", "r");
  // An empty map here looks the same as a host without login users, so callers must cope with
  // both.
  if (!pipe) return users;
  char line[4096];
  while (std::fgets(line, sizeof(line), pipe)) {
    std::istringstream in(line);
    std::string name, password, uid;
    // A passwd line has colon-separated fields; the first three are name, password and uid, and
    // the rest is not needed.
    std::getline(in, name, ':');
    std::getline(in, password, ':');
    std::getline(in, uid, ':');
    // Text that is not a number gives 0, which the range test below drops.
    const unsigned long n = std::strtoul(uid.c_str(), nullptr, 10);
    if (n >= 1000 && n <= 59999) users[name] = static_cast<std::uint32_t>(n);
  }
  ::pclose(pipe);
  return users;
}

// Reads a list of names out of a block and frees it.
template <class Record>
std::vector<std::wstring> Names(BYTE* block, DWORD count, wchar_t* Record::*field) {
  // The member pointer selects which string of the record to read. Each string is copied before
  // the block is freed, because the record's pointers do not outlive it.
  std::vector<std::wstring> names;
  auto* records = reinterpret_cast<Record*>(block);
  for (DWORD i = 0; i < count; ++i) names.emplace_back(records[i].*field);
  EXPECT_EQ(NetApiBufferFree(block), NERR_Success);
  return names;
}

// Collects all user names, making as many calls as the preferred length requires. If calls is
// given, it is increased once per round, so the caller must set it to zero first.
std::vector<std::wstring> EnumerateUserNames(DWORD preferred, int* calls = nullptr) {
  std::vector<std::wstring> names;
  DWORD resume = 0;
  NET_API_STATUS rc;
  do {
    BYTE* block = nullptr;
    DWORD read = 0, total = 0;
    // The resume handle lives outside the loop and carries the position from one call to the next;
    // resetting it would list the first page forever.
    rc = NetUserEnum(nullptr, 0, FILTER_NORMAL_ACCOUNT, &block, preferred, &read, &total, &resume);
    EXPECT_TRUE(rc == NERR_Success || rc == ERROR_MORE_DATA) << rc;
    // Names also frees the block, so each round releases its own page before the next call.
    for (auto& n : Names(block, read, &USER_INFO_0::usri0_name)) names.push_back(std::move(n));
    if (calls) ++*calls;
  } while (rc == ERROR_MORE_DATA);
  return names;
}

// Returns the names in the order in which the call lists them, which some callers compare exactly.
// With no length limit, everything must arrive in one call, so read equals total.
std::vector<std::wstring> LocalGroupsOf(const std::wstring& user) {
  BYTE* block = nullptr;
  DWORD read = 0, total = 0;
  EXPECT_EQ(NetUserGetLocalGroups(nullptr, user.c_str(), 0, LG_INCLUDE_INDIRECT, &block,
                                  MAX_PREFERRED_LENGTH, &read, &total),
            NERR_Success);
  EXPECT_EQ(read, total);
  return Names(block, read, &LOCALGROUP_USERS_INFO_0::lgrui0_name);
}

// Builds an account's SID by adding its relative id as the last sub-authority of the machine's
// SID; MachineSid(500), for example, ends in -500.
Sid MachineSid(DWORD rid) {
  Sid sid = MachineDomainSid();
  sid.sub_authorities.push_back(rid);
  return sid;
}

class NetApiTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    // The baseline is taken before the accounts are set up and before a test runs, so a block left
    // over from either shows up as a difference in TearDown.
    live_ = testing::LiveNetApiBuffers();
    ASSERT_EQ(InitLocalAccounts(), ERROR_SUCCESS);
  }
  void TearDown() override {
    // Compares with the baseline and not with zero, so blocks that were live before this test are
    // not blamed on it.
    EXPECT_EQ(testing::LiveNetApiBuffers(), live_) << "a block was not freed";
    testing::SetShadowFile({});
    testing::ClearDomain();
    testing::ResetLogonSessions();
    HostRootTest::TearDown();
  }
  std::size_t live_ = 0;
};

// A test-control account that is disabled, locked out and needs no password,
// the seeded built-in accounts and the host's login users all read back with
// flags, SIDs and local groups; the Administrators alias lists its members.
TEST_F(NetApiTest, StoredAndHostAccountsReadBackWithFlagsSidsAndGroups) {
  // No relative id is set here; the expected SID below shows that the account receives 999.
  testing::StoredAccount tester;
  tester.name = L"tester";
  tester.fullName = L"Test Account";
  tester.comment = L"made by test control";
  tester.flags = UF_SCRIPT | UF_NORMAL_ACCOUNT | UF_ACCOUNTDISABLE | UF_PASSWD_NOTREQD;
  // The read-back must give Administrators and Users: a name in another case is matched to the
  // real alias, and one that matches no alias is dropped.
  tester.localGroups = {L"administrators", L"Users", L"NoSuchAlias"};
  ASSERT_EQ(testing::AddLocalAccount(tester), ERROR_SUCCESS);
  // The name is given in another case on purpose, since account lookups ignore it.
  ASSERT_TRUE(testing::SetLocalAccountLockedOut(L"TESTER", true));

  const auto host_users = GetentLoginUsers();
  // Stored accounts come first and the host's login users follow, sorted by name. The comparison
  // below is exact, so a change in that order fails the test.
  std::vector<std::wstring> expected = {L"Administrator", L"Guest", L"tester"};
  for (const auto& [name, uid] : host_users) expected.push_back(Utf8ToWide(name));
  auto listed = EnumerateUserNames(MAX_PREFERRED_LENGTH);
  EXPECT_EQ(listed, expected);

  // All bits of flags_set must be on and all bits of flags_clear off; bits in neither mask are not
  // checked. An empty group list marks a host user, whose groups are tested more loosely.
  struct Expected {
    std::wstring name;
    Sid sid;
    DWORD flags_set;
    DWORD flags_clear;
    std::vector<std::wstring> groups;
  };
  std::vector<Expected> cases = {
      {L"tester",
       MachineSid(999),
       UF_ACCOUNTDISABLE | UF_LOCKOUT | UF_PASSWD_NOTREQD,
       0,
       {L"Administrators", L"Users"}},
      {L"Administrator",
       MachineSid(500),
       UF_ACCOUNTDISABLE,
       UF_PASSWD_NOTREQD | UF_LOCKOUT,
       {L"Administrators"}},
      {L"Guest", MachineSid(501), UF_ACCOUNTDISABLE | UF_PASSWD_NOTREQD, UF_LOCKOUT, {L"Guests"}},
  };
  for (const auto& [name, uid] : host_users)
    cases.push_back({Utf8ToWide(name), SidFromUid(uid), UF_NORMAL_ACCOUNT, UF_LOCKOUT, {}});

  for (const auto& c : cases) {
    SCOPED_TRACE(WideToUtf8(c.name));
    BYTE* block = nullptr;
    ASSERT_EQ(NetUserGetInfo(nullptr, c.name.c_str(), 4, &block), NERR_Success);
    ASSERT_NE(block, nullptr);
    const auto* info = reinterpret_cast<const USER_INFO_4*>(block);
    EXPECT_EQ(std::wstring(info->usri4_name), c.name);
    // The password field stays null, so the record does not give one away.
    EXPECT_EQ(info->usri4_password, nullptr);
    EXPECT_EQ(info->usri4_flags & c.flags_set, c.flags_set);
    EXPECT_EQ(info->usri4_flags & c.flags_clear, 0u);
    Sid sid;
    // Byte 1 of a binary SID holds its count of sub-authorities, from which the length follows:
    // with five of them it is 8 + 4 * 5 = 28 bytes.
    ASSERT_EQ(SidFromBinary(static_cast<const BYTE*>(info->usri4_user_sid),
                            8 + 4 * static_cast<const BYTE*>(info->usri4_user_sid)[1], &sid),
              ERROR_SUCCESS);
    EXPECT_EQ(ConvertSidToStringSid(sid), ConvertSidToStringSid(c.sid));
    // Every pointer points into the block.
    for (const void* p : {static_cast<const void*>(info->usri4_home_dir),
                          static_cast<const void*>(info->usri4_comment),
                          static_cast<const void*>(info->usri4_full_name),
                          static_cast<const void*>(info->usri4_logon_hours)}) {
      // A null pointer would fail here too, as it compares below the start of the block.
      EXPECT_GT(p, static_cast<const void*>(block));
    }
    std::wstring account, domain;
    // Looks the SID up in the other direction, so name to SID and SID to name must agree for each
    // account.
    EXPECT_EQ(LookupAccountSid(sid, &account, &domain), ERROR_SUCCESS);
    EXPECT_EQ(account, c.name);
    if (c.name == L"tester") {
      EXPECT_EQ(std::wstring(info->usri4_full_name), L"Test Account");
      EXPECT_EQ(std::wstring(info->usri4_comment), L"made by test control");
      // The test stored no privilege level; the administrator level fits the account's place in
      // the Administrators group.
      EXPECT_EQ(info->usri4_priv, USER_PRIV_ADMIN);
    }
    EXPECT_EQ(NetApiBufferFree(block), NERR_Success);
    auto groups = LocalGroupsOf(c.name);
    if (c.groups.empty()) {  // a host user: Users, and Administrators through sudo
      // Membership of Administrators differs from host to host, so for these users the test asks
      // for Users alone.
      EXPECT_NE(std::find(groups.begin(), groups.end(), L"Users"), groups.end());
    } else {
      EXPECT_EQ(groups, c.groups);
    }
  }

  // The local groups, Administrators among them with its members, and the
  // alias named well known by the well-known SID test the collectors run.
  BYTE* block = nullptr;
  DWORD read = 0, total = 0, resume = 0;
  ASSERT_EQ(NetLocalGroupEnum(nullptr, 1, &block, MAX_PREFERRED_LENGTH, &read, &total, &resume),
            NERR_Success);
  const auto* groups = reinterpret_cast<const LOCALGROUP_INFO_1*>(block);
  bool found = false;
  for (DWORD i = 0; i < read; ++i) {
    // The order of the groups is not assumed; the list is searched, and found shows whether the
    // group turned up at all.
    if (std::wstring(groups[i].lgrpi1_name) != L"Administrators") continue;
    found = true;
    EXPECT_NE(std::wstring(groups[i].lgrpi1_comment).find(L"unrestricted access"),
              std::wstring::npos);
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(NetApiBufferFree(block), NERR_Success);
  Sid administrators;
  ASSERT_EQ(LookupAccountName(L"Administrators", &administrators), ERROR_SUCCESS);
  std::vector<Sid> members;
  ASSERT_EQ(NetLocalGroupGetMembers(administrators, &members), ERROR_SUCCESS);
  // Members come back as SIDs: 500 is the built-in Administrator and 999 the test account added
  // above.
  EXPECT_NE(std::find(members.begin(), members.end(), MachineSid(500)), members.end());
  EXPECT_NE(std::find(members.begin(), members.end(), MachineSid(999)), members.end());
  int well_known_type = -1;
  // Tries the types in rising order and stops at the first match; the value stays -1 if none fits.
  for (int type = 0; type <= 107 && well_known_type < 0; ++type) {
    if (IsWellKnownSid(administrators, type)) well_known_type = type;
  }
  EXPECT_EQ(well_known_type, WinBuiltinAdministratorsSid);
  SID_NAME_USE use;
  std::wstring name, domain;
  ASSERT_EQ(LookupAccountSid(administrators, &name, &domain, &use), ERROR_SUCCESS);
  // A local group is an alias, which sets it apart from the global group None checked in a later
  // test.
  EXPECT_EQ(use, SidTypeAlias);
}

TEST_F(NetApiTest, PagesWithResumeHandleListEveryUserOnce) {
  // Seven accounts on top of the two built-in ones give at least nine users, enough to need
  // several pages below.
  for (int i = 0; i < 7; ++i) {
    testing::StoredAccount a;
    a.name = L"paged" + std::to_wstring(i);
    ASSERT_EQ(testing::AddLocalAccount(a), ERROR_SUCCESS);
  }
  // The list fetched in one go is the reference for both paged runs, so a user who is missing,
  // repeated or out of order fails the comparison.
  const auto whole = EnumerateUserNames(MAX_PREFERRED_LENGTH);
  int calls = 0;
  // Room for about two entries a call; the smallest length still gives one.
  EXPECT_EQ(EnumerateUserNames(100, &calls), whole);
  EXPECT_GT(calls, 3);
  // The helper adds to the counter and does not reset it.
  calls = 0;
  EXPECT_EQ(EnumerateUserNames(1, &calls), whole);
  // One entry per call means that the last entry must already come with success. If it came with
  // ERROR_MORE_DATA, one more call would be counted.
  EXPECT_EQ(calls, static_cast<int>(whole.size()));
}

TEST_F(NetApiTest, RefusedCallsAndForeignPointers) {
  BYTE* block = nullptr;
  DWORD read = 0, total = 0;
  // The next calls fail for different reasons: unknown user, unsupported level, another computer
  // and unknown group. They all share one block pointer, which must still be null at the end.
  EXPECT_EQ(NetUserGetInfo(nullptr, L"nobody-here", 4, &block), NERR_UserNotFound);
  EXPECT_EQ(NetUserGetInfo(nullptr, L"Guest", 2, &block), ERROR_INVALID_LEVEL);
  EXPECT_EQ(NetUserGetInfo(L"\\\\elsewhere", L"Guest", 4, &block), ERROR_BAD_NETPATH);
  EXPECT_EQ(NetUserEnum(nullptr, 3, 0, &block, MAX_PREFERRED_LENGTH, &read, &total, nullptr),
            ERROR_INVALID_LEVEL);
  EXPECT_EQ(NetUserGetLocalGroups(nullptr, L"nobody-here", 0, 0, &block, MAX_PREFERRED_LENGTH,
                                  &read, &total),
            NERR_UserNotFound);
  EXPECT_EQ(NetGroupGetInfo(nullptr, L"No Such Group", 3, &block), NERR_GroupNotFound);
  EXPECT_EQ(NetWkstaGetInfo(nullptr, 101, &block), ERROR_INVALID_LEVEL);
  EXPECT_EQ(block, nullptr);
  // The local computer by name answers like the empty name.
  const std::wstring self = L"\\\\" + GetComputerName();
  ASSERT_EQ(NetUserGetInfo(self.c_str(), L"Guest", 0, &block), NERR_Success);

  // Only blocks these calls handed out, each once.
  int on_stack = 0;
  EXPECT_EQ(NetApiBufferFree(&on_stack), ERROR_INVALID_PARAMETER);
  // A pointer into the middle of a live block is refused as well: it must be the exact address
  // that was handed out.
  EXPECT_EQ(NetApiBufferFree(block + 8), ERROR_INVALID_PARAMETER);
  // Freeing null succeeds, so a caller may free after a failed call without testing the pointer.
  EXPECT_EQ(NetApiBufferFree(nullptr), NERR_Success);
  EXPECT_EQ(NetApiBufferFree(block), NERR_Success);
  // The block is no longer on record after the first release, so the second is refused and does
  // not free the memory again.
  EXPECT_EQ(NetApiBufferFree(block), ERROR_INVALID_PARAMETER);
  DsRoleFreeMemory(&on_stack);  // left alone
}

TEST_F(NetApiTest, ShadowGivesDisabledNoPasswordAndAgeWithoutKeepingHashes) {
  // The shadow lines below need a real login user, because the account comes from the host and the
  // shadow file adds only its password state.
  const auto host_users = GetentLoginUsers();
  if (host_users.empty()) GTEST_SKIP() << "no login user on this host";
  const std::string user = host_users.begin()->first;
  // The host root test restores the system clock afterwards.
  SetClock(std::make_shared<ManualClock>(UnixSecondsToFileTime(20000LL * 86400 + 3600)));
  // The rows cover a hash locked with an exclamation mark, an empty hash, an expiry day in the
  // past (19000) and one in the future (30000). A maximum age of 99999 days means that the
  // password does not expire, while 90 means that it does.
  const struct {
    std::string line;
    DWORD set;
    DWORD clear;
    // Seconds since the last change. A change on day 19990 gives 10 * 86400 + 3600 = 867,600; a
    // change day of 0 gives an age of 0.
    DWORD age;
  } cases[] = {
      {user + ":!$6$salt$hash:19990:0:99999:7:::", UF_ACCOUNTDISABLE | UF_DONT_EXPIRE_PASSWD,
       UF_PASSWD_NOTREQD, 10 * 86400 + 3600},
      {user + "::19999:0:90:7:::", UF_PASSWD_NOTREQD, UF_ACCOUNTDISABLE | UF_DONT_EXPIRE_PASSWD,
       86400 + 3600},
      {user + ":$6$salt$hash:0:0:99999:7::19000:", UF_ACCOUNTDISABLE, UF_PASSWD_NOTREQD, 0},
      {user + ":$6$salt$hash:19999:0:99999:7::30000:", 0, UF_ACCOUNTDISABLE | UF_PASSWD_NOTREQD,
       86400 + 3600},
  };
  const auto shadow = host_root() / "shadow";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    {
      // The stream lives in its own block so that it is closed, and its text written out, before
      // the account is read.
      std::ofstream out(shadow);
      // Damaged lines before the user's are skipped.
      out << "short:line\n" << std::string(10000, 'x') << "\n::1:2:3:4:5:6:\n" << c.line << "\n";
    }
    testing::SetShadowFile(shadow);
    auto account = FindLocalAccount(Utf8ToWide(user));
    ASSERT_TRUE(account);
    EXPECT_EQ(account->flags & c.set, c.set);
    EXPECT_EQ(account->flags & c.clear, 0u);
    EXPECT_EQ(account->passwordAge, c.age);
  }
  testing::SetShadowFile(host_root() / "missing");
  auto account = FindLocalAccount(Utf8ToWide(user));
  ASSERT_TRUE(account);
  // Without a shadow file the user still exists and carries the plain flags, with no claim about a
  // missing or locked password.
  EXPECT_EQ(account->flags, UF_SCRIPT | UF_NORMAL_ACCOUNT);
}

// `passwd -S` reads the real shadow file: L (locked) and NP (no password)
// must agree with our flags for every login user.
TEST_F(NetApiTest, HostShadowFlagsAgreeWithPasswdStatus) {
  // The file is normally readable by root alone, so for other accounts this test is skipped, not
  // failed.
  if (::access("/etc/shadow", R_OK) != 0) GTEST_SKIP() << "shadow not readable";
  for (const auto& [name, uid] : GetentLoginUsers()) {
    FILE* pipe = ::popen(("passwd -S " + name + " 2>/dev/null").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[512] = {};
    const bool got = std::fgets(line, sizeof(line), pipe) != nullptr;
    ::pclose(pipe);
    // No output means that there is no status to compare for this user, so the loop moves on.
    if (!got) continue;
    // The output starts with the user name and the status, separated by spaces; the rest of the
    // line is not read.
    std::istringstream in(line);
    std::string user, status;
    in >> user >> status;
    auto account = FindLocalAccount(Utf8ToWide(name));
    ASSERT_TRUE(account);
    EXPECT_EQ((account->flags & UF_PASSWD_NOTREQD) != 0, status == "NP") << name;
    // Tested in one direction only: an account can also be disabled because its expiry day has
    // passed, and its status is then not L.
    if (status == "L") {
      EXPECT_NE(account->flags & UF_ACCOUNTDISABLE, 0u) << name;
    }
  }
}

TEST_F(NetApiTest, LastLogonIsTheLatestInteractiveLogon) {
  testing::StoredAccount a;
  a.name = L"logger";
  // The relative id is fixed so that the sessions below can be given the same SID as the account.
  a.rid = 777;
  ASSERT_EQ(testing::AddLocalAccount(a), ERROR_SUCCESS);
  auto last_logon = [] {
    BYTE* block = nullptr;
    EXPECT_EQ(NetUserGetInfo(nullptr, L"logger", 4, &block), NERR_Success);
    // The value is copied out before the block is freed.
    const DWORD value = reinterpret_cast<USER_INFO_4*>(block)->usri4_last_logon;
    NetApiBufferFree(block);
    return value;
  };
  // An account that has never logged on reports 0.
  EXPECT_EQ(last_logon(), 0u);
  // The network logon has the latest time of the three, so taking the maximum without looking at
  // the type would give 1800000000 and fail.
  for (auto [type, seconds] : {std::pair<ULONG, std::int64_t>{kLogonTypeInteractive, 1700000000},
                               {kLogonTypeInteractive, 1700000500},
                               {kLogonTypeNetwork, 1800000000}}) {
    LogonSession s;
    s.logonType = type;
    s.userName = L"logger";
    s.logonDomain = GetComputerName();
    s.sid = MachineSid(777);
    s.session = 1;
    // Sessions store their time as a FILETIME, while the user record reports seconds since 1970,
    // so the check also covers the conversion back.
    s.logonTime = UnixSecondsToFileTime(seconds);
    testing::AddLogonSession(s);
  }
  EXPECT_EQ(last_logon(), 1700000500u);  // the network logon does not count
}

TEST_F(NetApiTest, StoreEditsAndDamagedEntries) {
  testing::StoredAccount a;
  a.name = L"edited";
  a.rid = 600;
  ASSERT_EQ(testing::AddLocalAccount(a), ERROR_SUCCESS);
  // Only the name changes, so the relative id 600 is offered a second time.
  a.name = L"other";
  EXPECT_EQ(testing::AddLocalAccount(a), ERROR_ALREADY_EXISTS);  // rid taken
  // Relative ids from 1000 up belong to host users, so a stored account may not take this one.
  a.rid = 1200;
  EXPECT_EQ(testing::AddLocalAccount(a), ERROR_INVALID_PARAMETER);
  ASSERT_TRUE(testing::SetLocalAccountFlags(L"edited", UF_NORMAL_ACCOUNT | UF_ACCOUNTDISABLE));
  ASSERT_TRUE(testing::SetLocalAccountGroups(L"edited", {L"Guests"}));
  auto account = FindLocalAccount(L"edited");
  ASSERT_TRUE(account);
  // Exact equality shows that the new flags replace the old ones and are not merged with them; the
  // groups below are replaced in the same way.
  EXPECT_EQ(account->flags, UF_NORMAL_ACCOUNT | UF_ACCOUNTDISABLE);
  EXPECT_EQ(account->localGroups, std::vector<std::wstring>{L"Guests"});
  EXPECT_TRUE(testing::RemoveLocalAccount(L"EDITED"));
  EXPECT_FALSE(testing::RemoveLocalAccount(L"edited"));
  EXPECT_FALSE(FindLocalAccount(L"edited"));

  // Entries of the wrong shape are skipped one by one.
  std::ofstream(host_root() / "security" / "accounts.json") << R"({"accounts": [
    {"name": "good", "rid": 650, "flags": 515},
    {"name": "", "rid": 651},
    {"name": "norid"},
    {"name": "badrid", "rid": 5000},
    {"name": "badflags", "rid": 652, "flags": "x"},
    {"name": "badgroups", "rid": 653, "localGroups": "Users"},
    {"name": "GOOD", "rid": 654},
    {"name": "samerid", "rid": 650},
    7
  ]})";
  // Of the nine entries only the first survives. The others have an empty name, a missing or too
  // large id, a field of the wrong type, a name or id already used (GOOD equals good), or are not
  // an object.
  std::vector<std::wstring> stored;
  for (const auto& acc : LocalAccounts()) {
    // Stored accounts have relative ids below 1000, host users above.
    if (acc.sid.sub_authorities.back() < 1000) stored.push_back(acc.name);
  }
  EXPECT_EQ(stored, std::vector<std::wstring>{L"good"});
  // When the file as a whole cannot be parsed, no stored account is left. Even the built-in
  // Administrator is gone, so the defaults are not put back on reading.
  std::ofstream(host_root() / "security" / "accounts.json") << "{not json";
  EXPECT_FALSE(FindLocalAccount(L"Administrator"));
}

TEST_F(NetApiTest, GlobalGroupsPageFromTheNextIndex) {
  testing::SetGlobalGroupMembers(L"Domain Admins", {L"CORP\\alice"});
  testing::SetGlobalGroupMembers(L"Staff", {});
  // This group gets members but no domain account, so it has a name and no SID; it is listed below
  // but has no details.
  testing::SetGlobalGroupMembers(L"NoSid", {});
  Sid admins;
  ASSERT_EQ(ConvertStringSidToSid(L"S-1-5-21-1-2-3-512", &admins), ERROR_SUCCESS);
  testing::AddDomainAccount({admins, L"CORP", L"Domain Admins"});
  Sid staff;
  ASSERT_EQ(ConvertStringSidToSid(L"S-1-5-21-1-2-3-1300", &staff), ERROR_SUCCESS);
  testing::AddDomainAccount({staff, L"CORP", L"Staff"});

  std::vector<std::wstring> names;
  // Paging uses an index and not a resume handle: the next call starts at the index given by the
  // last entry of the page before.
  DWORD index = 0;
  NET_API_STATUS rc;
  int pages = 0;
  do {
    void* buffer = nullptr;
    DWORD count = 0;
    // Asks for at most two entries, so the four groups need two pages, and the second must report
    // success for the loop to end there.
    rc = NetQueryDisplayInformation(nullptr, 3, index, 2, MAX_PREFERRED_LENGTH, &count, &buffer);
    ASSERT_TRUE(rc == NERR_Success || rc == ERROR_MORE_DATA);
    auto* groups = static_cast<NET_DISPLAY_GROUP*>(buffer);
    for (DWORD i = 0; i < count; ++i) names.emplace_back(groups[i].grpi3_name);
    // An empty page has no last entry to read, so the index stays as it is.
    if (count) index = groups[count - 1].grpi3_next_index;
    ++pages;
    NetApiBufferFree(buffer);
  } while (rc == ERROR_MORE_DATA);
  // None was not added by the test; it is the machine's own global group and comes before the
  // domain's groups.
  EXPECT_EQ(names, (std::vector<std::wstring>{L"None", L"Domain Admins", L"Staff", L"NoSid"}));
  EXPECT_EQ(pages, 2);

  std::vector<std::pair<std::wstring, std::wstring>> details;
  for (const auto& name : names) {
    BYTE* block = nullptr;
    // The group without a SID fails here, which is why details holds three groups although four
    // were listed.
    if (NetGroupGetInfo(nullptr, name.c_str(), 3, &block) != NERR_Success) continue;
    const auto* info = reinterpret_cast<const GROUP_INFO_3*>(block);
    Sid sid;
    const auto* bytes = static_cast<const BYTE*>(info->grpi3_group_sid);
    ASSERT_EQ(SidFromBinary(bytes, 8 + 4 * bytes[1], &sid), ERROR_SUCCESS);
    EXPECT_EQ(info->grpi3_attributes, 7u);
    details.emplace_back(info->grpi3_name, ConvertSidToStringSid(sid));
    NetApiBufferFree(block);
  }
  // The group None has the relative id 513 under the machine's SID, not under the domain's.
  const std::wstring none_sid = ConvertSidToStringSid(MachineSid(513));
  EXPECT_EQ(details, (std::vector<std::pair<std::wstring, std::wstring>>{
                         {L"None", none_sid},
                         {L"Domain Admins", L"S-1-5-21-1-2-3-512"},
                         {L"Staff", L"S-1-5-21-1-2-3-1300"}}));
  std::wstring name, domain;
  SID_NAME_USE use;
  ASSERT_EQ(LookupAccountSid(MachineSid(513), &name, &domain, &use), ERROR_SUCCESS);
  EXPECT_EQ(name, L"None");
  EXPECT_EQ(use, SidTypeGroup);
}

TEST_F(NetApiTest, WorkstationAndDomainRoleFollowTheJoinedDomain) {
  // Returns the name of the workgroup or domain and checks the fields that do not depend on it.
  // The string is copied before the block is freed.
  auto lan_group = [] {
    BYTE* block = nullptr;
    EXPECT_EQ(NetWkstaGetInfo(nullptr, 100, &block), NERR_Success);
    const auto* info = reinterpret_cast<const WKSTA_INFO_100*>(block);
    EXPECT_EQ(info->wki100_platform_id, PLATFORM_ID_NT);
    EXPECT_EQ(std::wstring(info->wki100_computername), GetComputerName());
    EXPECT_EQ(info->wki100_ver_major, GetOsIdentity().major_version);
    std::wstring group = info->wki100_langroup;
    NetApiBufferFree(block);
    return group;
  };
  EXPECT_EQ(lan_group(), L"WORKGROUP");
  BYTE* block = nullptr;
  ASSERT_EQ(DsRoleGetPrimaryDomainInformation(nullptr, DsRolePrimaryDomainInfoBasic, &block),
            ERROR_SUCCESS);
  auto* role = reinterpret_cast<DSROLE_PRIMARY_DOMAIN_INFO_BASIC*>(block);
  EXPECT_EQ(role->MachineRole, DsRole_RoleStandaloneWorkstation);
  EXPECT_EQ(std::wstring(role->DomainNameFlat), L"WORKGROUP");
  // A host outside a domain has no DNS name, and the field is null, not empty; building a string
  // from it would be undefined behaviour.
  EXPECT_EQ(role->DomainNameDns, nullptr);
  DsRoleFreeMemory(block);

  const GUID guid = *ParseGuid(std::wstring_view(L"{0E2C6C5B-3E6B-4D8B-9A57-6B1D8D0C1A01}"));
  testing::JoinDomain({L"CORP", L"corp.example.com", L"example.com", guid});
  EXPECT_EQ(lan_group(), L"CORP");
  ASSERT_EQ(DsRoleGetPrimaryDomainInformation(nullptr, DsRolePrimaryDomainInfoBasic, &block),
            ERROR_SUCCESS);
  // The second call returned a new block, so the typed pointer has to be taken again; the old one
  // points into freed memory.
  role = reinterpret_cast<DSROLE_PRIMARY_DOMAIN_INFO_BASIC*>(block);
  EXPECT_EQ(role->MachineRole, DsRole_RoleMemberWorkstation);
  // The GUID field counts when this flag is set, and the domain was joined with a GUID, so flag
  // and value are checked together.
  EXPECT_EQ(role->Flags, DSROLE_PRIMARY_DOMAIN_GUID_PRESENT);
  EXPECT_EQ(std::wstring(role->DomainNameFlat), L"CORP");
  EXPECT_EQ(std::wstring(role->DomainNameDns), L"corp.example.com");
  EXPECT_EQ(std::wstring(role->DomainForestName), L"example.com");
  EXPECT_EQ(role->DomainGuid, guid);
  DsRoleFreeMemory(block);
  // The other information level is refused as a bad parameter even though the host is now joined.
  EXPECT_EQ(DsRoleGetPrimaryDomainInformation(nullptr, DsRoleUpgradeStatus, &block),
            ERROR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace platform::security
