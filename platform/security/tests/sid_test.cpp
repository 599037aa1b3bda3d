/*
 * Pins the forms a SID can take, as fields, text, bytes and account names, and the conversions
 * between them. Many expected values are literals, so an error that cancels out in a round trip
 * still shows. Further on, SIDs are matched with host uids and gids, with the machine's own domain
 * and with names. The domain test fills a table that outlives it, so it looks at the empty state
 * first, then adds an account and a group, and clears both before it ends.
 */
#include "platform/security/sid.h"

#include <gtest/gtest.h>

#include "platform/base/os_identity.h"
#include "platform/security/account.h"

namespace platform::security {
namespace {

// The refused texts sit just past a limit: 4294967296 is one more than 32 bits hold, and the
// longest text has 16 sub-authorities where 15 are allowed. S-1-5 passes, since a SID may have no
// sub-authority, but a trailing dash promises a number that is not there.
TEST(Sid, TextRoundTripsAndRejectsMalformedText) {
  struct Case {
    const wchar_t* text;
    DWORD expected;
  } cases[] = {
      {L"S-1-5-18", ERROR_SUCCESS},
      {L"S-1-5-32-544", ERROR_SUCCESS},
      {L"S-1-5-21-1-2-3-1001", ERROR_SUCCESS},
      {L"S-1-1-0", ERROR_SUCCESS},
      {L"S-1-5", ERROR_SUCCESS},
      {L"S-2-5-18", ERROR_INVALID_SID},
      {L"S-1-5-x", ERROR_INVALID_SID},
      {L"S-1-5-4294967296", ERROR_INVALID_SID},
      {L"S-1-5-", ERROR_INVALID_SID},
      {L"X-1-5-18", ERROR_INVALID_SID},
      {L"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16", ERROR_INVALID_SID},
  };
  for (const auto& c : cases) {
    Sid sid;
    EXPECT_EQ(ConvertStringSidToSid(c.text, &sid), c.expected) << c.text;
    if (c.expected == ERROR_SUCCESS) {
      // Only texts already in canonical form are listed as valid, so the output has to equal the
      // input character for character.
      EXPECT_EQ(ConvertSidToStringSid(sid), c.text);
    }
  }
}

TEST(Sid, TextOfEveryFieldRange) {
  // Built from the fields, so forms the text parser refuses (another
  // revision, more than 15 sub-authorities) are covered too.
  struct Case {
    // Fields are revision, authority and sub-authorities. An authority below 2^32 is written in
    // decimal, so 4294967295 stays as it is, while 2^32 itself turns into 0x and twelve hex
    // digits, 0x000100000000, with its leading zeros kept.
    Sid sid;
    const wchar_t* text;
  } cases[] = {
      {{1, 0, {}}, L"S-1-0"},
      {{1, 5, {0}}, L"S-1-5-0"},
      {{1, 5, {9, 10, 99, 100}}, L"S-1-5-9-10-99-100"},
      {{1, 5, {21, 4294967295u, 1000000000u, 1001}}, L"S-1-5-21-4294967295-1000000000-1001"},
      {{255, 4294967295u, {7}}, L"S-255-4294967295-7"},
      {{1, std::uint64_t{1} << 32, {1}}, L"S-1-0x000100000000-1"},
      {{1, 0xFFFFFFFFFFFFull, {}}, L"S-1-0xFFFFFFFFFFFF"},
      {{0, 16, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}},
       L"S-0-16-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16-17"},
  };
  for (const auto& c : cases) EXPECT_EQ(ConvertSidToStringSid(c.sid), c.text) << c.text;
}

TEST(Sid, AliasesAndBinaryForm) {
  Sid sid;
  ASSERT_EQ(ConvertStringSidToSid(L"SY", &sid), ERROR_SUCCESS);
  EXPECT_EQ(sid, LocalSystemSid());
  std::vector<BYTE> binary = SidToBinary(BuiltinAdministratorsSid());
  // The two number fields differ in byte order: the six-byte authority is big-endian and ends in
  // 5, while sub-authorities are little-endian, so 544, which is 0x220, becomes 0x20, 2, 0, 0. The
  // second byte is the count of sub-authorities.
  std::vector<BYTE> expected = {1, 2, 0, 0, 0, 0, 0, 5, 0x20, 0, 0, 0, 0x20, 2, 0, 0};
  EXPECT_EQ(binary, expected);
  Sid back;
  ASSERT_EQ(SidFromBinary(binary.data(), binary.size(), &back), ERROR_SUCCESS);
  EXPECT_EQ(back, BuiltinAdministratorsSid());
  // The count byte still promises two sub-authorities, but the last one now has three bytes.
  EXPECT_EQ(SidFromBinary(binary.data(), binary.size() - 1, &back), ERROR_INVALID_SID);
}

TEST(Sid, ServiceSidFollowsTheWindowsDerivation) {
  // The well-known service SID of TrustedInstaller, as every Windows system shows it.
  EXPECT_EQ(ConvertSidToStringSid(ServiceSid(L"TrustedInstaller")),
            L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464");
  // The name's case is folded before hashing, so a service keeps one SID however its name is
  // typed.
  EXPECT_EQ(ServiceSid(L"trustedinstaller"), ServiceSid(L"TRUSTEDINSTALLER"));
}

TEST(Sid, HostAccountsMapBothWays) {
  EXPECT_EQ(SidFromUid(0), LocalSystemSid());
  Sid user = SidFromUid(1000);
  EXPECT_EQ(user.sub_authorities.front(), 21u);
  // The last sub-authority is not the uid itself: 1000 becomes 2000, and UidFromSid has to undo
  // that.
  EXPECT_EQ(user.sub_authorities.back(), 2000u);
  EXPECT_EQ(UidFromSid(user), 1000u);
  EXPECT_EQ(UidFromSid(LocalSystemSid()), 0u);
  // No value is different from uid 0, which is LocalSystem. A caller that treated the two alike
  // would take LocalService for root.
  EXPECT_EQ(UidFromSid(LocalServiceSid()), std::nullopt);
  EXPECT_EQ(GidFromSid(SidFromGid(27)), 27u);
}

TEST(Sid, MachineAccountRidsOnlyComeFromTheMachinesDomain) {
  const Sid domain = MachineDomainSid();
  Sid guest = domain;
  guest.sub_authorities.push_back(501);
  EXPECT_EQ(MachineAccountSid(501), guest);
  EXPECT_EQ(MachineAccountRid(guest), 501u);
  Sid other_domain = guest;
  // Flipping a bit gives a different domain whatever numbers this machine has, which a fixed
  // constant could not promise.
  other_domain.sub_authorities[1] ^= 1;
  Sid below_account = guest;
  below_account.sub_authorities.push_back(7);
  // A RID is reported only for the machine's domain plus exactly one sub-authority. The bare
  // domain has none to report, and below_account has one too many even though it starts with a
  // valid account.
  for (const Sid& sid : {domain, other_domain, below_account, BuiltinUsersSid(), LocalSystemSid()})
    EXPECT_EQ(MachineAccountRid(sid), std::nullopt) << ConvertSidToStringSid(sid);
}

TEST(Account, WellKnownNamesAndUnknownSids) {
  std::wstring name, domain;
  ASSERT_EQ(LookupAccountSid(LocalSystemSid(), &name, &domain), ERROR_SUCCESS);
  EXPECT_EQ(name, L"SYSTEM");
  EXPECT_EQ(domain, L"NT AUTHORITY");
  ASSERT_EQ(LookupAccountSid(BuiltinAdministratorsSid(), &name, &domain), ERROR_SUCCESS);
  EXPECT_EQ(domain + L"\\" + name, L"BUILTIN\\Administrators");
  Sid unknown;
  ASSERT_EQ(ConvertStringSidToSid(L"S-1-5-21-1-2-3-4", &unknown), ERROR_SUCCESS);
  EXPECT_EQ(LookupAccountSid(unknown, &name, &domain), ERROR_NONE_MAPPED);

  Sid sid;
  ASSERT_EQ(LookupAccountName(L"NT AUTHORITY\\SYSTEM", &sid), ERROR_SUCCESS);
  EXPECT_EQ(sid, LocalSystemSid());
  // The host's root and NT AUTHORITY\SYSTEM are one account here, in line with SidFromUid(0).
  ASSERT_EQ(LookupAccountName(L"root", &sid), ERROR_SUCCESS);
  EXPECT_EQ(sid, LocalSystemSid());
}

TEST(Account, UserNameForms) {
  std::wstring name;
  EXPECT_EQ(GetUserNameEx(NameUserPrincipal, &name), ERROR_NONE_MAPPED);
  ASSERT_EQ(GetUserNameEx(NameSamCompatible, &name), ERROR_SUCCESS);
  // Only the computer name and the backslash are compared, because the user part depends on who
  // runs the tests.
  EXPECT_EQ(name.substr(0, GetComputerName().size() + 1), GetComputerName() + L"\\");
}

}  // namespace
}  // namespace platform::security

namespace platform::security {
namespace {

TEST(GlobalGroups, MembersAndAccountsComeFromTheDomainTable) {
  std::vector<std::wstring> users;
  // An unknown group is an error of its own and not an empty member list.
  EXPECT_EQ(NetGroupGetUsers(L"", L"Domain Admins", &users), NERR_GroupNotFound);
  testing::DomainAccount account;
  ASSERT_EQ(ConvertStringSidToSid(L"S-1-5-21-9-9-9-1200", &account.sid), ERROR_SUCCESS);
  account.domain = L"CORP";
  account.name = L"carol";
  testing::AddDomainAccount(account);
  testing::SetGlobalGroupMembers(L"Domain Admins", {L"CORP\\carol"});
  // The group is found whatever the case of its name, and the member comes back spelled as it was
  // stored.
  ASSERT_EQ(NetGroupGetUsers(L"", L"domain admins", &users), ERROR_SUCCESS);
  EXPECT_EQ(users, std::vector<std::wstring>{L"CORP\\carol"});
  // An empty server name means the local table. Naming a server fails even though the group exists
  // here.
  EXPECT_EQ(NetGroupGetUsers(L"\\\\dc", L"Domain Admins", &users), ERROR_BAD_NETPATH);
  Sid sid;
  std::wstring domain;
  ASSERT_EQ(LookupAccountName(L"corp\\CAROL", &sid, &domain), ERROR_SUCCESS);
  EXPECT_EQ(sid, account.sid);
  std::wstring name;
  ASSERT_EQ(LookupAccountSid(account.sid, &name, &domain), ERROR_SUCCESS);
  EXPECT_EQ(name, L"carol");
  EXPECT_EQ(domain, L"CORP");
  // Removes the account and the group together, as the two lookups after it confirm. Left in
  // place, they would be visible to other tests in this process.
  testing::ClearDomain();
  EXPECT_EQ(LookupAccountSid(account.sid, &name, &domain), ERROR_NONE_MAPPED);
  EXPECT_EQ(NetGroupGetUsers(L"", L"Domain Admins", &users), NERR_GroupNotFound);
}

}  // namespace
}  // namespace platform::security
