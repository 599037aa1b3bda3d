#include "tool/system_audit/user_enumerator.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>

#include "logging/testing/capture_sink.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/security/account.h"
#include "platform/security/local_accounts.h"
#include "platform/security/sid.h"
#include "tool/system_audit/logger.h"

namespace system_audit {
namespace {

namespace sec = platform::security;

class UserEnumeratorTest : public platform::testing::HostRootTest {
 protected:
  void TearDown() override {
    sec::testing::ClearDomain();
    HostRootTest::TearDown();
  }
  // The records of one kind, by name: users come first, then global groups
  // (SidTypeGroup from the look-up), then local groups.
  static std::map<std::wstring, user_account> ByName(const std::vector<user_account>& list) {
    std::map<std::wstring, user_account> out;
    for (const auto& a : list) out.emplace(a.name, a);
    return out;
  }
};

// The host's login accounts as `getent passwd` lists them (uid 1000-59999).
std::set<std::wstring> HostLoginUsers() {
  std::set<std::wstring> users;
  FILE* pipe = popen("getent passwd", "r");
  if (pipe == nullptr) return users;
  char line[1024];
  while (std::fgets(line, sizeof(line), pipe) != nullptr) {
    std::string text(line);
    const auto first = text.find(':');
    const auto second = text.find(':', first + 1);
    const auto third = text.find(':', second + 1);
    if (third == std::string::npos) continue;
    const long uid = std::strtol(text.substr(second + 1, third - second - 1).c_str(), nullptr, 10);
    if (uid >= 1000 && uid <= 59999) users.emplace(text.begin(), text.begin() + first);
  }
  pclose(pipe);
  return users;
}

TEST_F(UserEnumeratorTest, UsersThenGlobalGroupsThenLocalGroupsWithTheirDetails) {
  sec::testing::StoredAccount locked;
  locked.name = L"kiosk";
  locked.comment = L"Front desk %n %s";
  locked.flags = 0x0001 | 0x0002 | 0x0020 | 0x0200;  // script, disabled, no password needed, normal
  locked.localGroups = {L"Users", L"Guests"};
  locked.rid = 700;
  ASSERT_EQ(sec::testing::AddLocalAccount(locked), 0u);
  ASSERT_TRUE(sec::testing::SetLocalAccountLockedOut(L"kiosk", true));

  const auto list = user_enumerator::enumerate();
  const auto accounts = ByName(list);
  ASSERT_EQ(accounts.count(L"kiosk"), 1u);
  const user_account& kiosk = accounts.at(L"kiosk");
  EXPECT_EQ(kiosk.description, L"Front desk %n %s");
  EXPECT_TRUE(kiosk.disabled);
  EXPECT_TRUE(kiosk.locked_out);
  EXPECT_FALSE(kiosk.password_required);
  EXPECT_EQ(kiosk.sid_type, static_cast<std::uint32_t>(sec::SidTypeUser));
  EXPECT_EQ(kiosk.sid.rfind(L"S-1-5-21-", 0), 0u);
  EXPECT_EQ(kiosk.sid.substr(kiosk.sid.size() - 4), L"-700");
  EXPECT_EQ(std::set<std::wstring>(kiosk.groups.begin(), kiosk.groups.end()),
            (std::set<std::wstring>{L"Users", L"Guests"}));
  EXPECT_NE(kiosk.full_name.find(L"\\kiosk"), std::wstring::npos);

  // The seeded built-in accounts and the host's login users are all listed.
  for (const auto& user : HostLoginUsers()) EXPECT_EQ(accounts.count(user), 1u);

  const user_account& administrators = accounts.at(L"Administrators");
  EXPECT_EQ(administrators.sid, L"S-1-5-32-544");
  EXPECT_EQ(administrators.sid_type, 5u);
  EXPECT_EQ(administrators.full_name, L"BUILTIN\\Administrators");
  EXPECT_TRUE(administrators.groups.empty());

  // Order: every user before the first group, the local groups last.
  std::size_t last_user = 0, first_local = list.size();
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].sid_type == static_cast<std::uint32_t>(sec::SidTypeUser)) last_user = i;
    if (list[i].name == L"Administrators") first_local = std::min(first_local, i);
  }
  EXPECT_LT(last_user, first_local);
}

TEST_F(UserEnumeratorTest, GlobalGroupsComeInPagesOfAThousand) {
  sec::testing::JoinDomain({L"CORP", L"corp.example.test", L"corp.example.test", {}});
  constexpr int kGroups = 1001;  // "None" and 999 of them on the first page
  for (int i = 0; i < kGroups; ++i) {
    wchar_t name[16];
    std::swprintf(name, 16, L"grp%04d", i);
    sec::testing::SetGlobalGroupMembers(name, {});
    sec::Sid sid;
    ASSERT_EQ(sec::ConvertStringSidToSid(L"S-1-5-21-10-20-30-" + std::to_wstring(5000 + i), &sid),
              0u);
    sec::testing::AddDomainAccount({sid, L"CORP", name});
  }
  std::vector<std::wstring> groups;
  for (const auto& a : user_enumerator::enumerate())
    if (a.name.rfind(L"grp", 0) == 0) groups.push_back(a.name);
  ASSERT_EQ(groups.size(), static_cast<std::size_t>(kGroups));
  EXPECT_EQ(groups.front(), L"grp0000");
  EXPECT_EQ(groups[1000], L"grp1000");
  EXPECT_EQ(groups.back(), L"grp1000");
  EXPECT_EQ(std::set<std::wstring>(groups.begin(), groups.end()).size(), groups.size());
}

TEST_F(UserEnumeratorTest, AnUnresolvableSidStandsInItsFullName) {
  system_audit::logger();  // configured once, before the sink is attached
  logging::testing::ScopedCapture capture("saudit");
  std::uint32_t type = 77;
  EXPECT_EQ(get_account_name(L"S-1-5-21-9-9-9-4242", type), L"S-1-5-21-9-9-9-4242");
  EXPECT_EQ(type, 77u);
  EXPECT_EQ(capture->Count("200 unable to get user name: "), 1u);
  EXPECT_EQ(get_account_name(L"S-1-5-18", type), L"NT AUTHORITY\\SYSTEM");
  EXPECT_EQ(type, static_cast<std::uint32_t>(sec::SidTypeWellKnownGroup));
}

// A local group whose SID cannot be looked up is left out with a line; the
// users and the other groups are still listed.
TEST_F(UserEnumeratorTest, ALocalGroupWithoutASidIsSkipped) {
  sec::testing::FailAccountNameLookups(L"Administrators", 1332);
  system_audit::logger();  // configured once, before the sink is attached
  logging::testing::ScopedCapture capture("saudit");
  const auto accounts = ByName(user_enumerator::enumerate());
  EXPECT_EQ(accounts.count(L"Administrators"), 0u);
  EXPECT_EQ(accounts.count(L"Users"), 1u);
  EXPECT_EQ(accounts.at(L"Users").sid, L"S-1-5-32-545");
  EXPECT_EQ(capture->Count("200 unable to get group sid: winapi error occured at source "
                           "tool\\system\\winapi("),
            1u);
  EXPECT_EQ(capture->Count("error code 1332"), 1u);
}

TEST_F(UserEnumeratorTest, TheLocalGroupsOfAUser) {
  sec::testing::StoredAccount member;
  member.name = L"operator1";
  member.localGroups = {L"Administrators"};
  member.rid = 701;
  ASSERT_EQ(sec::testing::AddLocalAccount(member), 0u);
  EXPECT_EQ(get_user_local_groups(L"operator1"), std::vector<std::wstring>{L"Administrators"});
  EXPECT_TRUE(get_user_local_groups(L"nobody-here").empty());
}

}  // namespace
}  // namespace system_audit
