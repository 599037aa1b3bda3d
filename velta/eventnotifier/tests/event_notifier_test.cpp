// The event notifier against the ETW and event-log substitutes: consumers in
// other processes, the foreign-provider sweep, the access lists, the enable
// callbacks of both registrations and the classic event-log copies.
#include "velta/eventnotifier/event_notifier.h"

#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/guid.h"
#include "platform/base/text.h"
#include "platform/etw/access.h"
#include "platform/etw/etw.h"
#include "platform/etw/tdh.h"
#include "platform/etw/test_control.h"
#include "platform/etw/tests/child_process.h"
#include "platform/eventlog/eventlog.h"
#include "platform/eventlog/host.h"
#include "platform/eventlog/test_control.h"
#include "platform/security/process.h"
#include "platform/security/security_descriptor.h"
#include "platform/security/sid.h"
#include "tool/etw/tests/layer_fixture.h"
#include "tool/etw/tracer.h"
#include "tool/system/bl_log.h"
#include "velta/etw/product_session.h"

namespace VELTA::BL {
namespace {

using namespace std::chrono_literals;
using platform::etw::testing::ChildProcess;

// Counts the product events a session of this process receives, by id.
class Counter : public etw::consumer {
 public:
  // The last record of an id, as the consumer saw it.
  struct Seen {
    EVENT_DESCRIPTOR descriptor{};
    GUID activity{};
    std::vector<std::uint8_t> data;
  };
  void OnEvent(const EVENT_RECORD& record) override {
    std::lock_guard lock(mutex_);
    const USHORT id = record.EventHeader.EventDescriptor.Id;
    ++counts_[id];
    const auto* data = static_cast<const std::uint8_t*>(record.UserData);
    last_[id] = {record.EventHeader.EventDescriptor, record.EventHeader.ActivityId,
                 std::vector<std::uint8_t>(data, data + record.UserDataLength)};
    cv_.notify_all();
  }
  int Count(USHORT id) {
    std::lock_guard lock(mutex_);
    return counts_[id];
  }
  Seen Last(USHORT id) {
    std::lock_guard lock(mutex_);
    return last_[id];
  }
  bool WaitFor(USHORT id, int n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 20s, [&] { return counts_[id] >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<USHORT, int> counts_;
  std::map<USHORT, Seen> last_;
};

// A classic system's session: started, consumed and enabled through the
// calls themselves, as the tracer enables only through EnableTrace there.
class RawSession {
 public:
  explicit RawSession(const std::wstring& name) : name_(name) {
    etw::trace_properties block{};
    block.props.Wnode.BufferSize = sizeof(block);
    block.props.Wnode.Guid = platform::NewGuid();
    block.props.LogFileMode = EVENT_TRACE_REAL_TIME_MODE;
    block.props.LoggerNameOffset = offsetof(etw::trace_properties, logger_name);
    block.props.LogFileNameOffset = offsetof(etw::trace_properties, log_file_name);
    EXPECT_EQ(StartTraceW(&session_, name_.c_str(), &block.props), 0u);
    EVENT_TRACE_LOGFILEW logfile{};
    logfile.LoggerName = name_.c_str();
    logfile.ProcessTraceMode = PROCESS_TRACE_MODE_REAL_TIME | PROCESS_TRACE_MODE_EVENT_RECORD;
    logfile.EventRecordCallback = &RawSession::OnRecord;
    logfile.Context = &counter_;
    trace_ = OpenTraceW(&logfile);
    thread_ = std::thread([this] { ProcessTrace(&trace_, 1, nullptr, nullptr); });
  }
  ~RawSession() {
    etw::trace_properties block{};
    block.props.Wnode.BufferSize = sizeof(block);
    block.props.LoggerNameOffset = offsetof(etw::trace_properties, logger_name);
    block.props.LogFileNameOffset = offsetof(etw::trace_properties, log_file_name);
    CloseTrace(trace_);
    ControlTraceW(0, name_.c_str(), &block.props, EVENT_TRACE_CONTROL_STOP);
    thread_.join();
  }
  TRACEHANDLE session() const { return session_; }
  Counter& counter() { return counter_; }

 private:
  static void OnRecord(EVENT_RECORD* record) {
    static_cast<Counter*>(record->UserContext)->OnEvent(*record);
  }
  std::wstring name_;
  TRACEHANDLE session_ = 0;
  TRACEHANDLE trace_ = 0;
  Counter counter_;
  std::thread thread_;
};

class EventNotifierTest : public etw::testing::EtwLayerTest {
 protected:
  void SetUp() override {
    EtwLayerTest::SetUp();
    if (install_manifest_) {
      ASSERT_EQ(platform::etw::InstallManifest(VELTA_MANIFEST), 0u);
    }
    ASSERT_EQ(platform::eventlog::InitHost(), 0u);
    EventNotifier::ResetClassicModeForTesting();
    SetLogSink([this](int level, const std::string& text) {
      {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(level, text);
      }
      if (on_line_) on_line_(text);
    });
  }
  void TearDown() override {
    SetLogSink(nullptr);
    platform::eventlog::test::ResetFailures();
    EtwLayerTest::TearDown();
  }
  bool Logged(int level, const std::string& prefix) {
    return LineStarting(level, prefix).has_value();
  }
  // The first line of a level that starts with prefix.
  std::optional<std::string> LineStarting(int level, const std::string& prefix) {
    std::lock_guard lock(mutex_);
    for (const auto& [l, t] : lines_)
      if (l == level && t.rfind(prefix, 0) == 0) return t;
    return std::nullopt;
  }
  bool AnyLineStarting(const std::string& prefix) {
    std::lock_guard lock(mutex_);
    for (const auto& [l, t] : lines_)
      if (t.rfind(prefix, 0) == 0) return true;
    return false;
  }
  void ForgetLines() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

  // A session of the test's own that follows the product provider.
  std::unique_ptr<etw::tracer> Follow(const std::wstring& name, UCHAR level, ULONGLONG any,
                                      std::shared_ptr<Counter> counter) {
    auto t = std::make_unique<etw::tracer>(name, platform::NewGuid(), etw::tracer_mode::both);
    etw::subscription s(kProductProviderGuid);
    s.level = level;
    s.MatchAnyKeyword = any;
    s.consumers.push_back(std::move(counter));
    t->turn_on(s);
    t->start();
    // Events reach a session only once the writers know its consumer.
    EXPECT_TRUE(platform::etw::test::WaitForConsumers(name, 1));
    return t;
  }
  static TRACEHANDLE LoggerOf(const std::wstring& name) {
    etw::trace_properties block{};
    block.props.Wnode.BufferSize = sizeof(block);
    block.props.LoggerNameOffset = offsetof(etw::trace_properties, logger_name);
    block.props.LogFileNameOffset = offsetof(etw::trace_properties, log_file_name);
    EXPECT_EQ(ControlTraceW(0, name.c_str(), &block.props, EVENT_TRACE_CONTROL_QUERY), 0u);
    return block.props.Wnode.HistoricalContext;
  }
  // A classic session of the test's own that enables the provider at level.
  std::unique_ptr<RawSession> EnableClassic(const std::wstring& name, UCHAR level) {
    auto session = std::make_unique<RawSession>(name);
    EXPECT_TRUE(platform::etw::test::WaitForConsumers(name, 1));
    EXPECT_EQ(EnableTraceEx2(session->session(), &kProductProviderGuid,
                             EVENT_CONTROL_CODE_ENABLE_PROVIDER, level, 0, 0, 5000, nullptr),
              0u);
    EXPECT_TRUE(platform::etw::test::Drain());
    return session;
  }

  bool install_manifest_ = true;
  // Runs on the logging thread after each line is kept.
  std::function<void(const std::string&)> on_line_;
  std::mutex mutex_;
  std::vector<std::pair<int, std::string>> lines_;
};

std::string Hex(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  char two[3];
  for (auto b : bytes) {
    std::snprintf(two, sizeof(two), "%02x", b);
    out += two;
  }
  return out;
}

TaskStateChangedRecord SampleTaskState() {
  TaskStateChangedRecord r;
  r.local_time = 1700000000;
  r.user_name = L"HOST\\admin";
  r.reason = 3;
  r.rtid = L"{6F1D8C2A-0B3E-4A5F-9C7D-112233445566}";
  r.ptid = L"{00000000-0000-0000-0000-0000000000AA}";
  r.task_name = L"Scan";
  r.task_type = 0x1006;
  r.task_state = 9;
  r.prev_task_state = 3;
  r.task_category = 4;
  r.settings_version = 0x0000000100000002ull;
  return r;
}

// Event 4's payload of SampleTaskState, from the template's field table.
std::vector<std::uint8_t> SampleTaskStateGolden() {
  etw::testing::Payload golden;
  golden.wide(u"HOST\\admin")
      .u64(1700000000)
      .u32(3)
      .wide(u"{6F1D8C2A-0B3E-4A5F-9C7D-112233445566}")
      .wide(u"{00000000-0000-0000-0000-0000000000AA}")
      .wide(u"Scan")
      .u32(0x1006)
      .u32(9)
      .u32(3)
      .u32(4)
      .u64(0x0000000100000002ull);
  return golden.data();
}

TEST_F(EventNotifierTest, TaskStateReachesAnotherProcessUnderItsRunsActivityId) {
  EventNotifier notifier;
  ASSERT_TRUE(notifier.SessionRunning());
  ASSERT_NE(EventNotifier::RegistrationHandle(), 0u);
  ChildProcess reader({EVENT_NOTIFIER_HELPER, "consume", "1"});
  ASSERT_EQ(reader.ReadUntil("ready"), "ready");

  notifier.WriteTaskStateChanged(SampleTaskState());
  GUID after{1};
  ASSERT_EQ(EventActivityIdControl(EVENT_ACTIVITY_CTRL_GET_ID, &after), 0u);
  EXPECT_EQ(after, GUID{}) << "the writing thread's activity id is null again";
  ASSERT_TRUE(platform::etw::test::Drain());

  EXPECT_EQ(reader.ReadUntil("event 4 "),
            "event 4 {6F1D8C2A-0B3E-4A5F-9C7D-112233445566} "
            "userName,localTime,reason,rtid,ptid,taskName,taskType,taskState,prevTaskState,"
            "taskCategory,settingsVersion " +
                Hex(SampleTaskStateGolden()));
  EXPECT_EQ(reader.Wait(), 0);
}

TEST_F(EventNotifierTest, AForeignRegistrantIsEndedWithDeadAndItsExitCodeSeen) {
  ChildProcess foreign({EVENT_NOTIFIER_HELPER, "register"});
  ASSERT_EQ(foreign.ReadUntil("registered"), "registered");
  platform::security::ProcessHandle handle;
  ASSERT_EQ(platform::security::OpenProcess(platform::security::PROCESS_QUERY_LIMITED_INFORMATION,
                                            static_cast<DWORD>(foreign.pid()), &handle),
            0u);
  EventNotifier notifier;
  const std::string pid = std::to_string(foreign.pid());
  EXPECT_TRUE(Logged(400, "Security provider was found: num=1, elapsed="));
  EXPECT_TRUE(Logged(100, "Found the PID that is registered as the security provider: pid=" + pid));
  ASSERT_EQ(platform::security::WaitForProcessExit(handle, 20000), 0u);
  DWORD code = 0;
  ASSERT_EQ(platform::security::GetExitCodeProcess(handle, &code), 0u);
  EXPECT_EQ(code, 0xDEADu);
  EXPECT_FALSE(Logged(100, "Unable to terminate process"));
}

TEST_F(EventNotifierTest, APreEnabledProviderIsLoggedAndLeft) {
  auto counter = std::make_shared<Counter>();
  auto waiting = Follow(L"waiting-session", 5, 0, counter);
  EventNotifier::TerminateForeignProviders();
  EXPECT_TRUE(Logged(300,
                     "The provider is not registered; however, one or more sessions have enabled "
                     "the provider: pid=0"));
  EXPECT_FALSE(Logged(100, "Found the PID"));
}

// An access list in effect, entry by entry: account and mask of each grant.
using AccessEntries = std::vector<std::pair<platform::security::Sid, ULONG>>;
AccessEntries AccessList(const GUID& guid) {
  ULONG size = 0;
  EXPECT_EQ(EventAccessQuery(&guid, nullptr, &size), ERROR_INSUFFICIENT_BUFFER);
  std::vector<std::uint8_t> bytes(size);
  EXPECT_EQ(EventAccessQuery(&guid, bytes.data(), &size), 0u);
  platform::security::SecurityDescriptor sd;
  EXPECT_EQ(platform::security::FromSelfRelative(bytes.data(), bytes.size(), &sd), 0u);
  AccessEntries entries;
  if (!sd.dacl) return entries;
  for (const auto& ace : *sd.dacl) {
    EXPECT_EQ(ace.type, platform::security::ACCESS_ALLOWED_ACE_TYPE);
    entries.emplace_back(ace.sid, ace.mask);
  }
  return entries;
}

// What the notifier gives the provider and its session.
AccessEntries FourEntries() {
  return {{platform::security::BuiltinAdministratorsSid(), 0x405},
          {platform::security::LocalSystemSid(), WMIGUID_ALL_ACCESS},
          {platform::security::LocalServiceSid(), WMIGUID_ALL_ACCESS},
          {platform::security::ServiceSid(L"velta"), WMIGUID_ALL_ACCESS}};
}

TEST_F(EventNotifierTest, AccessListsHoldTheFourEntriesAndOtherUsersAreRefused) {
  EventNotifier notifier;
  const AccessEntries expected = FourEntries();
  for (const GUID& guid : {kProductProviderGuid, kProductSessionGuid}) {
    SCOPED_TRACE(platform::FormatGuidA(guid));
    EXPECT_EQ(AccessList(guid), expected);
  }
  // Only the four accounts reach the session's events: an ordinary account
  // is refused, Administrators may read them in real time.
  const platform::security::Identity other{65534, 65534, {}, 0};
  EXPECT_FALSE(platform::etw::AccessAllowed(kProductSessionGuid, other, TRACELOG_ACCESS_REALTIME));
  EXPECT_FALSE(platform::etw::AccessAllowed(kProductProviderGuid, other, TRACELOG_REGISTER_GUIDS));
  ChildProcess nobody({EVENT_NOTIFIER_HELPER, "probe"});
  const auto status = nobody.ReadUntil("status");
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(*status, "status 0");
}

TEST_F(EventNotifierTest, CaptureRequestsAnswerWithEventOneWhileStartedOnly) {
  EventNotifier notifier;
  auto counter = std::make_shared<Counter>();
  auto follower = Follow(L"capture-session", 5, 0, counter);
  ASSERT_TRUE(platform::etw::test::Drain());
  const TRACEHANDLE logger = LoggerOf(L"capture-session");
  auto capture = [&] {
    ASSERT_EQ(EnableTraceEx2(logger, &kProductProviderGuid, EVENT_CONTROL_CODE_CAPTURE_STATE, 5,
                             0x1, 0, 5000, nullptr),
              0u);
  };
  // A marker after each step: what the step wrote has arrived before it.
  int markers = 0;
  auto settle = [&] {
    notifier.WriteSandboxLocalPurged();
    ASSERT_TRUE(platform::etw::test::Drain());
    ASSERT_TRUE(counter->WaitFor(18, ++markers));
  };

  capture();
  settle();
  EXPECT_EQ(counter->Count(1), 0) << "not started yet";
  notifier.WriteProductStarted();
  capture();
  settle();
  EXPECT_EQ(counter->Count(1), 2) << "the start and the capture's answer";
  EXPECT_TRUE(Logged(500, "callback v2: capture request processed"));
  notifier.WriteProductStopped();
  capture();
  settle();
  EXPECT_EQ(counter->Count(1), 2) << "no answer once stopped";
  EXPECT_EQ(counter->Count(2), 1);
}

TEST_F(EventNotifierTest, EnableBitsFollowLevelAndKeywordsOfTheEnablingSession) {
  EventNotifier notifier;
  auto counter = std::make_shared<Counter>();
  auto follower = Follow(L"bits-session", 2, 0x2, counter);
  ASSERT_TRUE(platform::etw::test::Drain());
  EventNotifier::EnableBits expected{};
  expected[0] = (1u << 14) | (1u << 16);  // (2, 0x..02) and (1, 0x..02)
  EXPECT_EQ(EventNotifier::CurrentEnableBits(), expected);
  EXPECT_TRUE(Logged(500, "callback v2: ctx: 0x"));

  ASSERT_EQ(EnableTraceEx2(LoggerOf(L"bits-session"), &kProductProviderGuid,
                           EVENT_CONTROL_CODE_ENABLE_PROVIDER, 5, ~0ull, 0, 5000, nullptr),
            0u);
  ASSERT_TRUE(platform::etw::test::Drain());
  expected[0] = (1u << 30) - 1;
  EXPECT_EQ(EventNotifier::CurrentEnableBits(), expected);
  EXPECT_TRUE(Logged(500, "callback v2: ctx: 0x"));
  {
    std::lock_guard lock(mutex_);
    bool found = false;
    for (const auto& [l, t] : lines_) {
      found |= t.find(
                   "code: 0x1, level: 0x5, any: 0xffffffffffffffff, all: 0x0000000000000000, "
                   "provider: {9A86DA82-584E-4E16-92CB-F2BF6AF6298F}") != std::string::npos;
    }
    EXPECT_TRUE(found) << "the masks as sixteen digits";
  }
}

TEST_F(EventNotifierTest, AClassicSessionAtLevel253GetsEventOneAndTheLevelBecomesFive) {
  UseLegacyPlatform();
  EventNotifier::ResetClassicModeForTesting();
  EventNotifier notifier;
  ASSERT_TRUE(EventNotifier::ClassicMode());
  notifier.WriteProductStarted();
  auto classic = EnableClassic(L"classic-session", 253);
  EXPECT_TRUE(classic->counter().WaitFor(1, 1));
  EXPECT_EQ(EventNotifier::EnableLevel(), 5);
  EXPECT_TRUE(Logged(500, "callback v1: capture request processed"));
}

// The classic event log below Windows 6: every record as Application reads it.
struct ClassicRecord {
  DWORD id = 0;
  WORD type = 0;
  WORD category = 0;
  std::wstring source;
  std::vector<std::wstring> strings;
};

std::vector<ClassicRecord> ReadApplication() {
  using namespace platform::eventlog;
  std::vector<ClassicRecord> records;
  HANDLE log = OpenEventLogW(nullptr, L"Application");
  EXPECT_NE(log, nullptr);
  std::vector<std::uint8_t> buffer(1 << 16);
  for (;;) {
    DWORD read = 0, needed = 0;
    if (!ReadEventLogW(log, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 0, buffer.data(),
                       static_cast<DWORD>(buffer.size()), &read, &needed)) {
      break;
    }
    for (DWORD at = 0; at < read;) {
      EVENTLOGRECORD head;
      std::memcpy(&head, buffer.data() + at, sizeof(head));
      ClassicRecord r;
      r.id = head.EventID;
      r.type = head.EventType;
      r.category = head.EventCategory;
      const auto* base = buffer.data() + at;
      r.source = platform::Utf16LeDecode(base + sizeof(head), head.Length - sizeof(head), true);
      const std::uint8_t* text = base + head.StringOffset;
      for (WORD i = 0; i < head.NumStrings; ++i) {
        std::size_t units = 0;
        while (text[2 * units] != 0 || text[2 * units + 1] != 0) ++units;
        r.strings.push_back(platform::Utf16LeDecode(text, 2 * units));
        text += 2 * units + 2;
      }
      records.push_back(std::move(r));
      at += head.Length;
    }
  }
  CloseEventLog(log);
  return records;
}

TEST_F(EventNotifierTest, BeforeWindowsSixEveryWriterLeavesAClassicRecord) {
  UseLegacyPlatform();
  EventNotifier::ResetClassicModeForTesting();
  EventNotifier notifier;
  ASSERT_TRUE(notifier.EventLogSwitch());
  notifier.WriteSandboxSubmitTaskFailed(L"abc", L"trace");        // error
  notifier.WriteSandboxQueueSizeExceeded({10, 20, 3, L"C:\\q"});  // warning
  notifier.WriteMaximumQuarantineSizeExceeded();                  // critical
  notifier.WriteSettingsChanged({-1, L"HOST\\u", 0xFFFFFFFFu});   // information
  notifier.WriteObjectAddedToQuarantine({L"\\\\srv\\share\\a.exe", 7, L"uuid"});
  notifier.WriteObjectNotAddedToQuarantine({L"\\\\", 8, 0xFFFFFFFEu, 5});
  notifier.WriteKillChainGenerated("\xd0\x96-1");
  notifier.WriteNothingToUpdate({L"{00000000-0000-0000-0000-000000000001}", true});

  struct Expected {
    DWORD id;
    WORD type;
    WORD category;
    const wchar_t* source;
    std::vector<std::wstring> strings;
  };
  const Expected table[] = {
      {12, 1, 3, L"Sandbox", {L"abc", L"trace"}},
      {25, 2, 3, L"Sandbox", {L"10", L"20", L"3", L"C:\\q"}},
      {36, 1, 1, L"Quarantine", {}},
      {3, 4, 5, L"Settings", {L"-1", L"HOST\\u", L"-1"}},
      {9, 4, 1, L"Quarantine", {L"\\UNC\\srv\\share\\a.exe", L"7", L"uuid"}},
      {29, 1, 1, L"Quarantine", {L"\\\\", L"", L"8", L"-2", L"5"}},
      {65, 4, 11, L"KillChain", {L"\u0416-1"}},
      {75, 4, 12, L"Update", {L"{00000000-0000-0000-0000-000000000001}", L"1"}},
  };
  const auto records = ReadApplication();
  ASSERT_EQ(records.size(), std::size(table));
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(table[i].id);
    EXPECT_EQ(records[i].id, 0xB0010000u + table[i].id);
    EXPECT_EQ(records[i].type, table[i].type);
    EXPECT_EQ(records[i].category, table[i].category);
    EXPECT_EQ(records[i].source, table[i].source);
    EXPECT_EQ(records[i].strings, table[i].strings);
  }

  platform::eventlog::test::FailNextCall("ReportEventW", 1502);
  notifier.WriteSandboxRequest({1, L"S-1-5-18", L"h", L"o"});
  EXPECT_TRUE(Logged(200, "Unable to write event=11: status=0x5de"));
}

// Every writer, called once: one classic record each, under its own id, with
// its task as source and category, the sound type of its level and one
// string per template field.
TEST_F(EventNotifierTest, EveryWriterReportsItsOwnClassicRecord) {
  UseLegacyPlatform();
  EventNotifier::ResetClassicModeForTesting();
  EventNotifier n;
  const std::wstring rtid = L"{00000000-0000-0000-0000-000000000001}";
  TaskStateChangedRecord task;
  task.rtid = rtid;
  PatchRecord patch;
  patch.rtid = rtid;
  UpdateRecord update;
  update.rtid = rtid;
  NothingToUpdateRecord nothing;
  nothing.rtid = rtid;
  const std::vector<std::pair<USHORT, std::function<void()>>> writers{
      {1, [&] { n.WriteProductStarted(); }},
      {2, [&] { n.WriteProductStopped(); }},
      {3, [&] { n.WriteSettingsChanged({}); }},
      {4, [&] { n.WriteTaskStateChanged(task); }},
      {5, [&] { n.WritePolicyActivated({}); }},
      {6, [&] { n.WritePolicyNotActivated({}); }},
      {7, [&] { n.WritePolicyDeactivated({}); }},
      {8, [&] { n.WritePolicyNotDeactivated({}); }},
      {9, [&] { n.WriteObjectAddedToQuarantine({}); }},
      {11, [&] { n.WriteSandboxRequest({}); }},
      {12, [&] { n.WriteSandboxSubmitTaskFailed(L"", L""); }},
      {13, [&] { n.WriteSandboxSubmitTaskSuccedeed({}); }},
      {14, [&] { n.WriteSandboxResultThreatDetected({}); }},
      {15, [&] { n.WriteSandboxResultClean({}); }},
      {16, [&] { n.WriteSandboxResultError({}); }},
      {17, [&] { n.WriteSandboxLocalCacheUpdated({}); }},
      {18, [&] { n.WriteSandboxLocalPurged(); }},
      {19, [&] { n.WriteSandboxResultThreatDetectedByCache({}); }},
      {20, [&] { n.WriteSandboxResultCleanByCache(L""); }},
      {21, [&] { n.WriteSandboxInternalError({}); }},
      {22, [&] { n.WriteSandboxNodeUnavailable({}); }},
      {24, [&] { n.WriteSandboxWrongCertificate({}); }},
      {25, [&] { n.WriteSandboxQueueSizeExceeded({}); }},
      {26, [&] { n.WriteRemediationQuarantinedFile({}); }},
      {27, [&] { n.WriteRemediationQuarantineFileFailed({}); }},
      {28, [&] { n.WriteRemediationNeedReboot({}); }},
      {29, [&] { n.WriteObjectNotAddedToQuarantine({}); }},
      {30, [&] { n.WriteRemediationNeedScanCriticalAreas(); }},
      {31, [&] { n.WriteIndicatorsOfCompromiseDetected({}); }},
      {32, [&] { n.WriteQuarantineObjectRemoved({}); }},
      {33, [&] { n.WriteQuarantineObjectRestored({}); }},
      {34, [&] { n.WriteQuarantineObjectNotRemoved({}); }},
      {35, [&] { n.WriteQuarantineObjectNotRestored({}); }},
      {36, [&] { n.WriteMaximumQuarantineSizeExceeded(); }},
      {37, [&] { n.WriteQuarantineStorageCleared(); }},
      {38, [&] { n.WriteQuarantineFreeSpaceThreshold(); }},
      {39, [&] { n.WriteQuarantineStorageNotCleared(); }},
      {40, [&] { n.WriteQuarantineError(0, L""); }},
      {41, [&] { n.WriteSandboxSaturationError({}); }},
      {42, [&] { n.WritePreventionApplicationLock({}); }},
      {43, [&] { n.WritePreventionApplicationLockAudit({}); }},
      {44, [&] { n.WritePreventionDocumentLock({}); }},
      {45, [&] { n.WritePreventionDocumentLockAudit({}); }},
      {46, [&] { n.WriteObjectRemoved({}); }},
      {47, [&] { n.WriteObjectNotRemoved({}); }},
      {48, [&] { n.WriteObjectNeedReboot({}); }},
      {49, [&] { n.WriteProcessTerminated({}); }},
      {50, [&] { n.WriteProcessTerminateFailed({}); }},
      {51, [&] { n.WriteCommandExecuted({}); }},
      {52, [&] { n.WriteCommandExecuteFailed({}); }},
      {53, [&] { n.WriteObjectGet({}); }},
      {54, [&] { n.WriteObjectGetFailed({}); }},
      {65, [&] { n.WriteKillChainGenerated("k"); }},
      {66, [&] { n.WritePatchApplied(patch); }},
      {67, [&] { n.WritePatchRecalled(patch); }},
      {68, [&] { n.WritePatchMustBeRecalled(patch); }},
      {69, [&] { n.WritePatchesNotApplied(patch); }},
      {70, [&] { n.WritePatchesNotRecalled(patch); }},
      {71, [&] { n.WriteNewPatchAvailable(patch); }},
      {72, [&] { n.WriteCriticalPatchAvailable(patch); }},
      {73, [&] { n.WriteSourceSelected(update); }},
      {74, [&] { n.WriteNotConnectedToSource(update); }},
      {75, [&] { n.WriteNothingToUpdate(nothing); }},
      {76, [&] { n.WriteModuleDownloaded(update); }},
      {77, [&] { n.WriteModuleNotDownloaded(update); }},
      {82, [&] { n.WriteUpdateError(update); }},
      {83, [&] { n.WriteOSRebootRequiredToCompleteUpdate(); }},
      {85, [&] { n.WriteOrsaServerConnectionUnavailable({}); }},
      {86, [&] { n.WriteOrsaServerConnectionEstablished({}); }},
      {87, [&] { n.WriteOrsaServerInvalidCertificate({}); }},
      {88, [&] { n.WriteOrsaClientInvalidCertificate({}); }},
      {89, [&] { n.WritePreventionSkipObject({}); }},
      {90, [&] { n.WriteObjectRemovingSkipped({}); }},
      {91, [&] { n.WriteProcessTerminationSkipped({}); }},
      {92, [&] { n.WriteRemediationQuarantineFileSkipped({}); }},
      {93, [&] { n.WriteQuarantineObjectSkipped({}); }},
  };
  // Every event of the catalogue but 10 and 78-81, which nothing emits.
  EXPECT_EQ(writers.size(), product_events::kEventCount - 5);
  for (const auto& [id, write] : writers) write();
  const auto records = ReadApplication();
  ASSERT_EQ(records.size(), writers.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& row = *product_events::FindEvent(writers[i].first);
    SCOPED_TRACE(row.id);
    EXPECT_EQ(records[i].id, 0xB0010000u + row.id);
    EXPECT_EQ(records[i].category, row.task);
    EXPECT_EQ(records[i].source, product_events::SourceName(row.task));
    EXPECT_EQ(records[i].type, row.level <= 2 ? 1 : row.level == 3 ? 2 : 4);
    EXPECT_EQ(records[i].strings.size(), row.fields.size());
  }
}

// ---------------------------------------------------------------------------
// The foreign-provider walk

// Until the host's clock has passed the tick a process started in, so that a
// process started after it cannot share its start time.
bool WaitForTickAfter(std::uint64_t ticks) {
  const auto hz = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    const std::uint64_t current = static_cast<std::uint64_t>(now.tv_sec) * hz +
                                  static_cast<std::uint64_t>(now.tv_nsec) / (1'000'000'000 / hz);
    if (current > ticks) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
}

// The registrant ends after the query and before the open, and a new process
// gets its pid: the walk meets a process that is not the registrant and
// leaves it running.
TEST_F(EventNotifierTest, AProcessThatReusedTheRegistrantsPidIsLoggedAndLeftRunning) {
  ChildProcess registrant({EVENT_NOTIFIER_HELPER, "register"});
  ASSERT_EQ(registrant.ReadUntil("registered"), "registered");
  const pid_t pid = registrant.pid();
  const std::string text_pid = std::to_string(pid);
  const std::uint64_t started = platform::security::ProcessStartTicks(static_cast<DWORD>(pid));
  ASSERT_NE(started, 0u);
  std::unique_ptr<ChildProcess> successor;
  // The walk names the pid before it opens the process.
  on_line_ = [&](const std::string& text) {
    if (text != "Found the PID that is registered as the security provider: pid=" + text_pid) {
      return;
    }
    registrant.Wait();  // without input it unregisters and ends
    if (!WaitForTickAfter(started)) return;
    successor = std::make_unique<ChildProcess>(std::vector<std::string>{"/bin/cat"},
                                               ChildProcess::Output::kStdout, pid);
  };
  EventNotifier::TerminateForeignProviders();
  on_line_ = nullptr;
  ASSERT_TRUE(successor) << "the walk found the registrant";
  if (successor->pid() != pid) GTEST_SKIP() << "this machine does not let a test choose a pid";
  ASSERT_NE(platform::security::ProcessStartTicks(static_cast<DWORD>(pid)), started);

  const auto refused = LineStarting(100, "Unable to terminate process: pid=" + text_pid + ", e: ");
  ASSERT_TRUE(refused.has_value());
  EXPECT_NE(refused->find("the process is not the registrant of the provider"), std::string::npos)
      << *refused;
  platform::security::ProcessHandle handle;
  ASSERT_EQ(platform::security::OpenProcess(platform::security::PROCESS_QUERY_LIMITED_INFORMATION,
                                            static_cast<DWORD>(pid), &handle),
            0u);
  EXPECT_EQ(platform::security::WaitForProcessExit(handle, 0), WAIT_TIMEOUT)
      << "the process under the reused pid still runs";
}

// The service's own registration and one of the host's system process are
// found and never touched. (The host has no process 0: a registration of pid
// 0 cannot outlive the query, and pid 0 reaches the walk only pre-enabled.)
TEST_F(EventNotifierTest, RegistrationsOfTheServiceItselfAndOfTheSystemProcessAreNeverTouched) {
  struct Case {
    const char* name;
    std::function<bool(std::unique_ptr<EventNotifier>&)> registrant;
  };
  const Case cases[] = {
      {"self",
       [](std::unique_ptr<EventNotifier>& notifier) {
         notifier = std::make_unique<EventNotifier>();
         return EventNotifier::RegistrationHandle() != 0;
       }},
      {"pid 4",
       [](std::unique_ptr<EventNotifier>&) {
         return platform::etw::test::RecordRegistration(kProductProviderGuid, 4);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<EventNotifier> notifier;
    if (!c.registrant(notifier)) GTEST_SKIP() << "this host has no process 4";
    ForgetLines();
    EventNotifier::TerminateForeignProviders();
    EXPECT_TRUE(Logged(400, "Security provider was found: num=1, elapsed="));
    EXPECT_FALSE(AnyLineStarting("Found the PID"));
    EXPECT_FALSE(AnyLineStarting("Unable to terminate process"));
  }
}

// ---------------------------------------------------------------------------
// Access lists

// Each failed call is logged and every other call still runs.
TEST_F(EventNotifierTest, AFailedAccessCallIsLoggedAndTheOtherCallsStillRun) {
  auto everyone_then_three = FourEntries();
  everyone_then_three[0] = {platform::security::EveryoneSid(), WMIGUID_ALL_ACCESS};
  struct Case {
    const char* function;
    const char* line;
    AccessEntries provider;
  };
  const Case cases[] = {
      // The provider's list is not removed; it is replaced all the same.
      {"EventAccessRemove",
       "Unable to delete security guid={9A86DA82-584E-4E16-92CB-F2BF6AF6298F}: status=0x5",
       FourEntries()},
      // Administrators are not set on the provider: the three grants add to
      // the list a GUID without one has, as the system's own would.
      {"EventAccessControl", "Unable to set security: status=0x5", everyone_then_three},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.function);
    ForgetLines();
    platform::etw::test::FailNextCall(c.function, ERROR_ACCESS_DENIED);
    EventNotifier::SetProviderSecurity();
    EXPECT_TRUE(Logged(200, c.line));
    EXPECT_EQ(AccessList(kProductProviderGuid), c.provider);
    EXPECT_EQ(AccessList(kProductSessionGuid), FourEntries());
  }
}

class EventNotifierWithoutManifestTest : public EventNotifierTest {
 protected:
  EventNotifierWithoutManifestTest() { install_manifest_ = false; }
};

TEST_F(EventNotifierWithoutManifestTest, AnUnregisteredManifestGetsNoAccessLists) {
  EventNotifier::SetProviderSecurity();
  const auto line = LineStarting(200, "Unable to set security: ");
  ASSERT_TRUE(line.has_value());
  EXPECT_NE(line->find("Lumetrica-Security-Velta"), std::string::npos) << *line;
  const AccessEntries host_default{{platform::security::EveryoneSid(), WMIGUID_ALL_ACCESS}};
  EXPECT_EQ(AccessList(kProductProviderGuid), host_default);
  EXPECT_EQ(AccessList(kProductSessionGuid), host_default);
}

// ---------------------------------------------------------------------------
// Enable callbacks and unregistration

// Calls the system never makes with a registration's context: other classic
// requests are refused first, and without a context nothing changes.
TEST_F(EventNotifierTest, CallbacksWithoutAContextOrForOtherRequestsLeaveTheBitsAsTheyAre) {
  EventNotifier notifier;
  auto counter = std::make_shared<Counter>();
  auto follower = Follow(L"every-pair", 5, ~0ull, counter);
  ASSERT_TRUE(platform::etw::test::Drain());
  EventNotifier::EnableBits all{};
  all[0] = (1u << 30) - 1;
  ASSERT_EQ(EventNotifier::CurrentEnableBits(), all);
  auto classic = [](WMIDPREQUESTCODE request) {
    return [request] {
      ULONG size = 0;
      return EventNotifier::ControlCallbackClassic(request, nullptr, &size, nullptr);
    };
  };
  auto manifest = [](ULONG code) {
    return [code] {
      EventNotifier::ControlCallback(&kProductProviderGuid, code, 1, 0x1, 0, nullptr, nullptr);
      return ULONG{0};
    };
  };
  struct Case {
    const char* name;
    std::function<ULONG()> call;
    ULONG result;
    const char* line;  // the callback's only line, at level 200; none when null
  };
  const Case cases[] = {
      {"v1 get all data", classic(WMI_GET_ALL_DATA), ERROR_INVALID_PARAMETER, nullptr},
      {"v1 enable collection", classic(WMI_ENABLE_COLLECTION), ERROR_INVALID_PARAMETER, nullptr},
      {"v1 enable", classic(WMI_ENABLE_EVENTS), 0, "callback v1: context is nullptr"},
      {"v1 disable", classic(WMI_DISABLE_EVENTS), 0, "callback v1: context is nullptr"},
      {"v2 enable", manifest(EVENT_CONTROL_CODE_ENABLE_PROVIDER), 0, nullptr},
      {"v2 disable", manifest(EVENT_CONTROL_CODE_DISABLE_PROVIDER), 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ForgetLines();
    EXPECT_EQ(c.call(), c.result);
    EXPECT_EQ(EventNotifier::CurrentEnableBits(), all);
    EXPECT_EQ(EventNotifier::EnableLevel(), 5);
    {
      std::lock_guard lock(mutex_);
      const std::vector<std::pair<int, std::string>> expected =
          c.line ? std::vector<std::pair<int, std::string>>{{200, c.line}}
                 : std::vector<std::pair<int, std::string>>{};
      EXPECT_EQ(lines_, expected);
    }
  }
}

// A session that disables the provider turns every pair off, through either
// registration.
class EventNotifierDisableTest : public EventNotifierTest,
                                 public ::testing::WithParamInterface<bool> {};

TEST_P(EventNotifierDisableTest, DisablingClearsEveryBitAndTheLevel) {
  const bool classic = GetParam();
  if (classic) UseLegacyPlatform();
  EventNotifier::ResetClassicModeForTesting();
  EventNotifier notifier;
  ASSERT_EQ(EventNotifier::ClassicMode(), classic);
  std::unique_ptr<RawSession> raw;
  std::unique_ptr<etw::tracer> follower;
  TRACEHANDLE session = 0;
  if (classic) {
    raw = EnableClassic(L"disabling-session", 5);
    session = raw->session();
  } else {
    follower = Follow(L"disabling-session", 5, ~0ull, std::make_shared<Counter>());
    session = LoggerOf(L"disabling-session");
  }
  ASSERT_TRUE(platform::etw::test::Drain());
  ASSERT_NE(EventNotifier::CurrentEnableBits(), EventNotifier::EnableBits{});

  ForgetLines();
  ASSERT_EQ(EnableTraceEx2(session, &kProductProviderGuid, EVENT_CONTROL_CODE_DISABLE_PROVIDER, 0,
                           0, 0, 5000, nullptr),
            0u);
  ASSERT_TRUE(platform::etw::test::Drain());
  EXPECT_EQ(EventNotifier::CurrentEnableBits(), EventNotifier::EnableBits{});
  EXPECT_EQ(EventNotifier::EnableLevel(), 0);
  const auto line = LineStarting(500, classic ? "callback v1: ctx: 0x" : "callback v2: ctx: 0x");
  ASSERT_TRUE(line.has_value());
  EXPECT_NE(line->find(std::string(classic ? "code: 0x5" : "code: 0x0") +
                       ", level: 0x0, any: 0x0000000000000000, all: 0x0000000000000000"),
            std::string::npos)
      << *line;
}

INSTANTIATE_TEST_SUITE_P(BothRegistrations, EventNotifierDisableTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Classic" : "Manifest"; });

// The last event written just before the notifier goes (the service's
// ProductStopped as it stops) still reaches the consumers of the product's
// session: the provider's unregistration sends what the process holds of it
// before the session stops.
TEST_F(EventNotifierTest, TheLastEventWrittenBeforeTheNotifierGoesReachesItsSessionsConsumers) {
  auto notifier = std::make_unique<EventNotifier>();
  auto counter = std::make_shared<Counter>();
  etw::tracer reader(kProductSessionName, etw::tracer_mode::consumer);
  etw::subscription subscription(kProductProviderGuid);
  subscription.consumers.push_back(counter);
  reader.turn_on(subscription);
  reader.start();
  ASSERT_TRUE(reader.wait_until_consuming(20s));
  notifier->WriteProductStopped();
  notifier.reset();
  EXPECT_TRUE(counter->WaitFor(2, 1));
  reader.turn_off();
}

TEST_F(EventNotifierTest, AFaultWhileStoppingTheSessionGives574AndTheProviderIsStillUnregistered) {
  auto notifier = std::make_unique<EventNotifier>();
  ASSERT_TRUE(notifier->SessionRunning());
  ASSERT_NE(EventNotifier::RegistrationHandle(), 0u);
  // The session's statistics are queried first.
  platform::etw::test::FailNextCall("ControlTraceW", ERROR_ACCESS_DENIED);
  notifier.reset();
  EXPECT_TRUE(Logged(400, "Security provider was unregistered: status=0x23e"));
  EXPECT_EQ(EventNotifier::RegistrationHandle(), 0u);
  for (const auto& row : platform::etw::test::ListState().registrations) {
    EXPECT_NE(row.provider, kProductProviderGuid) << "pid " << row.pid;
  }
}

// ---------------------------------------------------------------------------
// Classic (MOF) writing

// Below Windows 6 an event goes through TraceEvent with the descriptor and the
// thread's activity id ahead of its data items; a classic session sees them
// as the event's own descriptor and activity id, and the payload unchanged.
TEST_F(EventNotifierTest, AClassicSessionGetsTheDescriptorAndActivityIdAheadOfThePayload) {
  UseLegacyPlatform();
  EventNotifier::ResetClassicModeForTesting();
  EventNotifier notifier;
  ASSERT_TRUE(EventNotifier::ClassicMode());
  auto classic = EnableClassic(L"mof-session", 5);
  const TaskStateChangedRecord record = SampleTaskState();
  notifier.WriteTaskStateChanged(record);
  notifier.WriteSandboxLocalPurged();  // no run: a null activity id
  ASSERT_TRUE(platform::etw::test::Drain());
  ASSERT_TRUE(classic->counter().WaitFor(18, 1));

  const auto task = classic->counter().Last(4);
  const EVENT_DESCRIPTOR expected = product_events::DescriptorOf(*product_events::FindEvent(4));
  EXPECT_EQ(task.descriptor.Id, expected.Id);
  EXPECT_EQ(task.descriptor.Version, expected.Version);
  EXPECT_EQ(task.descriptor.Channel, expected.Channel);
  EXPECT_EQ(task.descriptor.Level, expected.Level);
  EXPECT_EQ(task.descriptor.Task, expected.Task);
  EXPECT_EQ(task.descriptor.Keyword, expected.Keyword);
  EXPECT_EQ(task.activity, *platform::ParseGuid(record.rtid));
  EXPECT_EQ(Hex(task.data), Hex(SampleTaskStateGolden()));
  EXPECT_EQ(classic->counter().Last(18).activity, GUID{});
}

// A thread keeps its last run's id parsed: each event still carries its own
// run's id whatever came before it, and with an id that is no GUID, an empty
// one or one longer than a GUID it goes under the thread's; through the event
// API the thread's own id is null after each write under a run's id, whatever
// it was before.
TEST_F(EventNotifierTest, EachEventCarriesItsOwnRunsActivityIdWhateverCameBefore) {
  const std::wstring a = L"{6F1D8C2A-0B3E-4A5F-9C7D-112233445566}";
  const std::wstring b = L"{6F1D8C2A-0B3E-4A5F-9C7D-112233445567}";
  const std::wstring lower = L"{6f1d8c2a-0b3e-4a5f-9c7d-112233445567}";
  const std::wstring longer = a + std::wstring(40, L' ');
  const std::vector<std::pair<std::wstring, GUID>> runs{
      {a, *platform::ParseGuid(a)},         {a, *platform::ParseGuid(a)},
      {b, *platform::ParseGuid(b)},         {lower, *platform::ParseGuid(b)},
      {a, *platform::ParseGuid(a)},         {L"not a run id", GUID{}},
      {L"not a run id", GUID{}},            {L"", GUID{}},
      {longer, GUID{}},                     {longer, GUID{}},
      {b, *platform::ParseGuid(b)},
  };
  for (const bool classic : {false, true}) {
    SCOPED_TRACE(classic ? "classic" : "event API");
    if (classic) UseLegacyPlatform();
    EventNotifier::ResetClassicModeForTesting();
    EventNotifier notifier;
    ASSERT_EQ(EventNotifier::ClassicMode(), classic);
    auto counter = std::make_shared<Counter>();
    std::unique_ptr<RawSession> raw;
    std::unique_ptr<etw::tracer> follower;
    if (classic) {
      raw = EnableClassic(L"run-id-session", 5);
    } else {
      follower = Follow(L"run-id-session", 5, ~0ull, counter);
    }
    Counter& seen = classic ? raw->counter() : *counter;
    TaskStateChangedRecord record = SampleTaskState();
    int written = 0;
    for (const auto& [rtid, activity] : runs) {
      GUID before{0x1234};
      if (!classic) {
        ASSERT_EQ(EventActivityIdControl(EVENT_ACTIVITY_CTRL_SET_ID, &before), 0u);
      }
      record.rtid = rtid;
      notifier.WriteTaskStateChanged(record);
      ASSERT_TRUE(platform::etw::test::Drain());
      ASSERT_TRUE(seen.WaitFor(4, ++written));
      // Without a run's id an event goes under the thread's.
      const GUID expected = activity != GUID{} || classic ? activity : before;
      EXPECT_EQ(seen.Last(4).activity, expected) << "run id \"" << rtid << '"';
      if (!classic) {
        GUID after{1};
        ASSERT_EQ(EventActivityIdControl(EVENT_ACTIVITY_CTRL_GET_ID, &after), 0u);
        // A write without a run's id leaves the thread's as it was.
        EXPECT_EQ(after, activity != GUID{} ? GUID{} : GUID{0x1234}) << "run id \"" << rtid << '"';
      }
    }
  }
}

}  // namespace
}  // namespace VELTA::BL
