/*
 * Exercises the logon session table through the calls that list it, read one entry and watch for
 * its end. One test reads the seeded entries in their fixed order; the other adds a session, reads
 * it back, ends it and checks what a termination subscriber was told.
 */
#include "platform/security/logon_session.h"

#include <gtest/gtest.h>

#include "platform/base/testing/host_root_test.h"

namespace platform::security {
namespace {

class LogonSessionTest : public platform::testing::HostRootTest {};

TEST_F(LogonSessionTest, SeededTableHoldsTheSystemLogonsAndTheConsoleUser) {
  std::vector<LUID> ids = EnumerateLogonSessions();
  // Asserted, not just expected, because the lines below index as far as ids[3].
  ASSERT_EQ(ids.size(), 4u);
  EXPECT_EQ(ids[0], (LUID{0x3E7, 0}));
  EXPECT_EQ(ids[1], (LUID{0x3E5, 0}));
  EXPECT_EQ(ids[2], (LUID{0x3E4, 0}));
  LogonSession console;
  ASSERT_EQ(GetLogonSessionData(ids[3], &console), 0);
  EXPECT_EQ(console.logonType, kLogonTypeInteractive);
  EXPECT_EQ(console.session, 1u);
  EXPECT_EQ(GetLogonSessionData(LUID{0x42, 0}, &console), static_cast<NTSTATUS>(0xC000005Fu));
}

TEST_F(LogonSessionTest, AddedLogonIsSeenAndItsEndNotified) {
  LogonSession added;
  added.logonType = kLogonTypeNetwork;
  added.userName = L"b\u00f6b";
  added.logonDomain = L"CORP";
  added.sid = SidFromUid(1234);
  LUID id = testing::AddLogonSession(added);
  LogonSession read;
  ASSERT_EQ(GetLogonSessionData(id, &read), 0);
  EXPECT_EQ(read.userName, added.userName);
  EXPECT_EQ(read.sid, added.sid);
  EXPECT_EQ(read.logonType, kLogonTypeNetwork);
  std::vector<LUID> ended;
  int subscription = SubscribeLogonSessionTermination([&](const LUID& l) { ended.push_back(l); });
  EXPECT_TRUE(testing::EndLogonSession(id));
  // Ending the same id again returns false and must not call the subscriber a second time, so the
  // vector holds the id exactly once.
  EXPECT_FALSE(testing::EndLogonSession(id));
  UnsubscribeLogonSessionTermination(subscription);
  EXPECT_EQ(ended, std::vector<LUID>{id});
  EXPECT_EQ(GetLogonSessionData(id, &read), static_cast<NTSTATUS>(0xC000005Fu));
}

}  // namespace
}  // namespace platform::security
