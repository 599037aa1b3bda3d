/*
 * Runs the kernel's token, access check, impersonation, logon session and error log routines
 * against a Kernel and one client process with identity 1000. The fixture creates both before a
 * test; afterwards it ends the client and expects no outstanding reference or open handle, so each
 * test is a leak check as well. The access tests share a helper that builds a descriptor around a
 * single SID and asks whether a subject matches it. Tests that compare object or pool counts must
 * first give back what they took, or the numbers no longer add up.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/base/testing/host_root_test.h"
#include "platform/kernel/access.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/test_control.h"

namespace platform::kernel {
namespace {

class KernelSecurityTest : public platform::testing::HostRootTest {
 protected:
  // The Kernel has to exist before the client starts, since the kernel routines work on the
  // current Kernel's state.
  void SetUp() override {
    HostRootTest::SetUp();
    kernel_ = std::make_unique<Kernel>();
    test::ProcessStart start;
    start.imagePath = u"\\Device\\HarddiskVolume1\\client.exe";
    // The tests treat UserSid(1000) as this client's user, so changing the id here changes which
    // SID counts as a member.
    start.identity = {1000, 1000, {}, 0};
    client_ = test::StartProcess(start);
  }
  // Order matters: the client exits first so that what it holds is let go, the counts are read
  // while the Kernel still exists, and only then is it destroyed. A test that leaves early through
  // a failed ASSERT may fail here a second time, because its own references were never dropped.
  void TearDown() override {
    test::ExitProcess(client_.processId, 0);
    EXPECT_EQ(test::OutstandingReferences(), 0);
    EXPECT_EQ(test::OpenHandles(), 0u);
    kernel_.reset();
    HostRootTest::TearDown();
  }
  std::unique_ptr<Kernel> kernel_;
  test::ProcessOutcome client_;
};

// Builds the SID S-1-5-21-... of a host user, in binary.
std::vector<uint8_t> UserSid(uint32_t uid) {
  return platform::security::SidToBinary(platform::security::SidFromUid(uid));
}

// The membership check the driver makes: a descriptor whose DACL allows
// access 0x1 to one SID, checked in user mode against a token.
struct Membership {
  // True only if the check succeeded and granted exactly 0x1, so a success with a different mask
  // does not count as membership.
  bool member;
  NTSTATUS status;
};
Membership CheckMembership(SECURITY_SUBJECT_CONTEXT* subject, std::vector<uint8_t> sid,
                           bool denyFirst) {
  // The descriptor keeps pointers to the ACL and the SID, not copies. Both aclBuffer and sid must
  // therefore live until SeAccessCheck has returned.
  SECURITY_DESCRIPTOR descriptor;
  RtlCreateSecurityDescriptor(&descriptor, 1);
  // Room for the longest case: a SID has at most 68 bytes, an entry adds 8, so two entries and the
  // 8-byte ACL header need no more than 160 bytes.
  std::vector<uint8_t> aclBuffer(256);
  auto* acl = reinterpret_cast<PACL>(aclBuffer.data());
  RtlCreateAcl(acl, static_cast<ULONG>(aclBuffer.size()), ACL_REVISION);
  // Entries are evaluated in list order, so a deny entry added before the allow entry for the same
  // SID decides the result.
  if (denyFirst) RtlAddAccessDeniedAce(acl, ACL_REVISION, 0x1, sid.data());
  EXPECT_EQ(RtlAddAccessAllowedAce(acl, ACL_REVISION, 0x1, sid.data()), STATUS_SUCCESS);
  // Ownership can bring rights to read or change the descriptor, but not 0x1, so the result still
  // rests on the DACL alone.
  RtlSetOwnerSecurityDescriptor(&descriptor, sid.data(), FALSE);
  RtlSetDaclSecurityDescriptor(&descriptor, TRUE, acl, FALSE);
  GENERIC_MAPPING mapping{0x20001, 0x20000, 0x20000, 0x1F0001};
  ACCESS_MASK granted = 0;
  NTSTATUS status = 0;
  // The mode has to be UserMode: a KernelMode caller is granted access without the DACL being
  // consulted, and the cases for strangers would pass as members.
  BOOLEAN ok = SeAccessCheck(&descriptor, subject, FALSE, 0x1, 0, nullptr, &mapping, UserMode,
                             &granted, &status);
  return {ok && granted == 0x1, status};
}

TEST_F(KernelSecurityTest, AccessCheckSeesTheTokenUserAndDenyEntries) {
  HANDLE process = nullptr;
  CLIENT_ID id{KsimIdToHandle(client_.processId), nullptr};
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
  ASSERT_EQ(ZwOpenProcess(&process, PROCESS_QUERY_INFORMATION, &attributes, &id), STATUS_SUCCESS);
  HANDLE token = nullptr;
  ASSERT_EQ(ZwOpenProcessTokenEx(process, 0x8, OBJ_KERNEL_HANDLE, &token), STATUS_SUCCESS);
  // The token handle does not depend on the process handle, which can be closed as soon as the
  // token is open.
  ZwClose(process);
  SECURITY_QUALITY_OF_SERVICE qos;
  // ZwDuplicateToken takes the level of the new token from here; with no quality of service
  // attached it would fall back to SecurityAnonymous.
  qos.ImpersonationLevel = SecurityImpersonation;
  qos.ContextTrackingMode = 1;
  InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
  attributes.SecurityQualityOfService = &qos;
  HANDLE duplicate = nullptr;
  ASSERT_EQ(ZwDuplicateToken(token, 0x8, &attributes, FALSE, TokenImpersonation, &duplicate),
            STATUS_SUCCESS);
  // The duplicate is a token object of its own, so closing the source leaves it usable.
  ZwClose(token);
  PVOID object = nullptr;
  ASSERT_EQ(
      ObReferenceObjectByHandle(duplicate, 0x8, SeTokenObjectType, KernelMode, &object, nullptr),
      STATUS_SUCCESS);
  EXPECT_EQ(SeTokenType(static_cast<PACCESS_TOKEN>(object)), TokenImpersonation);
  SECURITY_SUBJECT_CONTEXT subject;
  // The context is filled by hand instead of captured. It holds no reference of its own, so it is
  // not passed to SeReleaseSubjectContext; the one reference from the handle lookup is dropped at
  // the end.
  subject.PrimaryToken = static_cast<PACCESS_TOKEN>(object);
  // The first and third rows use the same SID and differ only in the deny entry, which shows that
  // the deny entry alone turns the result round.
  const struct {
    const char* name;
    std::vector<uint8_t> sid;
    bool denyFirst;
    Membership expected;
  } cases[] = {
      {"the token's user", UserSid(1000), false, {true, STATUS_SUCCESS}},
      {"another user", UserSid(1001), false, {false, STATUS_ACCESS_DENIED}},
      {"the user, denied first", UserSid(1000), true, {false, STATUS_ACCESS_DENIED}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Membership m = CheckMembership(&subject, c.sid, c.denyFirst);
    EXPECT_EQ(m.member, c.expected.member);
    EXPECT_EQ(m.status, c.expected.status);
  }
  ObDereferenceObject(object);
  ZwClose(duplicate);
}

TEST_F(KernelSecurityTest, ImpersonatingAClientChangesTheSubjectOfTheServerThread) {
  PETHREAD clientThread = nullptr;
  PEPROCESS clientProcess = nullptr;
  CLIENT_ID id{KsimIdToHandle(client_.processId), KsimIdToHandle(client_.threadId)};
  ASSERT_EQ(PsLookupProcessThreadByCid(&id, &clientProcess, &clientThread), STATUS_SUCCESS);
  SECURITY_QUALITY_OF_SERVICE qos;
  qos.ImpersonationLevel = SecurityImpersonation;
  SECURITY_CLIENT_CONTEXT context;
  ASSERT_EQ(SeCreateClientSecurity(clientThread, &qos, FALSE, &context), STATUS_SUCCESS);
  ASSERT_EQ(SeImpersonateClientEx(&context, nullptr), STATUS_SUCCESS);
  // The context's token is the client thread's impersonation token if it has one, otherwise its
  // process's primary token, and the matching routine gives the reference back. The server thread
  // already has its own copy by now, so the checks below do not need this reference.
  if (SeTokenType(context.ClientToken) == TokenPrimary) {
    PsDereferencePrimaryToken(context.ClientToken);
  } else {
    PsDereferenceImpersonationToken(context.ClientToken);
  }
  SECURITY_SUBJECT_CONTEXT subject;
  SeCaptureSubjectContext(&subject);
  ASSERT_NE(subject.ClientToken, nullptr);
  // The server's own process did not change; membership comes from the impersonation token that
  // the capture put into ClientToken.
  EXPECT_TRUE(CheckMembership(&subject, UserSid(1000), false).member);
  SeReleaseSubjectContext(&subject);
  PsRevertToSelf();
  // Captured afresh because a subject context is a snapshot: the earlier one would not have
  // noticed the revert.
  SeCaptureSubjectContext(&subject);
  EXPECT_EQ(subject.ClientToken, nullptr);
  // The System process's own token is LocalSystem, not the client.
  EXPECT_FALSE(CheckMembership(&subject, UserSid(1000), false).member);
  SeReleaseSubjectContext(&subject);
  ObDereferenceObject(clientThread);
  ObDereferenceObject(clientProcess);
}

// Tokens go as the object manager lets them go: with their last handle,
// reference and impersonating thread. A long-running host that duplicates,
// impersonates and reverts holds no more tokens afterwards than before.
TEST_F(KernelSecurityTest, TokensAreFreedWithTheirLastHandleReferenceAndImpersonation) {
  PETHREAD clientThread = nullptr;
  PEPROCESS clientProcess = nullptr;
  CLIENT_ID id{KsimIdToHandle(client_.processId), KsimIdToHandle(client_.threadId)};
  ASSERT_EQ(PsLookupProcessThreadByCid(&id, &clientProcess, &clientThread), STATUS_SUCCESS);
  // Called for its effect only: whatever is set up on the first use of the current thread is then
  // part of the baseline instead of looking like a leak.
  PsGetCurrentThread();
  const size_t held = test::HeldObjects();
  // With 200 rounds, even one token left behind per round would put the final count far off held +
  // 1.
  for (int i = 0; i < 200; ++i) {
    // A duplicate through handles.
    HANDLE process = nullptr;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    ASSERT_EQ(ZwOpenProcess(&process, PROCESS_QUERY_INFORMATION, &attributes, &id), STATUS_SUCCESS);
    HANDLE token = nullptr;
    ASSERT_EQ(ZwOpenProcessTokenEx(process, 0x8, OBJ_KERNEL_HANDLE, &token), STATUS_SUCCESS);
    HANDLE duplicate = nullptr;
    ASSERT_EQ(ZwDuplicateToken(token, 0x8, &attributes, FALSE, TokenPrimary, &duplicate),
              STATUS_SUCCESS);
    ZwClose(token);
    ZwClose(duplicate);
    ZwClose(process);
    // Impersonation of the client, replaced, then reverted.
    SECURITY_QUALITY_OF_SERVICE qos;
    qos.ImpersonationLevel = SecurityImpersonation;
    SECURITY_CLIENT_CONTEXT context;
    // In the first round this takes the process's primary token. From the second round on it takes
    // the impersonation token that the end of the previous round left on the client thread, so
    // both sources are exercised.
    ASSERT_EQ(SeCreateClientSecurity(clientThread, &qos, FALSE, &context), STATUS_SUCCESS);
    ASSERT_EQ(SeImpersonateClientEx(&context, nullptr), STATUS_SUCCESS);
    // The second call replaces the token of the first, which nothing else holds and which must be
    // freed at that point.
    ASSERT_EQ(SeImpersonateClientEx(&context, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(PsImpersonateClient(PsGetCurrentThread(), context.ClientToken, FALSE, FALSE,
                                  SecurityImpersonation),
              STATUS_SUCCESS);
    // The generic dereference fits both kinds of token that the context may hold.
    ObDereferenceObject(context.ClientToken);
    PsRevertToSelf();
    PACCESS_TOKEN primary = PsReferencePrimaryToken(clientProcess);
    ASSERT_EQ(
        PsImpersonateClient(PsGetCurrentThread(), primary, FALSE, FALSE, SecurityIdentification),
        STATUS_SUCCESS);
    PsDereferencePrimaryToken(primary);
    // A null token ends the impersonation, so this is the second way of reverting that the loop
    // covers.
    ASSERT_EQ(PsImpersonateClient(PsGetCurrentThread(), nullptr, FALSE, FALSE, SecurityAnonymous),
              STATUS_SUCCESS);
    // Test control's impersonation of the client's own thread, replaced.
    test::SetImpersonation(client_.threadId, {1001, 1001, {}, 0}, SecurityImpersonation);
    test::SetImpersonation(client_.threadId, {1002, 1002, {}, 0}, SecurityImpersonation);
  }
  // Only the client thread's last impersonation token is left.
  EXPECT_EQ(test::HeldObjects(), held + 1);

  // A reference outlives the impersonation it came from, and only that long.
  ASSERT_EQ(SeImpersonateClientEx(nullptr, nullptr), STATUS_INVALID_PARAMETER);
  SECURITY_QUALITY_OF_SERVICE qos;
  qos.ImpersonationLevel = SecurityImpersonation;
  SECURITY_CLIENT_CONTEXT context;
  ASSERT_EQ(SeCreateClientSecurity(clientThread, &qos, FALSE, &context), STATUS_SUCCESS);
  ASSERT_EQ(SeImpersonateClientEx(&context, nullptr), STATUS_SUCCESS);
  ObDereferenceObject(context.ClientToken);
  PACCESS_TOKEN kept =
      PsReferenceImpersonationToken(PsGetCurrentThread(), nullptr, nullptr, nullptr);
  ASSERT_NE(kept, nullptr);
  PsRevertToSelf();
  // Two above the baseline: the client thread's last impersonation token, and the token that only
  // the reference in kept still holds.
  EXPECT_EQ(test::HeldObjects(), held + 2);
  EXPECT_EQ(SeTokenType(kept), TokenImpersonation);  // still a token to read
  PsDereferenceImpersonationToken(kept);
  EXPECT_EQ(test::HeldObjects(), held + 1);
  // A reference given back twice is the fault it is on the real system.
  ULONG code = 0;
  // The bug check arrives as a C++ exception, so its code can be compared. If nothing were thrown,
  // code would stay 0 and the comparison would fail.
  try {
    ObDereferenceObject(kept);
  } catch (const BugCheck& check) {
    code = check.code();
  }
  EXPECT_EQ(code, REFERENCE_BY_POINTER);

  // The client exits while the test still refers to its thread and process objects. The two
  // references are given back afterwards, which lets TearDown count 0.
  test::ExitProcess(client_.processId, 0);
  ObDereferenceObject(clientThread);
  ObDereferenceObject(clientProcess);
}

TEST_F(KernelSecurityTest, LogonSessionDataComesFromTheTableAndIsCountedPool) {
  LUID system{0x3E7, 0};
  SECURITY_LOGON_SESSION_DATA* data = nullptr;
  ASSERT_EQ(LsaGetLogonSessionData(&system, &data), STATUS_SUCCESS);
  EXPECT_EQ(KsimToText(&data->UserName), u"SYSTEM");
  // A binary SID has 8 fixed bytes and 4 for each sub-authority, so 12 means a single
  // sub-authority.
  EXPECT_EQ(RtlLengthSid(data->Sid), 12u);
  // The structure, its SID and its strings share one pool block, hence a count of 1 and a single
  // free.
  EXPECT_EQ(PoolOutstandingForTesting(PoolTag("LsaR")), 1);
  LsaFreeReturnBuffer(data);
  EXPECT_EQ(PoolOutstandingForTesting(PoolTag("LsaR")), 0);
  LUID unknown{0x123456, 0};
  EXPECT_EQ(LsaGetLogonSessionData(&unknown, &data), static_cast<NTSTATUS>(0xC000005Fu));
  test::FailRoutine("LsaGetLogonSessionData", STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(LsaGetLogonSessionData(&system, &data), STATUS_INSUFFICIENT_RESOURCES);
  // STATUS_SUCCESS is zero, which the routine reads as no injected failure, so this switches the
  // injection off again.
  test::FailRoutine("LsaGetLogonSessionData", STATUS_SUCCESS);
}

TEST_F(KernelSecurityTest, ErrorLogEntriesAreRecordedAndTheirPoolReturned) {
  int driverObject = 0;
  auto* packet = static_cast<IO_ERROR_LOG_PACKET*>(
      IoAllocateErrorLogEntry(&driverObject, sizeof(IO_ERROR_LOG_PACKET)));
  ASSERT_NE(packet, nullptr);
  packet->ErrorCode = static_cast<NTSTATUS>(0xE0010000u);
  packet->FinalStatus = STATUS_INSUFFICIENT_RESOURCES;
  packet->UniqueErrorValue = 7;
  IoWriteErrorLogEntry(packet);
  auto entries = test::ErrorLogEntries();
  ASSERT_EQ(entries.size(), 1u);
  // No dump data was filled in, so the recorded entry ends where DumpData begins. It can be
  // shorter than the structure, which is why it is copied into a zeroed one before its fields are
  // read.
  ASSERT_EQ(entries[0].size(), offsetof(IO_ERROR_LOG_PACKET, DumpData));
  IO_ERROR_LOG_PACKET written{};
  std::memcpy(&written, entries[0].data(), entries[0].size());
  EXPECT_EQ(written.UniqueErrorValue, 7u);
  EXPECT_EQ(written.FinalStatus, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(PoolOutstandingForTesting(PoolTag("IoEl")), 0);
  // A request for 200 bytes is refused with null instead of being cut down to a smaller entry.
  EXPECT_EQ(IoAllocateErrorLogEntry(&driverObject, 200), nullptr);
}

}  // namespace
}  // namespace platform::kernel
