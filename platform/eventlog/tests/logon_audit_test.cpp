// A logon added through test control is in the LSA table, in the Security
// log as event 4624 and on the auditing provider's ETW sessions.
#include <gtest/gtest.h>

#include "platform/etw/host.h"
#include "platform/etw/tests/etw_fixture.h"
#include "platform/eventlog/test_control.h"
#include "platform/eventlog/tests/eventlog_fixture.h"
#include "platform/security/lsa.h"
#include "platform/security/sid.h"

namespace platform::eventlog {
namespace {

using LogonAuditTest = testing::EventLogTest;

// The three views are checked against one LUID, the one AddLogon returns. The ETW session, the
// enabled provider and the running consumer are all set up before the logon is added, because a
// real-time session delivers only what is written while the provider is enabled on it.
TEST_F(LogonAuditTest, ALogonAppearsInLsaTheSecurityLogAndEtw) {
  const std::wstring session_name = L"Audit Session";
  TRACEHANDLE session = 0;
  ASSERT_EQ(etw::testing::StartSession(session_name, &session), 0u);
  ASSERT_EQ(EnableTraceEx2(session, &etw::kSecurityAuditingProvider,
                           EVENT_CONTROL_CODE_ENABLE_PROVIDER, 0, 0, 0, 0, nullptr),
            0u);
  etw::testing::RealTimeConsumer consumer(session_name);
  ASSERT_TRUE(consumer.Start());

  security::LogonSession logon;
  logon.logonType = security::kLogonTypeInteractive;
  logon.userName = L"alice";
  logon.logonDomain = L"HOST1";
  logon.authenticationPackage = L"Negotiate";
  logon.sid = security::SidFromUid(1234);
  logon.session = 2;
  const security::LUID id = test::AddLogon(logon);

  ULONG count = 0;
  security::LUID* list = nullptr;
  ASSERT_EQ(security::LsaEnumerateLogonSessions(&count, &list), STATUS_SUCCESS);
  ASSERT_GE(count, 1u);
  // The newest logon is expected last in the list. The ASSERT_GE above keeps count - 1 from
  // wrapping round when the list is empty.
  EXPECT_EQ(list[count - 1], id);
  security::LsaFreeReturnBuffer(list);

  auto events = QueryAll(L"Security", EvtQueryReverseDirection);
  ASSERT_EQ(events.size(), 1u);
  // The string and GUID members of sys are pointers into a render buffer, so storage has to stay
  // alive and unchanged while sys is read.
  std::vector<std::uint8_t> storage;
  auto sys = RenderValues(events[0], EvtRenderContextSystem, &storage);
  EXPECT_EQ(sys[EvtSystemEventID].UInt16Val, 4624);
  EXPECT_EQ(sys[EvtSystemVersion].ByteVal, 2);
  EXPECT_EQ(*sys[EvtSystemProviderGuid].GuidVal, etw::kSecurityAuditingProvider);
  const std::u16string xml = RenderXml(events[0]);
  EXPECT_NE(xml.find(u"<Data Name='TargetUserName'>alice</Data>"), std::u16string::npos);
  EXPECT_NE(xml.find(u"<Data Name='LogonType'>2</Data>"), std::u16string::npos);
  // The id is matched as lowercase hex without leading zeros, so a LowPart of 1000 is looked for
  // as 0x3e8. Eight digits and the terminator fit in buf.
  const std::u16string target_id = u"<Data Name='TargetLogonId'>0x" + [&] {
    char buf[16];
    std::snprintf(buf, sizeof(buf), "%x", id.LowPart);
    return std::u16string(buf, buf + std::strlen(buf));
  }() + u"</Data>";
  EXPECT_NE(xml.find(target_id), std::u16string::npos);
  EvtClose(events[0]);

  // ETW hands events over on its own schedule, so wait for the first one before taking the list.
  ASSERT_TRUE(consumer.WaitForCount(4, 1));
  auto received = consumer.Events();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].id, 4624);
  EXPECT_EQ(received[0].version, 2);
  // The payload opens with the subject's SID: S-1-5-18.
  ASSERT_GE(received[0].data.size(), 12u);
  // A SID has one revision byte, one count byte and six authority bytes, so its first
  // sub-authority starts at byte 8. The value 18 sits in the low byte there, and 8 + 4 gives the
  // 12 bytes required above.
  EXPECT_EQ(received[0].data[8], 18);
  consumer.Stop();
  EXPECT_EQ(etw::testing::StopSession(session_name), 0u);

  EXPECT_TRUE(test::EndLogon(id));
  security::SECURITY_LOGON_SESSION_DATA* data = nullptr;
  EXPECT_EQ(security::LsaGetLogonSessionData(&id, &data), security::STATUS_NO_SUCH_LOGON_SESSION);
}

}  // namespace
}  // namespace platform::eventlog
