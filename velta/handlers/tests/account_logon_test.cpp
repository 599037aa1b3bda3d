// Logon reporting end to end: logons written through the event log's test
// control reach the handler on the "EventLog-Security" session and become
// AccountLogon messages; the notification follows section 17, raises logon
// auditing and reports the sessions that already exist.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "logging/testing/capture_sink.h"
#include "platform/base/os_identity.h"
#include "platform/base/process_info.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/time.h"
#include "platform/etw/host.h"
#include "platform/etw/tdh.h"
#include "platform/eventlog/channel_sink.h"
#include "platform/eventlog/host.h"
#include "platform/eventlog/record.h"
#include "platform/eventlog/test_control.h"
#include "platform/security/account.h"
#include "platform/security/logon_session.h"
#include "platform/security/sid.h"
#include "platform/security/token.h"
#include "tool/system/audit_policy.h"
#include "tool/system/token_privileges.h"
#include "velta/handlers/account_logon_notification.h"
#include "velta/handlers/handler_support.h"
#include "velta/messages/logon_messages.h"
#include "velta/messages/recording_event_processor.h"

namespace VELTA::BL {
namespace {

namespace sec = platform::security;
namespace evl = platform::eventlog;
using Messages::AccountLogon;
using namespace std::chrono_literals;

class TestLogonHost : public AccountLogonHost {
 public:
  telemetry::broker::EventProcessor& MessageBrokerProxy() override { return broker; }
  system_audit::runtime_process_cache& ProcessCache() override { return cache; }
  void RefreshBuiltinAdministrators() override { ++refreshes; }
  bool IsBuiltinAdministratorsMember(const std::wstring& sid) const override {
    return administrators.count(sid) != 0;
  }
  SettingsSignalCommutator& SignalCommutator() override { return commutator; }
  bool GetSettings(Settings::AccountLogonSettings& out) override {
    if (!settings_readable) return false;
    out.Enable = Settings::LockableValue<bool>(enable);
    return true;
  }

  telemetry::broker::RecordingEventProcessor broker;
  system_audit::runtime_process_cache cache;
  SettingsSignalCommutator commutator;
  std::set<std::wstring> administrators;
  int refreshes = 0;
  bool enable = true;
  bool settings_readable = true;
};

class AccountLogonTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    ASSERT_EQ(platform::etw::InstallManifest(std::filesystem::path(ETW_MANIFEST_DIR) /
                                             "security-auditing.man"),
              0u);
    ASSERT_EQ(platform::etw::InitHost(), 0u);
    ASSERT_EQ(evl::InitHost(), 0u);
    evl::AttachToEtw();
    detail::HandlersLog();
    capture_ = std::make_unique<logging::testing::ScopedCapture>("bl");
  }
  void TearDown() override {
    notification_.reset();
    capture_.reset();
    sec::testing::ResetLogonSessions();
    sec::testing::ClearDomain();
    HostRootTest::TearDown();
  }

  AccountLogonNotification& Start() {
    notification_ = std::make_unique<AccountLogonNotification>(host_);
    notification_->InitComplete();
    return *notification_;
  }
  void ChangeSection(std::uint32_t section) {
    ApplicationSettingsChangedSignal signal;
    signal.section = section;
    host_.commutator.Fire(signal);
  }
  static sec::LogonSession Alice() {
    sec::LogonSession logon;
    logon.logonType = sec::kLogonTypeInteractive;
    logon.userName = L"alice";
    logon.logonDomain = L"HOST1";
    logon.authenticationPackage = L"Negotiate";
    logon.sid = sec::SidFromUid(1234);
    logon.session = 2;
    return logon;
  }
  static std::uint64_t Luid(const sec::LUID& id) {
    return (std::uint64_t(std::uint32_t(id.HighPart)) << 32) | id.LowPart;
  }
  // The Logon subcategory's auditing information, read under the privilege.
  static ULONG LogonAuditing() {
    winapi::token_privileges security({L"SeSecurityPrivilege"});
    return audit_policy::categories().category_by_id(1).find_subcategory(L"Logon").query();
  }
  static void SetLogonAuditing(ULONG value) {
    winapi::token_privileges security({L"SeSecurityPrivilege"});
    audit_policy::categories().category_by_id(1).find_subcategory(L"Logon").set(value);
  }
  // A Security record of the auditing provider, written to its ETW sessions too.
  static void WriteAuditRecord(std::uint16_t id, std::uint8_t version,
                               std::vector<evl::EventValue> values) {
    evl::EventRecord r;
    r.channel = u"Security";
    r.provider = u"Microsoft-Windows-Security-Auditing";
    r.event_id = id;
    r.version = version;
    r.task = 12544;
    r.keywords = id == 4625 ? 0x8010000000000000ull : 0x8020000000000000ull;
    r.time_created = 133500000000000000ull;
    r.pid = 4;
    r.tid = 4;
    r.values = std::move(values);
    ASSERT_EQ(evl::test::AddRecord(&r), 0u);
  }
  static evl::EventValue SidValue(const char16_t* name, const sec::Sid& sid) {
    return evl::EventValue{name, evl::EvtVarTypeSid, sec::SidToBinary(sid)};
  }
  static evl::EventValue Hex64(const char16_t* name, std::uint64_t value) {
    evl::EventValue v = evl::EventValue::UInt64(name, value);
    v.type = evl::EvtVarTypeHexInt64;
    return v;
  }
  static evl::EventValue Hex32(const char16_t* name, std::uint32_t value) {
    evl::EventValue v = evl::EventValue::UInt32(name, value);
    v.type = evl::EvtVarTypeHexInt32;
    return v;
  }
  static evl::EventValue Pointer(std::uint64_t value) {
    evl::EventValue v = evl::EventValue::UInt64(u"ProcessId", value);
    v.type = evl::EvtVarTypeSizeT;
    return v;
  }
  static evl::EventValue Text(const char16_t* name, const char16_t* text) {
    return evl::EventValue::String(name, text);
  }
  // The values of a version-0 logon (the first template) for a process id.
  static std::vector<evl::EventValue> Logon0(std::uint64_t pid, std::uint64_t logon_id) {
    return {SidValue(u"SubjectUserSid", sec::LocalSystemSid()),
            Text(u"SubjectUserName", u"HOST1$"),
            Text(u"SubjectDomainName", u"WORKGROUP"),
            Hex64(u"SubjectLogonId", 0x3E7),
            SidValue(u"TargetUserSid", sec::SidFromUid(1234)),
            Text(u"TargetUserName", u"alice"),
            Text(u"TargetDomainName", u"HOST1"),
            Hex64(u"TargetLogonId", logon_id),
            evl::EventValue::UInt32(u"LogonType", 10),
            Text(u"LogonProcessName", u"User32"),
            Text(u"AuthenticationPackageName", u"Negotiate"),
            Text(u"WorkstationName", u"HOST1"),
            evl::EventValue{u"LogonGuid", evl::EvtVarTypeGuid, std::vector<std::uint8_t>(16, 0)},
            Text(u"TransmittedServices", u"-"),
            Text(u"LmPackageName", u"-"),
            evl::EventValue::UInt32(u"KeyLength", 0),
            Pointer(pid),
            Text(u"ProcessName", u"C:\\Windows\\System32\\winlogon.exe"),
            Text(u"IpAddress", u"10.0.0.7"),
            Text(u"IpPort", u"49152")};
  }
  std::vector<std::shared_ptr<const AccountLogon>> Logons() const {
    return host_.broker.Of<AccountLogon>();
  }

  TestLogonHost host_;
  std::unique_ptr<AccountLogonNotification> notification_;
  std::unique_ptr<logging::testing::ScopedCapture> capture_;
};

TEST_F(AccountLogonTest, ALogonThroughTestControlBecomesOneAccountLogon) {
  host_.administrators.insert(sec::ConvertSidToStringSid(sec::SidFromUid(1234)));
  Start();
  ASSERT_TRUE(notification_->running());
  const std::size_t existing = host_.broker.Count();
  ASSERT_GE(existing, 4u);  // the seeded sessions

  const sec::LUID id = evl::test::AddLogon(Alice());
  ASSERT_TRUE(host_.broker.WaitForCount(existing + 1, 20s));
  const auto logons = Logons();
  const AccountLogon& m = *logons.back();
  const AccountLogon::Data& d = m.data();
  EXPECT_EQ(m.TypeName(), "VELTA::Messages::AccountLogon");
  EXPECT_TRUE(d.Administrator);
  EXPECT_EQ(d.SubjectUserSid, L"S-1-5-18");
  EXPECT_EQ(d.SubjectUserName, platform::GetComputerName() + L"$");
  EXPECT_EQ(d.SubjectDomainName, L"WORKGROUP");
  EXPECT_EQ(d.SubjectLogonId, 0x3E7u);
  EXPECT_EQ(d.TargetUserSid, sec::ConvertSidToStringSid(sec::SidFromUid(1234)));
  EXPECT_EQ(d.TargetUserName, L"alice");
  EXPECT_EQ(d.TargetDomainName, L"HOST1");
  EXPECT_EQ(d.TargetLogonId, Luid(id));
  EXPECT_EQ(d.LogonType, 2u);
  EXPECT_EQ(d.LogonProcessName, L"User32");
  EXPECT_EQ(d.AuthenticationPackageName, L"Negotiate");
  EXPECT_EQ(d.WorkstationName, platform::GetComputerName());
  EXPECT_EQ(d.TransmittedServices, L"-");
  EXPECT_EQ(d.ProcessId, 0u);
  EXPECT_EQ(d.ImpersonationLevel, L"%%1833");
  // ProcessId 0: no process and no session id.
  EXPECT_EQ(m.process(), nullptr);
  EXPECT_EQ(d.SessionId, 0u);
  EXPECT_EQ(d.Status, 0u);
  EXPECT_TRUE(d.FailureReason.empty());
  EXPECT_EQ(host_.refreshes, 1);
  EXPECT_EQ(
      capture_->sink().Count("AccountLogonNotify:\r\nSubjectUserSid            : S-1-5-18\r\n"),
      1u);
}

TEST_F(AccountLogonTest, EventsAreReadByIdVersionAndRequestingProcess) {
  Start();
  host_.broker.Clear();
  // A known requesting process gives its record and session id.
  auto process = std::make_shared<system_audit::runtime_process_info>(
      612, 0x612, L"C:\\Windows\\System32\\winlogon.exe", L"S-1-5-18", std::vector<std::uint8_t>{},
      std::vector<std::uint8_t>{}, L"", 133400000000000000ull, 0, std::vector<std::uint8_t>{}, 0, 3,
      0, 2, 0, 4, 0, L"", L"", std::vector<std::uint8_t>{}, 0, 0, L"", L"",
      std::vector<std::uint8_t>{}, L"");
  host_.cache.add(process);
  const std::uint64_t before = platform::GetSystemTimeAsFileTime();
  WriteAuditRecord(4624, 0, Logon0(612, 0x1234));
  ASSERT_TRUE(host_.broker.WaitForCount(1, 20s));
  auto logons = Logons();
  ASSERT_EQ(logons.size(), 1u);
  EXPECT_EQ(logons[0]->process(), process);
  EXPECT_EQ(logons[0]->data().SessionId, 3u);
  EXPECT_EQ(logons[0]->data().ProcessId, 612u);
  EXPECT_EQ(logons[0]->data().LogonType, 10u);
  EXPECT_EQ(logons[0]->data().IpAddress, L"10.0.0.7");
  EXPECT_EQ(logons[0]->data().IpPort, L"49152");
  // Version 0 has no impersonation level.
  EXPECT_TRUE(logons[0]->data().ImpersonationLevel.empty());
  // The ETW record's time stamp, since 1970 (within a second: the session
  // stamps with its own clock).
  constexpr std::uint64_t kSecond = 10000000;
  EXPECT_GE(logons[0]->TimeStamp(), before - 116444736000000000ull - kSecond);
  EXPECT_LE(logons[0]->TimeStamp(),
            platform::GetSystemTimeAsFileTime() - 116444736000000000ull + kSecond);

  // The service's own logons are not reported, nor traced.
  const std::size_t traces = capture_->sink().Count("AccountLogonNotify:");
  WriteAuditRecord(4624, 0, Logon0(platform::GetCurrentProcessId(), 0x1235));
  // A failed logon is traced with its failure fields and sends nothing.
  WriteAuditRecord(4625, 0,
                   {SidValue(u"SubjectUserSid", sec::LocalSystemSid()),
                    Text(u"SubjectUserName", u"HOST1$"),
                    Text(u"SubjectDomainName", u"WORKGROUP"),
                    Hex64(u"SubjectLogonId", 0x3E7),
                    SidValue(u"TargetUserSid", sec::Sid{1, 0, {0}}),
                    Text(u"TargetUserName", u"mallory"),
                    Text(u"TargetDomainName", u"HOST1"),
                    Hex32(u"Status", 0xC000006D),
                    Text(u"FailureReason", u"%%2313"),
                    Hex32(u"SubStatus", 0xC000006A),
                    evl::EventValue::UInt32(u"LogonType", 3),
                    Text(u"LogonProcessName", u"NtLmSsp"),
                    Text(u"AuthenticationPackageName", u"NTLM"),
                    Text(u"WorkstationName", u"EVIL"),
                    Text(u"TransmittedServices", u"-"),
                    Text(u"LmPackageName", u"-"),
                    evl::EventValue::UInt32(u"KeyLength", 0),
                    Pointer(0),
                    Text(u"ProcessName", u"-"),
                    Text(u"IpAddress", u"10.0.0.66"),
                    Text(u"IpPort", u"445")});
  ASSERT_TRUE(capture_->sink().WaitFor("Failure sub status        : 3221225578\r\n"));
  EXPECT_EQ(capture_->sink().Count("TargetUserName            : mallory\r\n"), 1u);
  EXPECT_EQ(capture_->sink().Count("Failure status            : 3221225581\r\n"), 1u);
  EXPECT_EQ(capture_->sink().Count("Failure reason            : %%2313"), 1u);
  EXPECT_EQ(capture_->sink().Count("AccountLogonNotify:"), traces + 1);
  EXPECT_EQ(host_.broker.Count(), 1u);
}

TEST_F(AccountLogonTest, EnablingRaisesLogonAuditingAndReportsTheExistingSessions) {
  SetLogonAuditing(2);  // failures only
  host_.enable = false;
  Start();
  EXPECT_FALSE(notification_->running());
  EXPECT_EQ(LogonAuditing(), 2u);
  EXPECT_EQ(host_.broker.Count(), 0u);

  // A machine account the first look-up cannot map is looked up again
  // without its "$"; one whose second look-up fails keeps an empty SID and
  // the sessions after it are still reported.
  sec::testing::AddDomainAccount({sec::SidFromUid(4321), L"CORP", L"WS01"});
  sec::LogonSession machine;
  machine.logonType = sec::kLogonTypeNetwork;
  machine.userName = L"WS01$";
  machine.logonDomain = L"CORP";
  machine.sid.revision = 0;
  machine.session = 0;
  const sec::LUID ws01 = sec::testing::AddLogonSession(machine);
  machine.userName = L"GHOST$";
  const sec::LUID ghost = sec::testing::AddLogonSession(machine);
  const sec::LUID alice = sec::testing::AddLogonSession(Alice());

  host_.enable = true;
  ChangeSection(16);  // another section changes nothing
  EXPECT_FALSE(notification_->running());
  ChangeSection(17);
  EXPECT_TRUE(notification_->running());
  EXPECT_EQ(LogonAuditing(), 3u);
  EXPECT_EQ(capture_->sink().Count(
                "Audit SubCategory: Logon, current policy=0x00000002, new policy=0x00000003"),
            1u);
  auto logons = Logons();
  const std::vector<sec::LUID> all = sec::EnumerateLogonSessions();
  ASSERT_EQ(logons.size(), all.size());
  std::map<std::uint64_t, AccountLogon::Data> by_luid;
  for (const auto& m : logons) {
    EXPECT_EQ(m->process(), nullptr);
    by_luid[m->data().TargetLogonId] = m->data();
  }
  EXPECT_EQ(by_luid[Luid(ws01)].TargetUserName, L"WS01");
  EXPECT_EQ(by_luid[Luid(ws01)].TargetUserSid, sec::ConvertSidToStringSid(sec::SidFromUid(4321)));
  EXPECT_EQ(capture_->sink().Count("try loockup name'WS01'"), 1u);
  EXPECT_EQ(by_luid[Luid(ghost)].TargetUserName, L"GHOST");
  EXPECT_TRUE(by_luid[Luid(ghost)].TargetUserSid.empty());
  EXPECT_EQ(by_luid[Luid(alice)].TargetUserSid, sec::ConvertSidToStringSid(sec::SidFromUid(1234)));
  EXPECT_EQ(by_luid[Luid(alice)].SessionId, 2u);
  EXPECT_EQ(by_luid[Luid(alice)].LogonType, 2u);
  EXPECT_EQ(by_luid[Luid(alice)].TargetDomainName, L"HOST1");
  EXPECT_EQ(by_luid[0x3E7].TargetUserSid, L"S-1-5-18");

  // Still enabled: the tracer runs on, the policy is set again, every
  // session is reported again.
  host_.broker.Clear();
  ChangeSection(17);
  EXPECT_TRUE(notification_->running());
  EXPECT_EQ(host_.broker.Count(), all.size());
  EXPECT_EQ(capture_->sink().Count("Audit SubCategory: Logon"), 2u);

  // Disabled: stopped, and the audit policy keeps its success bit.
  host_.broker.Clear();
  host_.enable = false;
  ChangeSection(17);
  EXPECT_FALSE(notification_->running());
  EXPECT_EQ(capture_->sink().Count("AccountLogonNotification stopped"), 1u);
  EXPECT_EQ(LogonAuditing(), 3u);
  EXPECT_EQ(host_.broker.Count(), 0u);
  notification_->Shutdown();
  EXPECT_EQ(LogonAuditing(), 3u);
}

TEST_F(AccountLogonTest, AnInactiveBrokerOrUnreadableSettingsLeaveItOff) {
  host_.broker.SetActive(false);
  Start();
  EXPECT_FALSE(notification_->running());
  EXPECT_FALSE(notification_->enabled());
  EXPECT_EQ(host_.broker.Count(), 0u);

  host_.broker.SetActive(true);
  ChangeSection(17);
  EXPECT_TRUE(notification_->running());
  host_.settings_readable = false;
  ChangeSection(17);
  // The previous state stays.
  EXPECT_TRUE(notification_->running());
  EXPECT_TRUE(notification_->enabled());
  EXPECT_EQ(capture_->sink().Count("Unable to load AccountLogonSettings"), 1u);
  EXPECT_EQ(capture_->sink().Count(
                "AccountLogonNotification::OnSettingsChanged faild: AccountLogonSettings "
                "reload settings was failed"),
            1u);
  notification_->Shutdown();
  EXPECT_FALSE(notification_->running());
}

TEST_F(AccountLogonTest, AMessageFromASessionReportIsStampedNowWithoutAProcess) {
  AccountLogon::Data data;
  data.TargetUserName = L"alice";
  const std::uint64_t before = platform::GetSystemTimeAsFileTime() - 116444736000000000ull;
  AccountLogon message(data);
  EXPECT_GE(message.TimeStamp(), before);
  EXPECT_EQ(message.process(), nullptr);
  EXPECT_EQ(message.data().TargetUserName, L"alice");
  struct OtherVisitor : telemetry::events::EventVisitor<int> {
    void Visit(const int&) override { ++calls; }
    int calls = 0;
  } other;
  EXPECT_FALSE(message.Accept(other));
  EXPECT_EQ(other.calls, 0);
  EXPECT_EQ(Messages::FileTimeToMessageTime(116444736000000000ull), 0u);
}

}  // namespace
}  // namespace VELTA::BL
