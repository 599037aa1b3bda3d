// The event-log notification over the platform's event log: records added
// through its test control reach the recording processor once each with the
// consumers' masks; checkpoints survive a restart, a failed query and a new
// channel; the classic pass under an XP identity; the timer's first pass.
#include <gtest/gtest.h>

#include <filesystem>

#include <chrono>
#include <map>

#include "logging/testing/capture_sink.h"
#include "platform/base/os_identity.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/time.h"
#include "platform/etw/tdh.h"
#include "platform/eventlog/host.h"
#include "platform/eventlog/test_control.h"
#include "tool/system/audit_policy.h"
#include "tool/system/token_privileges.h"
#include "tool/system_audit/wel/event_record.h"
#include "tool/system_audit/wel/wel_event_filter.h"
#include "velta/handlers/agent_windows_event_log.h"
#include "velta/handlers/handler_support.h"
#include "velta/handlers/windows_event_log_notification.h"
#include "velta/messages/recording_event_processor.h"

namespace VELTA::BL {
namespace {

namespace el = platform::eventlog;
using Messages::WelEvent;

constexpr wchar_t kChannel[] = L"Velta-Wel/Operational";
constexpr wchar_t kOtherChannel[] = L"Velta-Wel/Admin";

// A predefined document: rules of (name, event id, channel).
struct FakeRule {
  std::wstring name;
  std::uint32_t event_id;
  std::wstring channel;
};

class FakeDocument : public system_audit::wel::event_rule_set {
 public:
  explicit FakeDocument(std::vector<FakeRule> rules) : rules_(std::move(rules)) {}
  std::set<std::wstring> channels() const override {
    std::set<std::wstring> out;
    for (const auto& r : rules_) out.insert(r.channel);
    return out;
  }
  bool has_event_id(std::uint32_t id) const override {
    for (const auto& r : rules_)
      if (r.event_id == id) return true;
    return false;
  }
  std::set<std::wstring> match(const system_audit::wel::event_record& record) const override {
    std::set<std::wstring> out;
    for (const auto& r : rules_)
      if (*record.find(L"evtid") == std::to_wstring(r.event_id) &&
          *record.find(L"channel") == r.channel)
        out.insert(r.name);
    return out;
  }

 private:
  std::vector<FakeRule> rules_;
};

// The custom rules' filter in the rule filter's shape, seen through
// WelRuleFilterOf: a rule matches its event id, and its provider name is
// taken as the channel it reads.
class FakeRuleFilter {
 public:
  explicit FakeRuleFilter(const Settings::RecordList<Settings::WindowsEventLogMatchRule>& rules) {
    for (const auto& r : rules) {
      ids_.insert(std::to_wstring(r->EventId));
      if (!r->ProviderName.empty()) channels_.insert(r->ProviderName);
    }
  }
  const std::set<std::wstring>& Channels() const { return channels_; }
  bool Match(const system_audit::wel::event_record& record) const {
    const std::wstring* id = record.find(L"evtid");
    return id != nullptr && ids_.count(*id) != 0;
  }

 private:
  std::set<std::wstring> ids_;
  std::set<std::wstring> channels_;
};

class FakeHost : public WindowsEventLogHost {
 public:
  SignalConnection SubscribeSettingsChanged(std::function<void(std::uint32_t)> slot) override {
    settings_slot = std::move(slot);
    return {};
  }
  SignalConnection SubscribeBasesChanged(std::function<void()> slot) override {
    bases_slot = std::move(slot);
    return {};
  }
  bool GetSettings(Settings::WindowsEventLogNotificationSettings& out) override {
    if (!settings_readable) return false;
    out = settings;
    return true;
  }
  bool GetContext(Settings::WindowsEventLogContext& out) override {
    out = stored;
    return true;
  }
  bool SetContext(const Settings::WindowsEventLogContext& context) override {
    stored = context;
    ++saves;
    return true;
  }
  telemetry::broker::EventProcessor& MessageBrokerProxy() override { return broker; }
  bool IsShuttingDown() const override { return false; }
  bool MdrEnabled(MdrIdentity* identity) override {
    if (mdr_enabled && identity != nullptr) *identity = mdr;
    return mdr_enabled;
  }
  std::wstring DataFolder() override { return L"C:\\Data\\"; }
  std::shared_ptr<WelRuleFilter> MakeRuleFilter(
      const Settings::RecordList<Settings::WindowsEventLogMatchRule>& rules,
      const std::wstring& name) override {
    if (real_rules) return MakeWinEventLogRuleFilter(rules, name);
    return std::make_shared<WelRuleFilterOf<FakeRuleFilter>>(
        std::make_shared<const FakeRuleFilter>(rules));
  }
  std::shared_ptr<system_audit::wel::event_rule_set> LoadDocument(
      const std::wstring& document, const std::wstring& schema) override {
    if (real_documents) return std::make_shared<system_audit::wel::event_filter>(document, schema);
    auto it = documents.find(document.substr(document.rfind(L'\\') + 1));
    if (it == documents.end()) throw std::runtime_error("Unable to load xml document");
    return it->second;
  }
  bool IsRecording() override { return recording; }
  void InjectWelMessage(std::uint32_t id, const std::wstring& json,
                        const std::wstring& xml) override {
    injected.push_back({id, json, xml});
  }
  DWORD FirstCheckDelayMs() const override { return first_delay; }
  DWORD CheckPeriodMs() const override { return period; }

  Settings::WindowsEventLogNotificationSettings settings;
  bool real_rules = false;      // the custom rules through the event-log rule filter
  bool real_documents = false;  // the rule documents of the data folder through the rule filter
  bool settings_readable = true;
  Settings::WindowsEventLogContext stored;
  int saves = 0;
  telemetry::broker::RecordingEventProcessor broker{true};
  bool mdr_enabled = false;
  MdrIdentity mdr;
  std::map<std::wstring, std::shared_ptr<FakeDocument>> documents;
  bool recording = false;
  struct Injection {
    std::uint32_t id;
    std::wstring json;
    std::wstring xml;
  };
  std::vector<Injection> injected;
  DWORD first_delay = 60000;
  DWORD period = 300000;
  std::function<void(std::uint32_t)> settings_slot;
  std::function<void()> bases_slot;
};

class WindowsEventLogNotificationTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    ASSERT_EQ(el::InitHost(), 0u);
    for (const wchar_t* name : {kChannel, kOtherChannel}) {
      el::ChannelInfo channel;
      channel.name = platform::ToUtf16(name);
      ASSERT_EQ(el::test::AddChannel(channel), 0u);
    }
    host_.documents[L"wel.filters.xml"] = std::make_shared<FakeDocument>(
        std::vector<FakeRule>{{L"edr-10", 10, kChannel}, {L"edr-11", 11, kChannel}});
    host_.documents[L"mdr.wel.filters.xml"] = std::make_shared<FakeDocument>(
        std::vector<FakeRule>{{L"mdr-11", 11, kChannel}, {L"mdr-12", 12, kChannel}});
  }
  void TearDown() override {
    el::test::ResetFailures();
    HostRootTest::TearDown();
  }

  // A record of `channel` written now (plus `offset` 100-ns units).
  static void Add(const wchar_t* channel, std::uint16_t id, std::int64_t offset = 1,
                  std::u16string value = u"v") {
    el::EventRecord r;
    r.channel = platform::ToUtf16(channel);
    r.provider = u"Velta-Wel";
    r.event_id = id;
    r.level = 3;
    r.time_created = platform::GetSystemTimeAsFileTime() + offset;
    r.values = {el::EventValue::String(u"Value", value)};
    ASSERT_EQ(el::test::AddRecord(&r), 0u);
  }

  std::vector<std::pair<int, std::int32_t>> Published() const {
    std::vector<std::pair<int, std::int32_t>> out;
    for (const auto& e : host_.broker.Of<WelEvent>()) out.emplace_back(e->EventId, e->Producers);
    return out;
  }

  FakeHost host_;
};

TEST_F(WindowsEventLogNotificationTest, RecordsReachTheProcessorOnceEachWithTheirConsumers) {
  host_.mdr_enabled = true;
  host_.mdr.user_id = "user-7";
  host_.mdr.machine_id = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                          0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  host_.recording = true;
  class WindowsEventLogNotification notification(host_);
  notification.Start();
  for (std::uint16_t id : {10, 11, 12, 13}) Add(kChannel, id);

  notification.CheckWindowsEventLogs();
  const std::vector<std::pair<int, std::int32_t>> expected{{10, 1}, {11, 3}, {12, 2}};
  EXPECT_EQ(Published(), expected);
  const auto events = host_.broker.Of<WelEvent>();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]->RuleName, L"edr-10");
  EXPECT_EQ(events[1]->RuleName, L"mdr-11");  // both accepted: the MDR rule's name
  EXPECT_EQ(events[2]->RuleName, L"mdr-12");
  EXPECT_EQ(events[0]->SourceName, L"Velta-Wel");
  EXPECT_EQ(events[0]->Channel, kChannel);
  EXPECT_EQ(events[0]->EventType, 2);  // level 3
  // Record 1, its time, no qualifiers, event 10, type 2 of level 3, task 0.
  const std::string& text = events[0]->Text;
  EXPECT_EQ(text.rfind("Velta-Wel/OperationalLogEvent(0x1, 0x", 0), 0u) << text;
  EXPECT_NE(text.find(", 0, 0xa, 0x2, 0, \"Velta-Wel\", \"v\");"), std::string::npos) << text;
  EXPECT_NE(events[0]->Xml.find("<Data Name='Value'>v</Data>"), std::string::npos);
  // Every record read is injected into the recording before any rule decides.
  ASSERT_EQ(host_.injected.size(), 4u);
  EXPECT_EQ(host_.injected[3].id, 13u);
  EXPECT_NE(host_.injected[0].json.find(L"\"p1000\": \"user-7\""), std::wstring::npos);
  EXPECT_NE(host_.injected[0].json.find(L"\"p1001\": \"00112233445566778899aabbccddeeff\""),
            std::wstring::npos);

  // The checkpoint now holds the last record: nothing is sent twice, and a
  // pass without new records leaves it as it was.
  const auto after_first = notification.CheckPoints();
  ASSERT_EQ(after_first.size(), 1u);
  EXPECT_EQ(after_first[0].RecordNumber, 4u);  // event 13, the last record read
  notification.CheckWindowsEventLogs();
  EXPECT_EQ(host_.broker.Count(), 3u);
  EXPECT_EQ(notification.CheckPoints()[0].RecordNumber, after_first[0].RecordNumber);
  EXPECT_EQ(notification.CheckPoints()[0].Time, after_first[0].Time);
  Add(kChannel, 10);
  notification.CheckWindowsEventLogs();
  EXPECT_EQ(host_.broker.Count(), 4u);
  notification.Stop();
}

TEST_F(WindowsEventLogNotificationTest, WithoutManagedDetectionNoRecordGetsItsBit) {
  class WindowsEventLogNotification notification(host_);
  notification.Start();
  host_.recording = true;
  for (std::uint16_t id : {10, 11, 12}) Add(kChannel, id);
  notification.CheckWindowsEventLogs();
  const std::vector<std::pair<int, std::int32_t>> expected{{10, 1}, {11, 1}};
  EXPECT_EQ(Published(), expected);
  EXPECT_EQ(host_.broker.Of<WelEvent>()[1]->RuleName, L"edr-11");
  ASSERT_FALSE(host_.injected.empty());
  EXPECT_EQ(host_.injected[0].json.find(L"p1000"), std::wstring::npos);
}

TEST_F(WindowsEventLogNotificationTest, ARestartedNotificationResumesFromTheStoredCheckpoints) {
  {
    class WindowsEventLogNotification first(host_);
    first.Start();
    Add(kChannel, 10);
    first.CheckWindowsEventLogs();
    first.Stop();
  }
  ASSERT_EQ(host_.broker.Count(), 1u);
  ASSERT_EQ(host_.stored.CheckPoints.size(), 1u);
  EXPECT_NE(host_.stored.CheckPoints[0]->RecordNumber, 0u);

  Add(kChannel, 11);
  class WindowsEventLogNotification second(host_);
  second.Start();
  second.CheckWindowsEventLogs();
  const std::vector<std::pair<int, std::int32_t>> expected{{10, 1}, {11, 1}};
  EXPECT_EQ(Published(), expected);
}

TEST_F(WindowsEventLogNotificationTest, AChannelWhoseQueryFailsIsReadAgainFromItsCheckpoint) {
  host_.documents[L"wel.filters.xml"] = std::make_shared<FakeDocument>(
      std::vector<FakeRule>{{L"a", 10, kChannel}, {L"b", 20, kOtherChannel}});
  class WindowsEventLogNotification notification(host_);
  notification.Start();
  Add(kChannel, 10);
  Add(kOtherChannel, 20);
  const auto before = notification.CheckPoints();

  el::test::FailNextCall("EvtQuery", 1722);
  notification.CheckWindowsEventLogs();
  ASSERT_EQ(host_.broker.Count(), 1u);  // one channel failed, the other was read
  const int first_id = host_.broker.Of<WelEvent>()[0]->EventId;
  const std::wstring failed = first_id == 10 ? kOtherChannel : kChannel;
  for (const auto& cp : notification.CheckPoints()) {
    if (cp.Source != failed) continue;
    for (const auto& old : before) {
      if (old.Source == failed) {
        EXPECT_EQ(cp.RecordNumber, old.RecordNumber);
      }
    }
  }

  notification.CheckWindowsEventLogs();
  ASSERT_EQ(host_.broker.Count(), 2u);
  EXPECT_NE(host_.broker.Of<WelEvent>()[1]->EventId, first_id);
  notification.CheckWindowsEventLogs();
  EXPECT_EQ(host_.broker.Count(), 2u);
}

TEST_F(WindowsEventLogNotificationTest, ANewChannelYieldsNothingOlderThanItsCheckpoint) {
  Add(kChannel, 10, -10 * 10000000ll);  // written ten seconds before the channel is added
  class WindowsEventLogNotification notification(host_);
  notification.Start();
  Add(kChannel, 11, 10000);
  notification.CheckWindowsEventLogs();
  const std::vector<std::pair<int, std::int32_t>> expected{{11, 1}};
  EXPECT_EQ(Published(), expected);
}

TEST_F(WindowsEventLogNotificationTest, RecordsJustAfterTheCheckpointAreNotLostAtTheWindowsEdge) {
  constexpr std::uint64_t kStart = 134000000000000000ull;
  auto clock = std::make_shared<platform::ManualClock>(kStart);
  platform::SetClock(clock);
  class WindowsEventLogNotification notification(host_);
  notification.Start();  // the channel's checkpoint is kStart
  auto add_at = [](std::uint16_t id, std::uint64_t time) {
    el::EventRecord r;
    r.channel = platform::ToUtf16(kChannel);
    r.provider = u"Velta-Wel";
    r.event_id = id;
    r.time_created = time;
    ASSERT_EQ(el::test::AddRecord(&r), 0u);
  };
  add_at(10, kStart - 5000);  // half a millisecond before the checkpoint
  add_at(10, kStart - 4000);
  add_at(11, kStart + 1);
  add_at(10, kStart + 20000);
  // 3.5 ms on: a window of whole milliseconds taken from here starts after
  // the first new record.
  clock->Set(kStart + 35000);
  notification.CheckWindowsEventLogs();
  const std::vector<std::pair<int, std::int32_t>> expected{{11, 1}, {10, 1}};
  EXPECT_EQ(Published(), expected);
  clock->Set(kStart + 10000000);
  notification.CheckWindowsEventLogs();
  EXPECT_EQ(Published(), expected);
  platform::SetClock(nullptr);
}

TEST_F(WindowsEventLogNotificationTest, ACheckpointInTheFutureReadsNothingAndStays) {
  auto future = std::make_shared<Settings::WindowsEventLogContext::CheckPoint>();
  future->Source = kChannel;
  future->Time = platform::GetSystemTimeAsFileTime() + 3600ull * 10000000ull;
  future->RecordNumber = 0;
  host_.stored.CheckPoints.push_back(future);
  class WindowsEventLogNotification notification(host_);
  notification.Start();
  Add(kChannel, 10);
  Add(kChannel, 11);
  notification.CheckWindowsEventLogs();
  EXPECT_EQ(host_.broker.Count(), 0u);
  ASSERT_EQ(notification.CheckPoints().size(), 1u);
  EXPECT_EQ(notification.CheckPoints()[0].Time, future->Time);
}

// Checkpoint times come from the stored settings: the logs write each in the
// date-time form, the FILETIME epoch for 0 and zeroed fields at 2^63 and
// above, where there is no calendar date.
TEST_F(WindowsEventLogNotificationTest, CheckpointTimesKeepTheDateTimeFormInTheLogs) {
  const struct {
    const wchar_t* channel;
    std::uint64_t time;
    const char* text;
  } cases[] = {{kChannel, 0, "1601-01-01T00:00:00.000000000Z"},
               {kOtherChannel, std::uint64_t{1} << 63, "0000-00-00T00:00:00.000000000Z"}};
  for (const auto& c : cases) {
    auto checkpoint = std::make_shared<Settings::WindowsEventLogContext::CheckPoint>();
    checkpoint->Source = c.channel;
    checkpoint->Time = c.time;
    checkpoint->RecordNumber = 0;
    host_.stored.CheckPoints.push_back(checkpoint);
  }
  host_.documents[L"wel.filters.xml"] = std::make_shared<FakeDocument>(
      std::vector<FakeRule>{{L"edr-10", 10, kChannel}, {L"edr-other", 10, kOtherChannel}});
  // The channel is taken before the capture (taking it configures it again).
  detail::HandlersLog();
  logging::testing::ScopedCapture capture("bl");
  class WindowsEventLogNotification notification(host_);
  notification.Start();
  notification.CheckWindowsEventLogs();
  // The lines that begin and end each channel's pass carry its checkpoint.
  for (const auto& c : cases) {
    EXPECT_EQ(capture.sink().Count("WindowsEventLogNotification: processing channel: " +
                                   platform::WideToUtf8(c.channel)),
              1u);
    EXPECT_EQ(capture.sink().Count(std::string(", CPTT=") + c.text + ", CPTRN=0x"), 2u) << c.text;
  }
}

TEST_F(WindowsEventLogNotificationTest, TheClassicPassReadsUnderAnXpIdentity) {
  platform::OsIdentity xp;
  xp.major_version = 5;
  xp.minor_version = 1;
  xp.build_number = 2600;
  platform::SetOsIdentity(xp);
  host_.documents[L"wel.filters.xml"] =
      std::make_shared<FakeDocument>(std::vector<FakeRule>{{L"classic", 7036, L"System"}});
  host_.documents.erase(L"mdr.wel.filters.xml");
  class WindowsEventLogNotification notification(host_);
  notification.Start();
  auto add_classic = [](std::u16string text) {
    el::EventRecord r;
    r.channel = u"System";
    r.provider = u"Service Control Manager";
    r.classic = true;
    r.event_id = 7036;
    r.qualifiers = 0x4000;
    r.event_type = el::EVENTLOG_INFORMATION_TYPE;
    r.level = el::LevelOfEventType(r.event_type);
    // Classic times count whole seconds: one second on, so the record is newer.
    r.time_created = platform::GetSystemTimeAsFileTime() + 10000000;
    r.values = {el::EventValue::String(u"", text)};
    ASSERT_EQ(el::test::AddRecord(&r), 0u);
  };
  add_classic(u"Spooler");
  add_classic(u"Themes");
  notification.CheckWindowsEventLogs();
  auto events = host_.broker.Of<WelEvent>();
  ASSERT_EQ(events.size(), 2u);
  // Newest first, as the log is read backwards.
  EXPECT_NE(events[0]->Text.find("\"Themes\""), std::string::npos) << events[0]->Text;
  EXPECT_EQ(events[0]->Channel, L"Service Control Manager");
  EXPECT_EQ(events[0]->SourceName, L"Service Control Manager");
  EXPECT_EQ(events[0]->EventType, el::EVENTLOG_INFORMATION_TYPE);
  EXPECT_EQ(events[0]->RuleName, L"classic");
  EXPECT_EQ(events[0]->Text.rfind("SystemLogEvent(0x", 0), 0u) << events[0]->Text;
  EXPECT_NE(
      events[0]->Text.find(", 0x4000, 0x1b7c, 0x4, 0, \"Service Control Manager\", \"Themes\");"),
      std::string::npos)
      << events[0]->Text;
  // No template for the source: the string is named P0.
  EXPECT_EQ(events[0]->Xml.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Event>\n"
                                 "\t<P0>Themes</P0>\n\t<Channel>System</Channel>\n"
                                 "\t<EventID>7036</EventID>\n",
                                 0),
            0u)
      << events[0]->Xml;

  notification.CheckWindowsEventLogs();
  EXPECT_EQ(host_.broker.Count(), 2u);
  add_classic(u"Audiosrv");
  notification.CheckWindowsEventLogs();
  ASSERT_EQ(host_.broker.Count(), 3u);
  EXPECT_NE(host_.broker.Of<WelEvent>()[2]->Text.find("Audiosrv"), std::string::npos);
  platform::ResetOsIdentity();
}

TEST_F(WindowsEventLogNotificationTest, TheTransferModeDecidesWhoseRulesCount) {
  auto rule = [](std::uint32_t id) {
    auto r = std::make_shared<Settings::WindowsEventLogMatchRule>();
    r->EventId = id;
    r->ProviderName = kChannel;
    return r;
  };
  struct Case {
    const char* name;
    VELTA::EventTransferMode mode;
    bool use_include;
    Settings::RecordList<Settings::WindowsEventLogMatchRule> include;
    bool use_exclude;
    Settings::RecordList<Settings::WindowsEventLogMatchRule> exclude;
    std::vector<std::pair<int, std::int32_t>> expected;
  };
  const std::vector<Case> cases = {
      {"All: the document decides, custom rules ignored",
       VELTA::EventTransferMode::All,
       true,
       {rule(12)},
       true,
       {rule(10)},
       {{10, 1}, {11, 1}}},
      {"Filtered with an empty include list drops every record",
       VELTA::EventTransferMode::Filtered,
       true,
       {},
       false,
       {},
       {}},
      {"Filtered: include then exclude",
       VELTA::EventTransferMode::Filtered,
       true,
       {rule(10), rule(12)},
       true,
       {rule(10)},
       {{12, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host_.broker.Clear();
    host_.stored = {};
    host_.settings.TransferMode = c.mode;
    host_.settings.UseIncludeFilter = c.use_include;
    host_.settings.IncludeFilterRules = c.include;
    host_.settings.UseExcludeFilter = c.use_exclude;
    host_.settings.ExcludeFilterRules = c.exclude;
    class WindowsEventLogNotification notification(host_);
    notification.Start();
    for (std::uint16_t id : {10, 11, 12}) Add(kChannel, id);
    notification.CheckWindowsEventLogs();
    EXPECT_EQ(Published(), c.expected);
    notification.Stop();
  }
}

TEST_F(WindowsEventLogNotificationTest, DisabledItReadsNothingButStillSavesItsCheckpoints) {
  host_.settings.Enable = false;
  class WindowsEventLogNotification notification(host_);
  notification.Start();
  EXPECT_FALSE(notification.IsActive());
  EXPECT_EQ(host_.saves, 1);
  EXPECT_EQ(host_.stored.CheckPoints.size(), 1u);
  Add(kChannel, 10);
  notification.CheckWindowsEventLogs();
  EXPECT_EQ(host_.broker.Count(), 0u);
  // A change of section 8 reloads; one of another section does not.
  host_.settings.Enable = true;
  host_.settings_slot(7);
  EXPECT_FALSE(notification.IsActive());
  host_.settings_slot(8);
  EXPECT_TRUE(notification.IsActive());
  EXPECT_EQ(host_.saves, 2);
}

// The success bit of the firewall rule-level policy-change auditing.
ULONG RuleLevelAuditing(const ULONG* set = nullptr) {
  winapi::token_privileges security({L"SeSecurityPrivilege"});
  const auto sub = audit_policy::categories().category_by_id(5).find_subcategory(
      L"MPSSVC Rule-Level Policy Change");
  if (set != nullptr) sub.set(*set);
  return sub.query();
}

TEST_F(WindowsEventLogNotificationTest, EnablingRaisesRuleLevelAuditingAndDisablingLeavesIt) {
  const ULONG failures_only = 2;
  RuleLevelAuditing(&failures_only);
  host_.settings.Enable = false;
  class WindowsEventLogNotification notification(host_);
  notification.Start();
  EXPECT_EQ(RuleLevelAuditing(), 2u);
  host_.settings.Enable = true;
  notification.ReloadSettings();
  EXPECT_EQ(RuleLevelAuditing(), 3u);
  host_.settings.Enable = false;
  notification.ReloadSettings();
  notification.Stop();
  EXPECT_EQ(RuleLevelAuditing(), 3u);
}

TEST_F(WindowsEventLogNotificationTest, UnreadableSettingsFailTheStartAndKeepTheState) {
  host_.settings_readable = false;
  class WindowsEventLogNotification notification(host_);
  EXPECT_THROW(notification.Start(), std::runtime_error);
  EXPECT_EQ(host_.saves, 0);
  EXPECT_NO_THROW(host_.settings_slot(8));
  EXPECT_FALSE(notification.IsActive());
}

TEST_F(WindowsEventLogNotificationTest, AMissingDocumentKeepsTheOneLoadedBefore) {
  class WindowsEventLogNotification notification(host_);
  notification.Start();
  host_.documents.erase(L"wel.filters.xml");
  host_.bases_slot();
  Add(kChannel, 10);
  notification.CheckWindowsEventLogs();
  EXPECT_EQ(host_.broker.Count(), 1u);
}

TEST_F(WindowsEventLogNotificationTest, TheTimerRunsTheFirstPassAfterItsDelay) {
  host_.first_delay = 1;
  host_.period = 20;
  class WindowsEventLogNotification notification(host_);
  notification.Start();
  Add(kChannel, 10);
  EXPECT_TRUE(host_.broker.WaitForCount(1, std::chrono::seconds(60)));
  notification.Stop();
}

// The section's custom rules compiled by the event-log rule filter: the
// include rules name the provider, whose metadata gives the channels to read;
// the provider pattern ignores case; the exclude rules drop what they match.
TEST_F(WindowsEventLogNotificationTest, CustomRulesDecideThroughTheEventLogRuleFilter) {
  ASSERT_EQ(platform::etw::InstallManifest(WEL_PROVIDER_MANIFEST), 0u);
  host_.real_rules = true;
  host_.documents.clear();  // only the custom rules name channels
  auto rule = [](std::uint32_t id, const wchar_t* provider) {
    auto r = std::make_shared<Settings::WindowsEventLogMatchRule>();
    r->EventId = id;
    r->ProviderName = provider;
    return r;
  };
  host_.settings.TransferMode = VELTA::EventTransferMode::Filtered;
  host_.settings.UseIncludeFilter = true;
  using Rules = Settings::RecordList<Settings::WindowsEventLogMatchRule>;
  host_.settings.IncludeFilterRules = Rules{rule(10, L"velta-wel"), rule(11, L"VELTA-*")};
  host_.settings.UseExcludeFilter = true;
  host_.settings.ExcludeFilterRules = Rules{rule(11, L"Velta-Wel"), rule(10, L"Other-Provider")};
  class WindowsEventLogNotification notification(host_);
  notification.Start();
  std::set<std::wstring> read;
  for (const auto& checkpoint : notification.CheckPoints()) read.insert(checkpoint.Source);
  EXPECT_EQ(read, (std::set<std::wstring>{kOtherChannel, kChannel}));

  for (std::uint16_t id : {10, 11, 12}) Add(kChannel, id);
  Add(kOtherChannel, 10);
  notification.CheckWindowsEventLogs();
  const std::vector<std::pair<int, std::int32_t>> expected{{10, 1}, {10, 1}};
  EXPECT_EQ(Published(), expected);
  std::set<std::wstring> channels;
  for (const auto& e : host_.broker.Of<WelEvent>()) channels.insert(e->Channel);
  EXPECT_EQ(channels, read);
  notification.Stop();
}

TEST_F(WindowsEventLogNotificationTest, ThePredefinedDocumentsDecideWithTheirRuleNames) {
  const std::filesystem::path data = drive_c() / "Data";
  std::filesystem::create_directories(data);
  for (const char* name : {"wel.filters.xml", "mdr.wel.filters.xml"})
    std::filesystem::copy_file(std::string(WEL_RULES_DIR) + "/tests/data/" + name, data / name);
  std::filesystem::copy_file(std::string(WEL_RULES_DIR) + "/schemas/wel.xsd", data / "wel.xsd");
  host_.real_documents = true;
  host_.mdr_enabled = true;
  el::ChannelInfo security;
  security.name = u"Security";
  el::test::AddChannel(security);
  class WindowsEventLogNotification notification(host_);
  notification.Start();
  std::set<std::wstring> read;
  for (const auto& checkpoint : notification.CheckPoints()) read.insert(checkpoint.Source);
  EXPECT_EQ(read, (std::set<std::wstring>{L"Security", L"System"}));

  // Parameters from p7 on: the failed logon's account is p12, the logon type p15.
  auto add = [](std::uint16_t id, std::size_t index, std::u16string value) {
    el::EventRecord r;
    r.channel = u"Security";
    r.provider = u"Microsoft-Windows-Security-Auditing";
    r.event_id = id;
    r.level = 0;
    r.time_created = platform::GetSystemTimeAsFileTime() + 1;
    for (std::size_t i = 0; i < 10; ++i)
      r.values.push_back(el::EventValue::String(u"", i == index ? value : u"-"));
    ASSERT_EQ(el::test::AddRecord(&r), 0u);
  };
  add(4625, 12 - 7, u"alice");
  add(4625, 12 - 7, u"SYSTEM");  // excluded
  add(4624, 15 - 7, u"10");
  add(4624, 15 - 7, u"5");  // another logon type
  notification.CheckWindowsEventLogs();
  const std::vector<std::pair<int, std::int32_t>> expected{{4625, 1}, {4624, 2}};
  EXPECT_EQ(Published(), expected);
  const auto events = host_.broker.Of<WelEvent>();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]->RuleName, L"failed-logon");
  EXPECT_EQ(events[1]->RuleName, L"mdr-logon");
  notification.Stop();
}

}  // namespace
}  // namespace VELTA::BL
