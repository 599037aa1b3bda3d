// The audit-policy and logon-session wrappers over the platform's advapi32
// audit calls and the LSA table.
#include "tool/system/audit_policy.h"

#include <gtest/gtest.h>

#include "platform/base/os_identity.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/security/logon_session.h"
#include "platform/security/sid.h"
#include "tool/system/error.h"
#include "tool/system/logon_sessions.h"
#include "tool/system/token_privileges.h"

namespace {

namespace sec = platform::security;

class AuditPolicyWrapperTest : public platform::testing::HostRootTest {};

TEST_F(AuditPolicyWrapperTest, TheLogonSubcategoryIsFoundByNameInAnyCaseAndKeepsItsValue) {
  audit_policy::categories all;
  EXPECT_EQ(all.guids().size(), 9u);
  const audit_policy::category logon = all.category_by_id(1);
  EXPECT_EQ(logon.id(), 1u);
  EXPECT_FALSE(logon.name().empty());
  EXPECT_EQ(logon.subcategories().size(), logon.subcategory_guids().size());

  const audit_policy::subcategory sub = logon.find_subcategory(L"logon");
  EXPECT_EQ(sub.name(), L"Logon");
  EXPECT_EQ(sub.category_guid(), logon.guid());

  winapi::token_privileges security({L"SeSecurityPrivilege"});
  if (security.state() != 0) GTEST_SKIP() << "the process token lacks SeSecurityPrivilege";
  const ULONG before = sub.query();
  sub.set(before);
  EXPECT_EQ(sub.query(), before);
  sub.set(before | 1);
  EXPECT_EQ(sub.query(), before | 1);
}

TEST_F(AuditPolicyWrapperTest, FailuresCarryTheirCodeAndText) {
  const audit_policy::category logon = audit_policy::categories().category_by_id(1);
  try {
    logon.find_subcategory(L"No Such Subcategory");
    FAIL() << "found a subcategory that does not exist";
  } catch (const error::win32exception& e) {
    EXPECT_EQ(e.code(), 1168u);
    EXPECT_NE(std::string(e.what()).find("sub category was not foud"), std::string::npos);
  }
  EXPECT_THROW(audit_policy::categories().category_by_id(77), error::win32exception);

  // Without SeSecurityPrivilege the query is refused with the privilege error.
  const audit_policy::subcategory sub = logon.find_subcategory(L"Logon");
  try {
    sub.query();
    GTEST_SKIP() << "the privilege is enabled by default in this token";
  } catch (const error::win32exception& e) {
    EXPECT_EQ(e.code(), 1314u);
    EXPECT_NE(std::string(e.what()).find("AuditQuerySystemPolicy failed"), std::string::npos);
  }
}

TEST_F(AuditPolicyWrapperTest, WithoutTheAuditApiEverythingIsEmptyAndQuiet) {
  platform::OsIdentity xp;
  xp.major_version = 5;
  xp.minor_version = 1;
  xp.build_number = 2600;
  platform::SetOsIdentity(xp);
  audit_policy::categories all;
  EXPECT_TRUE(all.guids().empty());
  const audit_policy::category logon = all.category_by_id(1);
  EXPECT_TRUE(logon.subcategory_guids().empty());
  EXPECT_THROW(logon.find_subcategory(L"Logon"), error::win32exception);
  const audit_policy::subcategory sub(logon, GUID{});
  EXPECT_EQ(sub.query(), 0u);
  EXPECT_NO_THROW(sub.set(1));
}

class LogonSessionsWrapperTest : public platform::testing::HostRootTest {
 protected:
  void TearDown() override {
    sec::testing::ResetLogonSessions();
    HostRootTest::TearDown();
  }
};

TEST_F(LogonSessionsWrapperTest, SessionsAreListedWithTheirRecordsAndAMissingSidIsEmpty) {
  sec::LogonSession with_sid;
  with_sid.logonType = sec::kLogonTypeInteractive;
  with_sid.userName = L"alice";
  with_sid.logonDomain = L"HOST1";
  with_sid.sid = sec::SidFromUid(1234);
  with_sid.session = 3;
  with_sid.logonTime = 133000000000000000ull;
  const sec::LUID alice = sec::testing::AddLogonSession(with_sid);

  sec::LogonSession without_sid;
  without_sid.logonType = sec::kLogonTypeNetwork;
  without_sid.userName = L"HOST1$";
  without_sid.logonDomain = L"WORKGROUP";
  without_sid.sid.revision = 0;  // no SID in the LSA block
  const sec::LUID machine = sec::testing::AddLogonSession(without_sid);

  const std::vector<std::uint64_t> ids = logon_sessions::enumerate();
  ASSERT_GE(ids.size(), 2u);
  EXPECT_EQ(ids[ids.size() - 2], alice.LowPart | (std::uint64_t(alice.HighPart) << 32));
  EXPECT_EQ(ids.back(), machine.LowPart | (std::uint64_t(machine.HighPart) << 32));

  const logon_sessions::session_data a = logon_sessions::get_session_data(ids[ids.size() - 2]);
  EXPECT_EQ(a.luid, ids[ids.size() - 2]);
  EXPECT_EQ(a.logon_type, sec::kLogonTypeInteractive);
  EXPECT_EQ(a.logon_time, 133000000000000000ull);
  EXPECT_EQ(a.user_name, L"alice");
  EXPECT_EQ(a.logon_domain, L"HOST1");
  EXPECT_EQ(a.sid, sec::ConvertSidToStringSid(sec::SidFromUid(1234)));
  EXPECT_EQ(a.session_id, 3u);

  const logon_sessions::session_data m = logon_sessions::get_session_data(ids.back());
  EXPECT_EQ(m.user_name, L"HOST1$");
  EXPECT_TRUE(m.sid.empty());

  try {
    logon_sessions::get_session_data(0x7777777777ull);
    FAIL() << "an unknown logon gave a record";
  } catch (const error::win32exception& e) {
    EXPECT_EQ(e.code(), 0xC000005Fu);
  }
}

}  // namespace
