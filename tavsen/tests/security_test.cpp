#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/kernel/access.h"
#include "platform/kernel/process.h"
#include "platform/kernel/test_control.h"
#include "tavsen/runtime/work_queue.h"
#include "tavsen/security/logon_sessions.h"
#include "tavsen/security/sids.h"
#include "tavsen/security/token_summary.h"
#include "tavsen/testing/driver_test.h"

namespace tavsen {
namespace {

namespace k = platform::kernel;
namespace test = platform::kernel::test;

// A binary SID S-1-<authority>-<subs...>.
std::vector<uint8_t> MakeSid(uint8_t authority, std::vector<ULONG> subs) {
  std::vector<uint8_t> sid(8 + 4 * subs.size());
  sid[0] = 1;
  sid[1] = static_cast<uint8_t>(subs.size());
  sid[7] = authority;
  if (!subs.empty()) std::memcpy(sid.data() + 8, subs.data(), 4 * subs.size());
  return sid;
}

class SidTest : public testing::DriverTest {};

TEST_F(SidTest, WellKnownTypes) {
  struct Case {
    std::vector<ULONG> subs;
    NTSTATUS status;
    ULONG type;
  } cases[] = {
      {{}, STATUS_SUCCESS, 7},
      {{18}, STATUS_SUCCESS, 22},
      {{7}, STATUS_SUCCESS, 13},
      {{22}, STATUS_SUCCESS, 74},
      {{32, 544}, STATUS_SUCCESS, 26},
      {{32, 578}, STATUS_SUCCESS, 99},
      {{21, 1, 2, 3, 500}, STATUS_SUCCESS, 38},
      {{21, 1, 2, 3, 521}, STATUS_SUCCESS, 75},
      {{21, 1, 2, 3, 1001}, STATUS_NOT_FOUND, 0},
      {{5, 0, 12345}, STATUS_SUCCESS, 21},
      {{64, 10}, STATUS_SUCCESS, 51},
      {{64, 14}, STATUS_NOT_FOUND, 0},
      {{80, 1, 2, 3, 4, 5}, STATUS_NOT_FOUND, 0},
  };
  for (const Case& c : cases) {
    auto sid = MakeSid(5, c.subs);
    ULONG type = 99;
    EXPECT_EQ(TavsenGetWellKnownSidType(sid.data(), &type), c.status) << c.subs.size();
    EXPECT_EQ(type, c.type);
  }
  auto world = MakeSid(1, {0});
  ULONG type = 0;
  EXPECT_EQ(TavsenGetWellKnownSidType(world.data(), &type), STATUS_INVALID_ID_AUTHORITY);
  auto broken = MakeSid(5, {18});
  broken[0] = 2;
  EXPECT_EQ(TavsenGetWellKnownSidType(broken.data(), &type), STATUS_INVALID_SID);
}

TEST_F(SidTest, PrivilegeSetsCompareWithoutOrder) {
  using L = k::LUID_AND_ATTRIBUTES;
  L a[3] = {{{20, 0}, 0x2}, {{8, 0}, 0x0}, {{17, 0}, 0x3}};
  L reordered[3] = {{{17, 0}, 0x2}, {{20, 0}, 0x2}, {{8, 0}, 0x1}};
  L disabled[3] = {{{20, 0}, 0x0}, {{8, 0}, 0x0}, {{17, 0}, 0x3}};
  L duplicate[3] = {{{20, 0}, 0x2}, {{20, 0}, 0x2}, {{17, 0}, 0x2}};
  EXPECT_TRUE(TavsenEqualPrivilegeSets(a, 3, a, 3));
  EXPECT_TRUE(TavsenEqualPrivilegeSets(a, 3, reordered, 3));
  EXPECT_FALSE(TavsenEqualPrivilegeSets(a, 3, disabled, 3));
  EXPECT_FALSE(TavsenEqualPrivilegeSets(a, 3, a, 2));
  // Every entry of each side must occur in the other.
  EXPECT_FALSE(TavsenEqualPrivilegeSets(a, 3, duplicate, 3));
  EXPECT_FALSE(TavsenEqualPrivilegeSets(duplicate, 3, a, 3));
}

TEST_F(SidTest, ServiceSid) {
  PSID sid = nullptr;
  ASSERT_EQ(TavsenBuildServiceSid(1, 2, 3, 4, 5, 0, &sid), STATUS_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t*>(sid), static_cast<uint8_t*>(sid) + 32),
            MakeSid(5, {80, 1, 2, 3, 4, 5}));
  EXPECT_EQ(k::PoolOutstandingForTesting(kTagSid), 1);
  TavsenFreeTagged(sid, kTagSid);
  k::PoolFailTagAfterForTesting(kTagServiceSids, 0);
  EXPECT_EQ(TavsenBuildServiceSid(1, 2, 3, 4, 5, kTagServiceSids, &sid),
            STATUS_INSUFFICIENT_RESOURCES);
}

// A TOKEN_GROUPS block over SIDs kept by the caller.
struct Groups {
  std::vector<std::vector<uint8_t>> sids;
  std::vector<uint8_t> block;
  k::TOKEN_GROUPS* Build(const std::vector<ULONG>& attributes) {
    block.assign(sizeof(k::TOKEN_GROUPS) + sids.size() * sizeof(k::SID_AND_ATTRIBUTES), 0);
    auto* groups = reinterpret_cast<k::TOKEN_GROUPS*>(block.data());
    groups->GroupCount = static_cast<ULONG>(sids.size());
    for (size_t i = 0; i < sids.size(); ++i) {
      groups->Groups[i].Sid = sids[i].data();
      groups->Groups[i].Attributes = attributes[i];
    }
    return groups;
  }
};

TEST_F(SidTest, AccountBits) {
  Groups g;
  g.sids = {MakeSid(5, {32, 544}), MakeSid(5, {32, 545})};
  EXPECT_EQ(TavsenAccountFlagsOfToken(nullptr, g.Build({0x7, 0x7})), 0x210u);
  // Administrators only for deny checks adds nothing.
  EXPECT_EQ(TavsenAccountFlagsOfToken(nullptr, g.Build({0x10, 0x7})), 0x10u);

  auto system = MakeSid(5, {18});
  k::TOKEN_USER user{{system.data(), 0}};
  g.sids = {MakeSid(5, {21, 9, 9, 9, 512}), MakeSid(5, {5, 0, 77}), MakeSid(5, {64, 10}),
            MakeSid(5, {80, 1, 2, 3, 4, 5})};
  EXPECT_EQ(TavsenAccountFlagsOfToken(&user, g.Build({7, 7, 7, 7})),
            0x80000000ull | 0x400 | 0x1000000000000ull);
  // The TrustedInstaller SID once it is known.
  TavsenSetTrustedInstallerSid(g.sids[3].data());
  EXPECT_EQ(TavsenAccountFlagsOfToken(nullptr, g.Build({7, 7, 7, 7})) & 0x8000000, 0x8000000u);
  TavsenSetTrustedInstallerSid(nullptr);
}

class LogonSessionTest : public testing::DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    ASSERT_EQ(Start(TavsenInitLogonSessions, TavsenShutdownLogonSessions), STATUS_SUCCESS);
    ASSERT_EQ(
        Start(
            [] {
              return k::SeRegisterLogonSessionTerminatedRoutine(&TavsenLogonSessionTerminated);
            },
            [] { k::SeUnregisterLogonSessionTerminatedRoutine(&TavsenLogonSessionTerminated); }),
        STATUS_SUCCESS);
  }
  // A process of host user 1000 in a new interactive logon session.
  test::ProcessOutcome StartUserProcess() {
    test::ProcessStart start;
    start.imagePath = u"\\Device\\HarddiskVolume1\\app.exe";
    start.identity = {1000, 1000, {}, 0};
    start.logonId = AddSession(2);
    return test::StartProcess(start);
  }
  LUID AddSession(ULONG type) {
    platform::security::LogonSession session;
    session.logonType = type;
    session.userName = L"alice";
    return test::AddLogonSession(session);
  }
};

TEST_F(LogonSessionTest, ReadOnceThenFromTheTableUntilTheSessionEnds) {
  LUID logon = AddSession(10);
  ULONG type = 0;
  ULONG flags = 0;
  ULONG location = 0;
  ASSERT_EQ(TavsenResolveLogonType(logon, &type, &flags, &location), STATUS_SUCCESS);
  EXPECT_EQ(type, 10u);
  EXPECT_EQ(TavsenLogonSessionQueries(), 1u);
  ASSERT_EQ(TavsenResolveLogonType(logon, &type, &flags, &location), STATUS_SUCCESS);
  EXPECT_EQ(type, 10u);
  EXPECT_EQ(TavsenLogonSessionQueries(), 1u);
  EXPECT_EQ(TavsenLogonSessionCount(), 1u);
  EXPECT_EQ(TavsenInsertLogonSession(logon, 3), kStatusAlreadyInTable);
  ASSERT_EQ(TavsenLookupLogonSession(logon, &type), STATUS_SUCCESS);
  EXPECT_EQ(type, 10u);

  EXPECT_TRUE(test::EndLogonSession(logon));
  EXPECT_EQ(TavsenLogonSessionCount(), 0u);
  EXPECT_EQ(TavsenLookupLogonSession(logon, &type), STATUS_NOT_FOUND);
  // Ended: the next resolution asks the security authority again.
  EXPECT_NE(TavsenResolveLogonType(logon, &type, &flags, &location), STATUS_SUCCESS);
  EXPECT_EQ(TavsenLogonSessionQueries(), 2u);
}

TEST_F(LogonSessionTest, SystemSessionNeedsNoLookup) {
  ULONG type = 7;
  ULONG flags = 0;
  ASSERT_EQ(TavsenResolveLogonType(LUID{999, 0}, &type, &flags, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(type, 0u);
  EXPECT_EQ(TavsenLogonSessionQueries(), 0u);
  EXPECT_EQ(TavsenLogonSessionCount(), 0u);
}

TEST_F(LogonSessionTest, InsertOfAnUnknownSessionIsUndone) {
  LUID unknown{0x123456, 0};
  EXPECT_EQ(TavsenInsertLogonSession(unknown, 2), k::STATUS_NO_SUCH_LOGON_SESSION);
  EXPECT_EQ(TavsenLogonSessionCount(), 0u);
  EXPECT_EQ(k::PoolOutstandingForTesting(kTagLogonSession), 0);
}

TEST_F(LogonSessionTest, OtherProcessesAskThroughAWorker) {
  ASSERT_EQ(Start(TavsenCreateWorkQueues, TavsenDestroyWorkQueues), STATUS_SUCCESS);
  LUID logon = AddSession(3);
  test::ProcessStart start;
  start.imagePath = u"\\Device\\HarddiskVolume1\\app.exe";
  test::ProcessOutcome outcome = test::StartProcess(start);
  ASSERT_EQ(outcome.status, STATUS_SUCCESS);
  k::PETHREAD thread = nullptr;
  ASSERT_EQ(k::PsLookupThreadByThreadId(k::KsimIdToHandle(outcome.threadId), &thread),
            STATUS_SUCCESS);
  ULONG type = 0;
  ULONG flags = 0;
  {
    k::KsimScopedContext context(thread, k::KernelMode);
    ASSERT_NE(k::PsGetCurrentProcess(), k::PsInitialSystemProcess);
    ASSERT_EQ(TavsenResolveLogonType(logon, &type, &flags, nullptr), STATUS_SUCCESS);
  }
  EXPECT_EQ(type, 3u);
  EXPECT_EQ(TavsenWorkQueueStatisticsRead().queued[1], 1u);
  k::ObDereferenceObject(thread);
  test::ExitProcess(outcome.processId, 0);
  EXPECT_TRUE(test::EndLogonSession(logon));
}

TEST_F(LogonSessionTest, ShutdownRefusesFurtherUse) {
  LUID logon = AddSession(2);
  ASSERT_EQ(TavsenInsertLogonSession(logon, 2), STATUS_SUCCESS);
  StopAll();
  ULONG type = 0;
  EXPECT_EQ(TavsenLookupLogonSession(logon, &type), STATUS_FLT_DELETING_OBJECT);
  EXPECT_EQ(TavsenInsertLogonSession(logon, 2), STATUS_FLT_DELETING_OBJECT);
  EXPECT_EQ(k::PoolOutstandingForTesting(kTagLogonSession), 0);
  EXPECT_TRUE(test::EndLogonSession(logon));
}

TEST_F(LogonSessionTest, TokenSummaryOfAProcess) {
  LUID logon = AddSession(2);
  test::ProcessStart start;
  start.imagePath = u"\\Device\\HarddiskVolume1\\app.exe";
  start.identity = {1000, 1000, {}, 0};
  start.logonId = logon;
  start.sessionId = 3;
  test::ProcessOutcome user = test::StartProcess(start);
  ASSERT_EQ(user.status, STATUS_SUCCESS);

  TavsenTokenSummary full{};
  ASSERT_EQ(TavsenQueryProcessTokenInfo(user.process, nullptr, kTokenInfoTrustedInstaller, &full),
            STATUS_SUCCESS);
  EXPECT_EQ(full.logonSession, logon);
  EXPECT_EQ(full.logonType, 2u);
  EXPECT_EQ(full.sessionId, 3u);
  ASSERT_NE(full.privileges, nullptr);
  EXPECT_EQ(full.privilegesSize, full.privileges->PrivilegeCount * 12 + 4);
  ASSERT_NE(full.user, nullptr);
  ASSERT_NE(full.groups, nullptr);
  EXPECT_EQ(full.flags & kSummaryTrustedInstaller, 0u);
  EXPECT_EQ(TavsenLogonSessionCount(), 1u);

  TavsenTokenSummary brief{};
  ASSERT_EQ(TavsenQueryProcessTokenInfo(user.process, nullptr, kTokenInfoShortForm, &brief),
            STATUS_SUCCESS);
  EXPECT_EQ(brief.user, nullptr);
  EXPECT_EQ(brief.logonType, 0u);
  ULONG mask = 0;
  EXPECT_FALSE(TavsenCompareTokenSummaries(full, brief, &mask));
  EXPECT_EQ(mask, 0u);

  // The System process: another session and other privileges.
  TavsenTokenSummary system{};
  ASSERT_EQ(TavsenQueryProcessTokenInfo(k::PsInitialSystemProcess, nullptr, 0, &system),
            STATUS_SUCCESS);
  EXPECT_EQ(system.logonType, 0u);
  EXPECT_TRUE(TavsenCompareTokenSummaries(full, system, &mask));
  EXPECT_EQ(mask & 0x2, 0x2u);

  TavsenFreeTokenSummary(&full, 0);
  TavsenFreeTokenSummary(&brief, kTokenInfoShortForm);
  TavsenFreeTokenSummary(&system, 0);
  test::ExitProcess(user.processId, 0);
  EXPECT_TRUE(test::EndLogonSession(logon));
  EXPECT_EQ(test::OutstandingReferences(), 0);
}

// Membership through an access check on a copy of the token.
TEST_F(LogonSessionTest, MembershipOfTokensFollowsTheirUserAndGroups) {
  test::ProcessOutcome user = StartUserProcess();
  ASSERT_EQ(user.status, STATUS_SUCCESS);
  auto administrators = MakeSid(5, {32, 544});
  auto users = MakeSid(5, {32, 545});
  auto localSystem = MakeSid(5, {18});
  struct Case {
    k::PEPROCESS process;
    std::vector<uint8_t>* sid;
    BOOLEAN member;
  } cases[] = {
      {k::PsInitialSystemProcess, &localSystem, 1},
      {k::PsInitialSystemProcess, &administrators, 1},
      {user.process, &administrators, 0},
      {user.process, &users, 1},
      {user.process, &localSystem, 0},
  };
  for (const Case& c : cases) {
    k::PACCESS_TOKEN token = k::PsReferencePrimaryToken(c.process);
    BOOLEAN member = 2;
    EXPECT_EQ(TavsenIsTokenMember(token, c.sid->data(), &member), STATUS_SUCCESS);
    EXPECT_EQ(member, c.member) << (c.process == user.process) << " " << c.sid->at(8);
    k::PsDereferencePrimaryToken(token);
  }
  // Without a token: the caller's own subject (this test runs as the System process).
  BOOLEAN member = 0;
  EXPECT_EQ(TavsenCheckTokenMembership(nullptr, localSystem.data(), &member), STATUS_SUCCESS);
  EXPECT_EQ(member, 1);
  // A token that cannot be copied reports no membership and fails the summary at step 27.
  TavsenSetTrustedInstallerSid(users.data());
  test::FailRoutine("ZwDuplicateToken", STATUS_INSUFFICIENT_RESOURCES);
  k::PACCESS_TOKEN token = k::PsReferencePrimaryToken(user.process);
  member = 1;
  EXPECT_EQ(TavsenIsTokenMember(token, users.data(), &member), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(member, 0);
  k::PsDereferencePrimaryToken(token);
  TavsenTokenSummary summary{};
  EXPECT_EQ(
      TavsenQueryProcessTokenInfo(user.process, nullptr, kTokenInfoTrustedInstaller, &summary),
      STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(summary.location, 27u);
  EXPECT_EQ(summary.user, nullptr);
  test::FailRoutine("ZwDuplicateToken", STATUS_SUCCESS);
  // Holding the SID as an enabled group sets the summary flag.
  ASSERT_EQ(
      TavsenQueryProcessTokenInfo(user.process, nullptr, kTokenInfoTrustedInstaller, &summary),
      STATUS_SUCCESS);
  EXPECT_EQ(summary.flags & kSummaryTrustedInstaller, kSummaryTrustedInstaller);
  TavsenFreeTokenSummary(&summary, 0);
  TavsenSetTrustedInstallerSid(nullptr);
  test::ExitProcess(user.processId, 0);
  EXPECT_EQ(test::OutstandingReferences(), 0);
}

TEST_F(LogonSessionTest, TokenUserComesFromTheImpersonationOrElseThePrimaryToken) {
  test::ProcessOutcome user = StartUserProcess();
  ASSERT_EQ(user.status, STATUS_SUCCESS);
  k::TOKEN_USER* ofUser = nullptr;
  k::TOKEN_USER* ofSystem = nullptr;
  ASSERT_EQ(TavsenQueryProcessTokenUser(nullptr, user.process, &ofUser), STATUS_SUCCESS);
  ASSERT_EQ(TavsenQueryProcessTokenUser(nullptr, k::PsInitialSystemProcess, &ofSystem),
            STATUS_SUCCESS);
  auto localSystem = MakeSid(5, {18});
  EXPECT_TRUE(k::RtlEqualSid(ofSystem->User.Sid, localSystem.data()));
  EXPECT_FALSE(k::RtlEqualSid(ofUser->User.Sid, ofSystem->User.Sid));
  // A thread of the System process impersonating the user: the user's SID.
  const ULONG tid = test::CreateThread(4);
  ASSERT_NE(tid, 0u);
  test::SetImpersonation(tid, {1000, 1000, {}, 0}, k::SecurityImpersonation);
  k::PETHREAD thread = nullptr;
  ASSERT_EQ(k::PsLookupThreadByThreadId(k::KsimIdToHandle(tid), &thread), STATUS_SUCCESS);
  k::TOKEN_USER* impersonated = nullptr;
  ASSERT_EQ(TavsenQueryProcessTokenUser(thread, k::PsInitialSystemProcess, &impersonated),
            STATUS_SUCCESS);
  EXPECT_TRUE(k::RtlEqualSid(impersonated->User.Sid, ofUser->User.Sid));
  TavsenSubject subject;
  TavsenCaptureSubject(thread, k::PsInitialSystemProcess, &subject);
  EXPECT_NE(subject.impersonationToken, nullptr);
  EXPECT_EQ(subject.impersonationLevel, k::SecurityImpersonation);
  EXPECT_NE(subject.primaryToken, nullptr);
  EXPECT_EQ(k::KsimHandleToId(subject.processId), 4u);
  TavsenReleaseSubject(&subject);
  // The caller's own subject: on that thread, the impersonated user.
  k::TOKEN_USER* caller = nullptr;
  ULONG location = 0;
  {
    k::KsimScopedContext onThread(thread, k::KernelMode);
    ASSERT_EQ(TavsenQueryCallerTokenUser(&caller, &location), STATUS_SUCCESS);
  }
  EXPECT_TRUE(k::RtlEqualSid(caller->User.Sid, ofUser->User.Sid));
  k::ExFreePool(caller);
  test::FailRoutine("SeQueryInformationToken", STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(TavsenQueryCallerTokenUser(&caller, &location), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(location, 22u);
  EXPECT_EQ(caller, nullptr);
  test::FailRoutine("SeQueryInformationToken", STATUS_SUCCESS);
  test::ExitThread(tid);
  k::ObDereferenceObject(thread);
  k::ExFreePool(impersonated);
  k::ExFreePool(ofUser);
  k::ExFreePool(ofSystem);
  test::ExitProcess(user.processId, 0);
  EXPECT_EQ(test::OutstandingReferences(), 0);
}

}  // namespace
}  // namespace tavsen
