// The event processors against real product events: the main service's event
// notifier writes them to the product session, the connector's consumer reads
// them with the product manifest, and the management-server events arrive at
// a callback object that plays the network agent's.
#include "connector/event_processors.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <variant>

#include "connector/application_state_controller.h"
#include "connector/event_notifier_proxy.h"
#include "connector/params_tool.h"
#include "connector/product_connection.h"
#include "cvn/source/connector/tests/connector_testing.h"
#include "extlib/cctool/include/cctool/serialization/stl_dtree.h"
#include "ipcclient/testing/scripted_control_server.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/testing/wait.h"
#include "platform/etw/test_control.h"
#include "platform/eventlog/host.h"
#include "platform/base/text.h"
#include "platform/fs/directory.h"
#include "platform/fs/file.h"
#include "platform/module/module.h"
#include "platform/registry/registry.h"
#include "settings/tasks/ioc_result.h"
#include "settings/tasks/task_result_holder.h"
#include "tool/etw/provider_list.h"
#include "tool/etw/tdhxp.h"
#include "tool/etw/tracer.h"
#include "velta/eventnotifier/event_notifier.h"
#include "velta/eventnotifier/payload_json.h"

namespace VELTA::CVN::events {
namespace {

namespace cr = VELTA::ControlRpc;

// What reached the network agent: an event with its parameters as text, a
// settings section or a task state.
struct Sent {
  std::wstring kind;  // "event", "settings" or "task"
  std::wstring name;  // event type, section or task id
  std::wstring params;
  // Set for task records; events and settings leave it 0.
  long state = 0;
};

// Records what arrives under a lock, because the test polls sent() while the consumer may still be
// delivering. Parameters are turned into text at once, so no record depends on how long a Params
// object lives.
class AgentCallback : public QVCONN::IntegrationCallback {
 public:
  // Offers no further interface: the out pointer is cleared as well, so a caller that skips the
  // return value does not read a stale one.
  bool QueryInterface(const char*, void** object) override {
    *object = nullptr;
    return false;
  }
  // One call may name several sections; each becomes a record of its own, so a test counts
  // sections and not calls.
  void OnSettingsChanged(const wchar_t* const* sections, std::size_t count) override {
    for (std::size_t i = 0; i < count; ++i) Record({L"settings", sections[i], {}, 0});
  }
  void OnTasksListChanged() override {}
  void OnTaskStateChanged(const wchar_t* task_id, long state, QVPAR::Params* data,
                          const QVSTD::precise_time_t&) override {
    Record({L"task", task_id, ParamsToString(data), state});
  }
  // Completion, application-state, property and protection notifications leave no record, so they
  // cannot disturb the exact counts the tests compare.
  void OnTaskCompletionChanged(const wchar_t*, long, const QVSTD::precise_time_t&) override {}
  void OnApplicationStateChanged(bool, QVPAR::Params*, const QVSTD::precise_time_t&) override {}
  void OnEvent(const wchar_t* type, QVPAR::Params* params, const QVSTD::precise_time_t&) override {
    Record({L"event", type, ParamsToString(params), 0});
  }
  void OnApplicationPropertiesChanged(const QVSTD::precise_time_t&) override {}
  void OnRtpStateChanged(long, long) override {}

  // Returns a copy made under the lock, so a caller can walk it while new records are added.
  std::vector<Sent> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    sent_.clear();
  }

 private:
  void Record(Sent sent) {
    std::lock_guard lock(mutex_);
    sent_.push_back(std::move(sent));
  }
  mutable std::mutex mutex_;
  std::vector<Sent> sent_;
};

using Value = std::variant<long, std::wstring>;
// One expected parameter. The type held in the variant matters, since numbers and strings are
// printed with different tags.
struct Field {
  const wchar_t* name;
  Value value;
};

// The parameter text of ParamsToString for the fields in order.
std::wstring ParamsText(const std::vector<Field>& fields) {
  // Comparison is by the whole text, so a missing, extra or reordered field fails a test just as a
  // wrong value does.
  std::wstring text = L"\n+--- (Params)\n";
  for (const auto& field : fields) {
    text += L"    +---" + std::wstring(field.name) + L" = ";
    if (const long* number = std::get_if<long>(&field.value)) {
      text += L"(long)" + std::to_wstring(*number) + L"\n";
    } else {
      const std::wstring& value = std::get<std::wstring>(field.value);
      // An empty string is printed without the "(string)" tag. A field {L"x", L""} gives "
      // +---x = <empty string>", which still differs from a field that is absent.
      text += value.empty() ? L"<empty string>\n" : L"(string)" + value + L"\n";
    }
  }
  return text;
}

// The four parameters shared by the plain events, in the order they are expected. An event without
// a description passes an empty string here, and the field is then still present.
std::wstring Common(long severity, const std::wstring& type, const std::wstring& description,
                    const wchar_t* task) {
  return ParamsText({{L"GNRL_EA_SEVERITY", severity},
                     {L"event_type_display_name", type},
                     {L"GNRL_EA_DESCRIPTION", description},
                     {L"task_display_name", std::wstring(task)}});
}

// Display texts "T<id>" with their inserts as "T<id>(a,b)".
void RegisterDisplayTexts() {
  // Message id and the number of inserts in its text. The counts must agree with the expected
  // texts in the cases: {157, 2} is what lets "T157(C:\\a.txt,17)" show both values, and an entry
  // with 0 shows none of the record.
  const std::pair<DWORD, int> texts[] = {
      {104, 0}, {105, 4}, {107, 0}, {108, 1}, {109, 0}, {110, 2}, {111, 0}, {112, 4}, {113, 0},
      {114, 2}, {115, 2}, {116, 0}, {118, 2}, {119, 2}, {120, 0}, {121, 0}, {122, 0}, {123, 1},
      {124, 0}, {125, 1}, {126, 0}, {127, 3}, {128, 0}, {129, 3}, {130, 0}, {132, 0}, {134, 0},
      {135, 2}, {136, 0}, {137, 1}, {138, 0}, {139, 2}, {140, 0}, {141, 4}, {142, 0}, {143, 2},
      {144, 0}, {145, 0}, {146, 0}, {147, 2}, {148, 0}, {149, 2}, {152, 0}, {153, 0}, {154, 0},
      {155, 2}, {156, 0}, {157, 2}, {164, 0}, {176, 1}, {183, 0}, {184, 0}, {185, 0}, {186, 0},
      {187, 0}, {188, 0}, {189, 0}, {190, 0}, {209, 0}, {210, 0}, {211, 0}, {212, 0}, {218, 0},
      {219, 0}, {220, 0}, {221, 0}, {222, 0}, {223, 3}, {224, 0}, {225, 2}, {226, 0}, {227, 2},
      {228, 0}, {229, 3}, {230, 0}, {231, 2}};
  std::map<DWORD, std::wstring> table;
  for (const auto& [id, inserts] : texts) {
    std::wstring text = L"T" + std::to_wstring(id);
    if (inserts > 0) {
      text += L"(";
      // Inserts are numbered from 1. For {105, 4} the text becomes "T105(%1,%2,%3,%4)", with a
      // comma before each insert but the first.
      for (int i = 1; i <= inserts; ++i) text += (i > 1 ? L",%" : L"%") + std::to_wstring(i);
      text += L")";
    }
    // The stored texts end in a line break while the expected ones in the cases do not, so the
    // tests also hold the code to cutting it off.
    table.emplace(id, text + L"\r\n");
  }
  // Must be registered before a test writes events, as the display names and descriptions are
  // compared with these texts.
  platform::RegisterMessageTable(L"veltares.dll", table);
}

// Builds the whole path for each test: writer_ puts events into the product session, reader_ takes
// them out and hands them to consumer_, whose processors report through proxy_ to callback_. The
// scripted server answers when a processor asks for a task result.
class EventProcessorsTest : public platform::testing::HostRootTest {
 protected:
  // The order matters: the base fixture comes first, then the shared instances are reset, then the
  // manifest is installed and the session brought up, and the reader is attached last. The ASSERTs
  // return early, so TearDown may meet members that were not yet created.
  void SetUp() override {
    HostRootTest::SetUp();
    // These instances are shared by the process. They are reset here and again in TearDown, so
    // that no test works with what another one loaded.
    TdhXP::loader::reset_instance();
    etw::provider_list::reset_instance();
    server_ = std::make_unique<VELTA::testing::ScriptedControlServer>();
    RegisterDisplayTexts();
    testing::WriteInstallLcid(0x409);

    ASSERT_EQ(platform::etw::InstallManifest(VELTA_MANIFEST), 0u);
    ASSERT_EQ(platform::eventlog::InitHost(), 0u);
    // The notifier's mode would otherwise carry over from an earlier test; it is reset before the
    // writer is constructed.
    BL::EventNotifier::ResetClassicModeForTesting();
    writer_ = std::make_unique<BL::EventNotifier>();
    // The reader below opens this session by its name, so there is no point in going on without
    // it.
    ASSERT_TRUE(writer_->SessionRunning());

    // The callback is in place before the reader starts, because the proxy drops what it is given
    // while it has none.
    proxy_.SetCallback(callback_.get());
    connection_ = std::make_shared<Facade::ProductConnection>(TracerProvider());
    auto provider = std::make_unique<ProcessorProviderImpl>(TracerProvider(), proxy_, connection_);
    // The provider is about to be moved into the consumer. This plain pointer is kept so that a
    // test can still replace a processor, and it is good only as long as consumer_ lives.
    provider_ = provider.get();
    consumer_ = std::make_shared<EventsConsummer::ProductEventsConsummer>(TracerProvider(),
                                                                          std::move(provider));
    // Every keyword: the product-state, update and telemetry events too.
    reader_ =
        std::make_unique<etw::tracer>(Facade::kProductSessionName, etw::tracer_mode::consumer);
    etw::subscription subscription(Facade::kProductProviderGuid);
    subscription.consumers.push_back(consumer_);
    reader_->turn_on(subscription);
    reader_->start();
    // Waits until the session counts two consumers, so that a test does not write its first event
    // before the reader is attached.
    ASSERT_TRUE(platform::etw::test::WaitForConsumers(Facade::kProductSessionName, 2));
  }
  void TearDown() override {
    // The reader stops first, so that no event is delivered while the consumer, the callback and
    // the server are taken down. It is null if SetUp ended early.
    if (reader_) reader_->turn_off();
    reader_.reset();
    // Ends the fixture's hold on the provider too, so provider_ must not be used from here on.
    consumer_.reset();
    proxy_.ReleaseCallback();
    writer_.reset();
    connection_.reset();
    server_.reset();
    TdhXP::loader::reset_instance();
    etw::provider_list::reset_instance();
    HostRootTest::TearDown();
  }

  // What the events written by `write` sent, up to a closing event of the
  // test's own (a cleared quarantine) that tells the reader is through.
  std::vector<Sent> Run(const std::function<void(BL::EventNotifier&)>& write) {
    // Removes the records of an earlier Run in the same test, above all its closing event, which
    // would end the wait below at once.
    callback_->Clear();
    write(*writer_);
    // Written last, so once its record is there the events before it have been handled. This lets
    // a case prove that nothing was published without waiting for a timeout.
    writer_->WriteQuarantineStorageCleared();
    const auto closed = [&] {
      for (const auto& s : callback_->sent())
        if (s.name == L"QuarantineStorageCleared") return true;
      return false;
    };
    // EXPECT and not ASSERT, since ASSERT cannot be used in a function that returns a value. After
    // a timeout the caller goes on to compare whatever had arrived.
    EXPECT_TRUE(platform::testing::WaitUntil(closed));
    // Takes one copy and cuts the closing record off its end, so callers see their own events
    // alone. For the "removed" case the copy holds three records and two are returned.
    std::vector<Sent> sent = callback_->sent();
    while (!sent.empty() && sent.back().name == L"QuarantineStorageCleared") sent.pop_back();
    return sent;
  }

  // Declared first, so it is constructed before the proxy and destroyed after all the other
  // members; log lines of set-up and tear-down are caught as well.
  testing::ScopedCapture capture_;
  std::unique_ptr<VELTA::testing::ScriptedControlServer> server_;
  std::unique_ptr<BL::EventNotifier> writer_;
  EventNotifierProxy proxy_{TracerProvider()};
  // Takes over the reference the new object starts with. The proxy holds its own, which TearDown
  // gives back.
  QVSTD::AutoPtr<QVSTD::RcClassImpl<AgentCallback>> callback_{
      new QVSTD::RcClassImpl<AgentCallback>()};
  std::shared_ptr<Facade::ProductConnection> connection_;
  // Not owned; it points into consumer_.
  ProcessorProviderImpl* provider_ = nullptr;
  std::shared_ptr<EventsConsummer::ProductEventsConsummer> consumer_;
  std::unique_ptr<etw::tracer> reader_;
};

// Parameters of a quarantine list event. The item is named by its id as text, and the error field
// is left out altogether, not left empty, when there is none.
std::wstring List(const wchar_t* item, const wchar_t* error = nullptr) {
  std::vector<Field> fields = {{L"ListName", std::wstring(L"Quarantine")},
                               {L"ListItemId", std::wstring(item)}};
  if (error != nullptr) fields.push_back({L"ListItemError", std::wstring(error)});
  return ParamsText(fields);
}

// One row of a table: what to write and the exact events it must lead to, in order. An empty list
// states that nothing may be published.
struct Case {
  const char* name;
  std::function<void(BL::EventNotifier&)> write;
  std::vector<std::pair<std::wstring, std::wstring>> events;  // type name and parameters
};

void ExpectEvents(const std::vector<Sent>& sent, const Case& c) {
  // A failed ASSERT leaves just this helper, before the loop can index past the shorter list; the
  // caller then goes on with the next case. The name tells the rows apart in the output.
  ASSERT_EQ(sent.size(), c.events.size()) << c.name;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    // A settings or task record fails here even if its name should match.
    EXPECT_EQ(sent[i].kind, L"event") << c.name;
    EXPECT_EQ(sent[i].name, c.events[i].first) << c.name;
    EXPECT_EQ(sent[i].params, c.events[i].second) << c.name;
  }
}

TEST_F(EventProcessorsTest, QuarantineEventsKeepTheNetworkListAndReportCommonEvents) {
  const BL::QuarantineObjectRecord object{L"C:\\a.txt", 17, L"uuid"};
  // The id 18 names the list item, and the path and the final 5 are the inserts of the texts. The
  // 1 shows up in none of them.
  const BL::QuarantineFailureRecord failure{L"C:\\b.txt", 18, 1, 5};
  // Where a case has two events, the list event comes before the common one. A removed object is
  // deleted from the list, but a restored one is kept as modified. A failed removal or restore
  // also modifies the item, and its list error is the same text as the description, for instance
  // T118(C:\\b.txt,5).
  const Case cases[] = {
      {"added",
       [&](auto& w) { w.WriteObjectAddedToQuarantine(object); },
       {{L"NLST: ItemAdded", List(L"17")}}},
      {"removed",
       [&](auto& w) { w.WriteQuarantineObjectRemoved(object); },
       {{L"NLST: ItemDeleted", List(L"17")},
        {L"QuarantineObjectRemoved", Common(1, L"T156", L"T157(C:\\a.txt,17)", L"Quarantine")}}},
      {"restored",
       [&](auto& w) { w.WriteQuarantineObjectRestored(object); },
       {{L"NLST: ItemModified", List(L"17")},
        {L"QuarantineObjectRestored", Common(1, L"T154", L"T155(C:\\a.txt,17)", L"Quarantine")}}},
      {"not removed",
       [&](auto& w) { w.WriteQuarantineObjectNotRemoved(failure); },
       {{L"NLST: ItemModified", List(L"18", L"T118(C:\\b.txt,5)")},
        {L"QuarantineObjectNotRemoved", Common(3, L"T152", L"T118(C:\\b.txt,5)", L"Quarantine")}}},
      {"not restored",
       [&](auto& w) { w.WriteQuarantineObjectNotRestored(failure); },
       {{L"NLST: ItemModified", List(L"18", L"T119(C:\\b.txt,5)")},
        {L"QuarantineObjectNotRestored", Common(3, L"T153", L"T119(C:\\b.txt,5)", L"Quarantine")}}},
      {"size exceeded",
       [&](auto& w) { w.WriteMaximumQuarantineSizeExceeded(); },
       {{L"MaximumQuarantineSizeExceeded", Common(4, L"T120", L"", L"Quarantine")}}},
      {"skipped",
       [&](auto& w) { w.WriteQuarantineObjectSkipped(failure); },
       {{L"QuarantineObjectSkipped", Common(2, L"T230", L"T231(C:\\b.txt,5)", L"Quarantine")}}},
      {"not added, threshold, not cleared, error publish nothing",
       [&](auto& w) {
         // All four are written in one Run, so a single published event of any of them would make
         // the count differ from 0.
         w.WriteObjectNotAddedToQuarantine(failure);
         w.WriteQuarantineFreeSpaceThreshold();
         w.WriteQuarantineStorageNotCleared();
         w.WriteQuarantineError(5, L"trace");
       },
       {}},
  };
  // The cases share one fixture, so the log lines checked after the loop are the sum over all of
  // them.
  for (const auto& c : cases) ExpectEvents(Run(c.write), c);
  EXPECT_GE(capture_.sink().count("500 QuarantineEventProcessor: unprocessed quarantine event: 29"),
            1u);
}

// The hash is derived from the name, so the expected parameters show which detection an event was
// built from: "Troj" goes with "sha-Troj".
BL::SandboxDetection Detection(std::uint32_t type, const wchar_t* name) {
  BL::SandboxDetection d;
  d.Object = L"sample.exe";
  d.Name = name;
  d.Sha256 = L"sha-" + std::wstring(name);
  d.Type = type;
  return d;
}

// The field order differs from Common: the type name and task come before the description. The
// detection's name appears three times, in the hash, in PARAM_5 and as the last insert of T105,
// and all three must come from the same detection.
std::wstring Threat(long detect_type, const wchar_t* name) {
  return ParamsText({{L"GNRL_EA_SEVERITY", 4L},
                     {L"GNRL_EA_PARAM_1", L"sha-" + std::wstring(name)},
                     {L"GNRL_EA_PARAM_2", std::wstring(L"sample.exe")},
                     {L"GNRL_EA_PARAM_5", std::wstring(name)},
                     {L"event_type_display_name", std::wstring(L"T104")},
                     {L"task_display_name", std::wstring(L"Sandbox")},
                     {L"GNRL_EA_DESCRIPTION", L"T105(t-1,h-1,obj," + std::wstring(name) + L")"},
                     {L"GNRL_EA_PARAM_8", detect_type},
                     {L"GNRL_EA_PARAM_9", std::wstring(L"{\"engine\":8, \"method\":6}")},
                     {L"GNRL_EA_PARAM_7", std::wstring(L"DOMAIN\\user")}});
}

TEST_F(EventProcessorsTest, SandboxThreatsBecomeVirusFoundEventsOfTheBestVerdict) {
  // Makes a verdict object even for an empty list, so the last case of the test meets a verdict
  // with no detections and not a null one.
  const auto threat = [](std::vector<BL::SandboxDetection> detections) {
    BL::SandboxThreatRecord record{L"t-1", L"h-1", L"obj", {}, nullptr, L"DOMAIN\\user"};
    auto verdict = std::make_shared<BL::SandboxDetects>();
    verdict->Decision = std::move(detections);
    record.verdict = verdict;
    return record;
  };
  // Each threat here has one detection, which is therefore the best one, and the type decides the
  // code in PARAM_8: 2 gives 61, 30 gives -1 and 0 gives 69.
  const Case cases[] = {
      {"trojan",
       [&](auto& w) { w.WriteSandboxResultThreatDetected(threat({Detection(2, L"Troj")})); },
       {{L"GNRL_EV_VIRUS_FOUND_AND_REPORTED", Threat(61, L"Troj")}}},
      {"undetect",
       [&](auto& w) { w.WriteSandboxResultThreatDetected(threat({Detection(30, L"U")})); },
       {{L"GNRL_EV_VIRUS_FOUND_AND_REPORTED", Threat(-1, L"U")}}},
      {"undefined high",
       [&](auto& w) { w.WriteSandboxResultThreatDetected(threat({Detection(0, L"H")})); },
       {{L"GNRL_EV_VIRUS_FOUND_AND_REPORTED", Threat(69, L"H")}}},
      {"queue",
       [&](auto& w) {
         // The text takes the two sizes in the opposite order to the record: {300, 200} becomes
         // T114(200,300).
         w.WriteSandboxQueueSizeExceeded({300, 200, 3, L"C:\\q"});
       },
       {{L"SandboxQueueSizeExceeded", Common(2, L"T113", L"T114(200,300)", L"Sandbox")}}},
      {"certificate",
       [&](auto& w) {
         w.WriteSandboxWrongCertificate({L"srv", L"cli"});
       },
       {{L"SandboxWrongCertificate", Common(3, L"T109", L"T110(srv,cli)", L"Sandbox")}}},
      {"node",
       [&](auto& w) {
         // T125 has one insert, so the address is shown and the reason "down" is not.
         w.WriteSandboxNodeUnavailable({L"https://sb", L"down"});
       },
       {{L"SandboxNodeUnavailable", Common(3, L"T124", L"T125(https://sb)", L"Sandbox")}}},
      {"clean and cached publish nothing",
       [&](auto& w) {
         // Neither a clean result nor a purge of the local cache is worth an event, so Run finds
         // its closing record alone.
         w.WriteSandboxResultClean({L"t-1", L"h", L"o", L""});
         w.WriteSandboxLocalPurged();
       },
       {}},
  };
  for (const auto& c : cases) ExpectEvents(Run(c.write), c);
  // A verdict without detections has no best verdict: the event is dropped.
  ExpectEvents(Run([&](auto& w) { w.WriteSandboxResultThreatDetected(threat({})); }),
               {"no verdicts", nullptr, {}});
  // The exception ends the handling of that one event. The consumer goes on reading, as Run still
  // received the closing event written after it.
  EXPECT_EQ(capture_.sink().count("200 ProductEventsConsummer: processing event failed: unable to "
                                  "select best sandbox verdict"),
            1u);
  EXPECT_GE(capture_.sink().count("500 SandboxEventProcessor: 0xe processed."), 3u);
}

TEST_F(EventProcessorsTest, AnomalySettingsPreventionAndAuditEvents) {
  // A result with nothing filled in. Its JSON in the expected description comes from the same
  // function the program uses, so the test fixes where the JSON goes and not how it reads.
  auto result = std::make_shared<Settings::IocScannerResult>();
  BL::IocDetectedRecord ioc{L"file", L"rt-1", L"pt-1", L"Scan", 0x1006, 2, 1, result};
  BL::IocDetectedRecord orsa = ioc;
  // The category is the one difference between the two records, and it alone keeps the event from
  // being published.
  orsa.task_category = 4;
  // The 7 is the first insert of the prevention texts. The launch event carries the hash as ";sha"
  // in PARAM_8, but PARAM_3 is 32 zeros and not the record's "md5".
  BL::PreventionRecord prevention{
      7, L"C:\\bin\\tool.exe", L"C:\\doc.txt", L"md5", L"sha", L"DOMAIN\\user", L""};
  // The text takes these in the opposite order, the section 14 before the account, and the leading
  // 0 is not shown.
  BL::SettingsChangeRecord policy{0, L"DOMAIN\\admin", 14};
  // The audit variants are milder than the real lock: blocking a document has severity 4, its
  // audit 2 and the audited launch 1. The launch is also the one prevention event here with the
  // long parameter list, the others using the common four.
  const Case cases[] = {
      {"orsa scan", [&](auto& w) { w.WriteIndicatorsOfCompromiseDetected(orsa); }, {}},
      {"scan",
       [&](auto& w) { w.WriteIndicatorsOfCompromiseDetected(ioc); },
       {{L"IndicatorsOfCompromiseDetected",
         ParamsText({{L"GNRL_EA_SEVERITY", 4L},
                     {L"GNRL_EA_PARAM_1", std::wstring(L"pt-1")},
                     {L"GNRL_EA_PARAM_2", std::wstring(L"rt-1")},
                     {L"GNRL_EA_PARAM_3", std::wstring(L"file")},
                     {L"event_type_display_name", std::wstring(L"T116")},
                     {L"task_display_name", std::wstring(L"Scan")},
                     {L"GNRL_EA_DESCRIPTION",
                      L"T115(Scan," + BL::IocScanResultToJson(*result) + L")"}})}}},
      {"policy",
       [&](auto& w) { w.WritePolicyNotDeactivated(policy); },
       {{L"PolicyNotDeactivated", Common(3, L"T148", L"T149(14,DOMAIN\\admin)", L"Settings")}}},
      {"audit launch",
       [&](auto& w) { w.WritePreventionApplicationLockAudit(prevention); },
       {{L"GNRL_EV_APP_LAUNCH_TESTED_DENIED",
         ParamsText(
             {{L"GNRL_EA_SEVERITY", 1L},
              {L"task_display_name", std::wstring(L"Prevention")},
              {L"GNRL_EA_DESCRIPTION", std::wstring(L"T129(7,C:\\bin\\tool.exe,C:\\doc.txt)")},
              {L"event_type_display_name", std::wstring(L"T128")},
              {L"GNRL_EA_PARAM_1", MakeApplicationId(L"C:\\bin\\tool.exe")},
              {L"GNRL_EA_PARAM_2", std::wstring(L"DOMAIN\\user")},
              {L"GNRL_EA_PARAM_3", std::wstring(32, L'0')},
              {L"GNRL_EA_PARAM_6", std::wstring(L"tool.exe")},
              {L"GNRL_EA_PARAM_7", std::wstring(L"C:\\bin\\tool.exe")},
              {L"GNRL_EA_PARAM_8", std::wstring(L";sha")}})}}},
      {"document",
       [&](auto& w) { w.WritePreventionDocumentLock(prevention); },
       {{L"PreventionDocumentLock",
         Common(4, L"T130", L"T127(7,C:\\bin\\tool.exe,C:\\doc.txt)", L"Prevention")}}},
      {"document audit",
       [&](auto& w) { w.WritePreventionDocumentLockAudit(prevention); },
       {{L"PreventionDocumentLockAudit",
         Common(2, L"T132", L"T129(7,C:\\bin\\tool.exe,C:\\doc.txt)", L"Prevention")}}},
      {"terminate failed",
       [&](auto& w) {
         // Both numbers reach the text in the order of the record, giving T139(42,5).
         w.WriteProcessTerminateFailed({42, 5});
       },
       {{L"ProcessTerminateFailed", Common(4, L"T138", L"T139(42,5)", L"TaskAudit")}}},
      {"command failed",
       [&](auto& w) {
         // The leading 0 is dropped; the remaining four members are the inserts of T141 in their
         // order.
         w.WriteCommandExecuteFailed({0, L"cmd.exe", L"/c", L"C:\\", 2});
       },
       {{L"CommandExecuteFailed", Common(4, L"T140", L"T141(cmd.exe,/c,C:\\,2)", L"TaskAudit")}}},
      {"successes publish nothing",
       [&](auto& w) {
         // Both records end in 0 where the failures above end in an error number, and a success is
         // not reported.
         w.WriteObjectRemoved({L"C:\\x", 0});
         w.WriteProcessTerminated({1, 0});
       },
       {}},
  };
  for (const auto& c : cases) ExpectEvents(Run(c.write), c);
  // Exactly once: the ordinary scan in the next case must not be logged as skipped.
  EXPECT_EQ(capture_.sink().count("500 AnomalyEventProcessor: IndicatorsOfCompromiseDetected event "
                                  "was skipped because was generated task from ORSA"),
            1u);
}

// Three events lead to one notification. Section 12 is known and is passed on by name, 25 has no
// name and is just logged, and an activated policy is not reported although it names section 12
// too.
TEST_F(EventProcessorsTest, SettingsChangesNameTheManagementSection) {
  auto sent = Run([](auto& w) {
    w.WriteSettingsChanged({0, L"u", 12});
    w.WriteSettingsChanged({0, L"u", 25});
    w.WritePolicyActivated({0, L"u", 12});
  });
  // ASSERT, because the lines below read sent[0].
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].kind, L"settings");
  EXPECT_EQ(sent[0].name, L"MaintenanceSettings");
  EXPECT_EQ(capture_.sink().count("500 SettingsEventProcessor: maintenance settings changed"), 1u);
  EXPECT_EQ(
      capture_.sink().count("500 SettingsEventProcessor: Section: 25 not found in cvn sections"),
      1u);
}

TEST_F(EventProcessorsTest, ProductUpdateTelemetryAndRemediationEvents) {
  // The descriptions differ by event: T212 and T210 have no inserts, so nothing of the record is
  // shown, and the product and telemetry events have an empty one. The skipped file has all three
  // of its values in T229.
  const Case cases[] = {
      {"stopped",
       [](auto& w) { w.WriteProductStopped(); },
       {{L"ProductStopped", Common(1, L"T145", L"", L"TaskAudit")}}},
      {"reboot",
       [](auto& w) { w.WriteOSRebootRequiredToCompleteUpdate(); },
       {{L"OSRebootRequiredToCompleteUpdate", Common(2, L"T211", L"T212", L"Update")}}},
      {"update error",
       [](auto& w) {
         w.WriteUpdateError({L"rt", L"src", 5});
       },
       {{L"UpdateError", Common(4, L"T209", L"T210", L"Update")}}},
      {"connected",
       [](auto& w) {
         w.WriteOrsaServerConnectionEstablished({L"srv", 0});
       },
       {{L"OrsaServerConnectionEstablished", Common(1, L"T221", L"", L"Telemetry")}}},
      {"unavailable",
       [](auto& w) {
         w.WriteOrsaServerConnectionUnavailable({L"srv", 5});
       },
       {{L"OrsaServerConnectionUnavailable", Common(4, L"T218", L"", L"Telemetry")}}},
      {"remediation skipped",
       [](auto& w) {
         w.WriteRemediationQuarantineFileSkipped({L"C:\\f", L"S-1-5-18", 7});
       },
       {{L"RemediationQuarantineFileSkipped",
         Common(2, L"T228", L"T229(C:\\f,S-1-5-18,7)", L"TaskAudit")}}},
      {"quarantined by remediation",
       [](auto& w) {
         // The file was quarantined as wanted, so no event goes out; the processor still handles
         // it, as the log count after the loop shows.
         w.WriteRemediationQuarantinedFile({L"C:\\f", L"S-1-5-18", 0});
       },
       {}},
      {"patch applied",
       [](auto& w) {
         w.WritePatchApplied({L"rt", L"kb", L"url", 0});
       },
       {}},
  };
  for (const auto& c : cases) ExpectEvents(Run(c.write), c);
  // Both remediation writes count, the one that published an event and the one that did not.
  EXPECT_GE(capture_.sink().count("500 RemediationEventProcessor: audit event processed."), 2u);
  // Exactly two, for the reboot and the update error; the applied patch reaches no send.
  EXPECT_EQ(capture_.sink().count("500 UpdateEventProcessor: sendEvent. Out - \n+--- (Params)"),
            2u);
}

// Builds the bytes the main service would answer with: the result is put into a holder, the holder
// is serialized into a container, and the container is written out as binary. The type T must
// match the task type of the record that asks for it.
template <class T>
std::vector<std::uint8_t> ResultBytes(const T& result) {
  Settings::TaskResultHolder<T> holder;
  holder.GetResult() = result;
  auto container = cctool::Serialization::StlDTree::CreateContainer();
  holder.Serialize(*container);
  std::vector<std::uint8_t> bytes;
  cctool::Serialization::GetBinary(*container, bytes, false);
  return bytes;
}

// The two ids are kept different on purpose of comparison: notifications are named after the
// parent id "pt-1", while the run id travels in PARAM_2.
BL::TaskStateChangedRecord TaskState(std::uint32_t state, std::uint32_t type,
                                     std::uint32_t reason = 0) {
  BL::TaskStateChangedRecord r;
  r.reason = reason;
  r.rtid = L"{11111111-2222-3333-4444-555555555555}";
  r.ptid = L"pt-1";
  r.task_name = L"Task";
  r.task_type = type;
  r.task_state = state;
  return r;
}

// Parameters of a task state. The reason is passed as text and the severity as a number. A result
// travels either in "packed" (PARAM_8) or in "xml" (PARAM_9), and the field that is not used is
// present but empty.
std::wstring StateParams(const wchar_t* state, std::uint32_t reason, const std::wstring& text,
                         long severity, const std::wstring& packed, const std::wstring& xml) {
  return ParamsText({{L"GNRL_EA_ID", 0L},
                     {L"GNRL_EA_PARAM_1", std::wstring(L"pt-1")},
                     {L"GNRL_EA_PARAM_2", std::wstring(L"{11111111-2222-3333-4444-555555555555}")},
                     {L"GNRL_EA_PARAM_3", std::wstring(L"Task")},
                     {L"GNRL_EA_PARAM_4", std::wstring(state)},
                     {L"GNRL_EA_PARAM_5", std::to_wstring(reason)},
                     {L"GNRL_EA_DESCRIPTION", text},
                     {L"GNRL_EA_SEVERITY", severity},
                     {L"GNRL_EA_PARAM_8", packed},
                     {L"GNRL_EA_PARAM_9", xml}});
}

TEST_F(EventProcessorsTest, TaskStatesAreReportedWithTheirResults) {
  // Started, stopping (not reported), failed with a known and another reason.
  auto sent = Run([](auto& w) {
    w.WriteTaskStateChanged(TaskState(3, 0x1001));
    w.WriteTaskStateChanged(TaskState(4, 0x1001));
    w.WriteTaskStateChanged(TaskState(8, 0x1001, 808));
    w.WriteTaskStateChanged(TaskState(8, 0x1001, 5));
  });
  // Four states were written and state 4 is left out, so sent[1] and sent[2] are the two failures.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].kind, L"task");
  EXPECT_EQ(sent[0].name, L"pt-1");
  EXPECT_EQ(sent[0].state, 1);
  // A started task has one more parameter than the others, the completed percentage, which is
  // appended at the very end.
  EXPECT_EQ(sent[0].params, StateParams(L"Started", 0, L"", 1, L"", L"") +
                                L"    +---GNRL_COMPLETED_PERCENT = (long)0\n");
  EXPECT_EQ(sent[1].state, 3);
  // The reason 808 has a text of its own, T164, which becomes the insert of T176. The reason 5 in
  // the next check has none, so the number itself is inserted.
  EXPECT_EQ(sent[1].params, StateParams(L"Failed", 808, L"T176(T164)", 3, L"", L""));
  EXPECT_EQ(sent[2].params, StateParams(L"Failed", 5, L"T176(5)", 3, L"", L""));

  // A remove-file task completed without removing anything.
  cr::Out<36> empty;
  empty.first = ResultBytes(Settings::RemoveFileResult{});
  // The processor fetches the result with call 36 when it handles a completed state, so the answer
  // has to be set before the event is written.
  server_->Answer<36>(0, empty);
  sent = Run([](auto& w) { w.WriteTaskStateChanged(TaskState(9, 0x1001)); });
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].state, 4);
  // The expected XML is made from the same bytes by the program's own serializer. The check of the
  // root element that follows keeps two equally empty strings from passing as a match.
  const std::wstring xml = SerializeTaskResultXml(0x1001, empty.first);
  EXPECT_NE(xml.find(L"<RemoveFile xmlns=\"urn:lumetrica.com/products/velta/1.0/settings\""),
            std::wstring::npos)
      << xml;
  // Removing nothing raises the severity to 2; a completed task whose result cannot be read stays
  // at 1, as shown further down.
  EXPECT_EQ(sent[0].params, StateParams(L"Completed", 0, L"0 file(s) removed.", 2, L"", xml));

  // A result too long for text travels zipped.
  Settings::RemoveFileResult many;
  // The names have 304 to 306 characters each, together 61,090, so the XML is well past what is
  // sent as plain text.
  for (int i = 0; i < 200; ++i) {
    Settings::RemoveFileResult::Result r;
    r.FileName = L"C:\\" + std::wstring(300, L'a') + std::to_wstring(i);
    many.Results.push_back(std::make_shared<Settings::RemoveFileResult::Result>(r));
  }
  cr::Out<36> long_result;
  long_result.first = ResultBytes(many);
  server_->Answer<36>(0, long_result);
  sent = Run([](auto& w) { w.WriteTaskStateChanged(TaskState(9, 0x1001)); });
  ASSERT_EQ(sent.size(), 1u);
  const std::wstring& params = sent[0].params;
  EXPECT_NE(params.find(L"GNRL_EA_DESCRIPTION = (string)200 file(s) removed.\n"),
            std::wstring::npos);
  // The archive's local file header, "PK\3\4".
  EXPECT_NE(params.find(L"GNRL_EA_PARAM_8 = (string)504b0304"), std::wstring::npos) << params;
  // The zipped form replaces the XML, and the description still counts the files.
  EXPECT_NE(params.find(L"GNRL_EA_PARAM_9 = <empty string>\n"), std::wstring::npos);
  // Its length is logged, never its content; nothing of it stays behind.
  const std::size_t hex_begin = params.find(L"GNRL_EA_PARAM_8 = (string)") + 26;
  // The 26 characters skipped above are "GNRL_EA_PARAM_8 = (string)", so the difference is the
  // length of the hex text alone, up to the end of its line.
  const std::size_t hex_length = params.find(L'\n', hex_begin) - hex_begin;
  // The logged number counts hex characters, which is twice the number of bytes in the archive.
  EXPECT_EQ(capture_.sink().count("400 Zipped content of " + std::to_string(hex_length) +
                                  " characters"),
            1u);
  EXPECT_EQ(capture_.sink().count("Zipped content 504b0304"), 0u);
  std::vector<platform::fs::DirectoryEntry> entries;
  platform::fs::ListDirectory(platform::fs::GetTempPath(), &entries);
  for (const auto& entry : entries) {
    // The position 0 makes rfind test for a prefix. Zipping goes through files in the temp
    // directory, and none with this prefix may be left.
    EXPECT_NE(entry.name.rfind(L"velta-result-", 0), 0u) << platform::WideToUtf8(entry.name);
  }

  // A command whose output file is missing: the state still goes out.
  Settings::ExecuteCommandResult command;
  command.ExitCode = 0;
  // Names an output file that the test does not create, so opening it for zipping fails.
  command.StandardOutputUUID = L"missing-output";
  cr::Out<36> command_result;
  command_result.first = ResultBytes(command);
  server_->Answer<36>(0, command_result);
  sent = Run([](auto& w) { w.WriteTaskStateChanged(TaskState(9, 0x1004)); });
  ASSERT_EQ(sent.size(), 1u);
  // The failure costs the output and not the notification: the state is still 4 and PARAM_8 is
  // empty.
  EXPECT_EQ(sent[0].state, 4);
  EXPECT_NE(sent[0].params.find(L"GNRL_EA_PARAM_8 = <empty string>\n"), std::wstring::npos);
  EXPECT_EQ(capture_.sink().count("300 Failed to handle 'completed' state: PTID = pt-1, reason = "
                                  "minizip error"),
            1u);
  EXPECT_EQ(capture_.sink().count("unable to open source file"), 1u);

  // An output name that is a path is refused before any file is read.
  command.StandardOutputUUID = L"..\\..\\secret.txt";
  // The bytes are built anew because the earlier ones hold a copy of the old name.
  command_result.first = ResultBytes(command);
  server_->Answer<36>(0, command_result);
  sent = Run([](auto& w) { w.WriteTaskStateChanged(TaskState(9, 0x1004)); });
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].params.find(L"GNRL_EA_PARAM_8 = <empty string>\n"), std::wstring::npos);
  // The reason differs from the "minizip error" above, which shows that the name was turned down
  // before zipping was tried.
  EXPECT_EQ(capture_.sink().count("reason = invalid output file name"), 1u);

  // A result that is no container: reported without result texts.
  cr::Out<36> garbage;
  garbage.first = {1, 2, 3};
  server_->Answer<36>(0, garbage);
  sent = Run([](auto& w) { w.WriteTaskStateChanged(TaskState(9, 0x1001)); });
  ASSERT_EQ(sent.size(), 1u);
  // Compare the empty removal above: there the text was "0 file(s) removed." with severity 2, here
  // the text is empty and the severity 1, since nothing is known about the files.
  EXPECT_EQ(sent[0].params, StateParams(L"Completed", 0, L"", 1, L"", L""));

  // The main service refuses the result.
  server_->Answer<36>(5);
  sent = Run([](auto& w) { w.WriteTaskStateChanged(TaskState(9, 0x1005)); });
  ASSERT_EQ(sent.size(), 1u);
  // The same parameters as for the unreadable bytes; the two are told apart by the log line alone.
  EXPECT_EQ(sent[0].params, StateParams(L"Completed", 0, L"", 1, L"", L""));
  EXPECT_EQ(capture_.sink().count("reason = cannot get task result"), 1u);
}

TEST_F(EventProcessorsTest, KillChainsAreAnnouncedWithinTheDailyAndSizeLimits) {
  // Atomic, because the test moves the clock while the processor reads it through the lambda.
  std::atomic<std::int64_t> now{1'000'000};
  std::mutex mutex;
  // The archives that exist, by id. It and the list of announced ids are used by both the store's
  // functions and the test, hence the mutex.
  std::map<std::string, std::uint64_t> sizes;
  std::vector<std::string> announced;
  KillChainEventProcessor::ArchiveStore store{[&](const std::string& id) -> std::uint64_t {
                                                std::lock_guard lock(mutex);
                                                auto it = sizes.find(id);
                                                // An unknown id is an exception and not a size of 0,
                                                // which would pass the size limit.
                                                if (it == sizes.end())
                                                  throw std::runtime_error("detect not found");
                                                return it->second;
                                              },
                                              [&](const std::string& id) {
                                                std::lock_guard lock(mutex);
                                                announced.push_back(id);
                                              }};
  // Replaces the processor in slot 11 before anything is written. Its lambdas refer to locals of
  // this test, so no kill chain may be written once the test body has ended.
  provider_->SetProcessor(11, std::make_shared<KillChainEventProcessor>(
                                  TracerProvider(), proxy_, store, [&] { return now.load(); }));
  {
    std::lock_guard lock(mutex);
    for (int i = 0; i < 22; ++i) sizes["d" + std::to_string(i)] = 100;
    // The two sizes sit on either side of the limit: 102400 bytes are still allowed and one more
    // is not.
    sizes["big"] = 102401;
    sizes["edge"] = 102400;
  }
  auto sent = Run([](auto& w) {
    // Of these 23 writes "big" fails on size and "none" on the lookup, and neither uses up the
    // day's count. "edge" and d0 to d18 make 20, so d19 is the first one over the limit.
    w.WriteKillChainGenerated("big");
    w.WriteKillChainGenerated("edge");
    w.WriteKillChainGenerated("none");
    for (int i = 0; i < 20; ++i) w.WriteKillChainGenerated("d" + std::to_string(i));
  });
  // "edge" and 19 of the others: the 21st of the period is refused.
  ASSERT_EQ(sent.size(), 20u);
  // The refused "big" was written first, yet "edge" is the first record, so the refusal left
  // nothing behind.
  EXPECT_EQ(sent[0].name, L"NLST: ItemAdded");
  EXPECT_EQ(sent[0].params, ParamsText({{L"ListName", std::wstring(L"KillChain")},
                                        {L"ListItemId", std::wstring(L"edge")}}));
  EXPECT_EQ(capture_.sink().count("400 Network list: 'item added' event skipped (size limit "
                                  "exceeded), item id = big, size = 102401 byte(s)."),
            1u);
  EXPECT_EQ(capture_.sink().count("400 Network list: 'item added' event skipped (count limit "
                                  "exceeded), item id = d19"),
            1u);
  // The failed lookup is logged by the consumer, and the twenty ids written after it were still
  // handled.
  EXPECT_EQ(capture_.sink().count("200 ProductEventsConsummer: processing event failed: detect not "
                                  "found"),
            1u);
  {
    std::lock_guard lock(mutex);
    // The store hears of an id when its event was sent, so the list is as long as the events and
    // lacks the refused d19.
    EXPECT_EQ(announced.size(), 20u);
    EXPECT_EQ(std::count(announced.begin(), announced.end(), "d19"), 0);
  }
  // Exactly a day later the period goes on; a second more starts a new one.
  now += 86400;
  // The clock stands at 1,086,400, a difference of exactly 86,400. That is not yet more than a
  // day, so the full count of 20 still refuses d20.
  EXPECT_TRUE(Run([](auto& w) { w.WriteKillChainGenerated("d20"); }).empty());
  now += 1;
  // At 1,086,401 the day is exceeded: the counter is reset and the same id now goes through.
  sent = Run([](auto& w) { w.WriteKillChainGenerated("d20"); });
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(capture_.sink().count("500 Network list: today's counter reset."), 1u);
  // A clock set back does not reset the count.
  now -= 200000;
  // The clock now reads 886,401, before the last reset. d21 passes as the second of the running
  // period, not because a new one began.
  sent = Run([](auto& w) { w.WriteKillChainGenerated("d21"); });
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_EQ(capture_.sink().count("500 Network list: today's counter reset."), 1u);
}

// A detection id names a file: one that is no plain file-name stem is never
// looked up; an archive announced but not marked still counts for the day.
TEST_F(EventProcessorsTest, KillChainIdsAreFileNameStemsAndEveryAnnouncementCounts) {
  std::mutex mutex;
  // Records a lookup before answering it, so an id that should have been refused earlier shows up
  // here.
  std::vector<std::string> looked_up;
  std::vector<std::string> marked;
  KillChainEventProcessor::ArchiveStore store{[&](const std::string& id) -> std::uint64_t {
                                                std::lock_guard lock(mutex);
                                                looked_up.push_back(id);
                                                return 100;
                                              },
                                              [&](const std::string& id) {
                                                // Ids beginning with "unmarked" fail after their
                                                // event has been sent, which separates announcing an
                                                // archive from marking it. The throw comes before
                                                // the id is recorded.
                                                if (id.rfind("unmarked", 0) == 0)
                                                  throw std::runtime_error("archive gone");
                                                std::lock_guard lock(mutex);
                                                marked.push_back(id);
                                              }};
  // The clock stands still, so the count runs through both parts of the test without a reset.
  provider_->SetProcessor(11, std::make_shared<KillChainEventProcessor>(TracerProvider(), proxy_,
                                                                        store,
                                                                        [] { return 5'000'000; }));
  auto sent = Run([](auto& w) {
    // Each id breaks the rule in its own way: a parent path, a slash, a colon, a dot, and no
    // characters at all.
    for (const char* id : {"..\\..\\boot", "a/b", "c:d", "x.zip", ""})
      w.WriteKillChainGenerated(id);
    // Made of allowed characters, but 65 of them are too many.
    w.WriteKillChainGenerated(std::string(65, 'a'));
    // Braces, hyphen and underscore are allowed, so an id in the form of a GUID with a suffix
    // passes.
    w.WriteKillChainGenerated("{6B29FC40-CA47}_x-1");
  });
  ASSERT_EQ(sent.size(), 1u);
  {
    std::lock_guard lock(mutex);
    // One lookup for seven writes: the check of the id comes before the store is asked.
    EXPECT_EQ(looked_up, (std::vector<std::string>{"{6B29FC40-CA47}_x-1"}));
  }
  // Five ids from the loop and the one of 65 characters.
  EXPECT_EQ(capture_.sink().count("200 Network list: kill chain id is no archive name"), 6u);

  // 19 unmarked announcements and one more fill the day: the 21st waits.
  sent = Run([](auto& w) {
    // The accepted id of the first part already counts as one, so these 19 bring the total to 20.
    for (int i = 0; i < 19; ++i) w.WriteKillChainGenerated("unmarked" + std::to_string(i));
    w.WriteKillChainGenerated("last");
  });
  // A failure to mark does not hold back the event, which was sent before it.
  EXPECT_EQ(sent.size(), 19u);
  EXPECT_EQ(capture_.sink().count("200 Network list: announced kill chain not marked, item id = "
                                  "unmarked0: archive gone"),
            1u);
  // Had the unmarked ones not been counted, "last" would have been the second of the day and would
  // have gone out.
  EXPECT_EQ(capture_.sink().count("(count limit exceeded), item id = last"), 1u);
}

// Through the connector's own subscription (its keyword mask, as it starts
// it) every processor hears its event as the main service's writer writes
// it: product state, sandbox, update and telemetry events included.
TEST_F(EventProcessorsTest, EveryProcessorHearsItsEventThroughTheConnectorsSubscription) {
  // The fixture's reader hears the same session and reports to the same callback. Left running, it
  // would double each record, and it would also count as one of the two consumers awaited below.
  reader_->turn_off();
  reader_.reset();
  // A new provider is needed because the fixture's own belongs to consumer_. It shares proxy_, so
  // Run can read the callback as before.
  auto provider = std::make_unique<ProcessorProviderImpl>(TracerProvider(), proxy_, connection_);
  provider->SetProcessor(
      11, std::make_shared<KillChainEventProcessor>(
              TracerProvider(), proxy_,
              KillChainEventProcessor::ArchiveStore{[](const std::string&) -> std::uint64_t {
                                                      // A small fixed size for any id keeps the archive
                                                      // under the limit without files on disk.
                                                      return 100;
                                                    },
                                                    [](const std::string&) {}},
              [] { return 1'000'000; }));
  EventsConsummer::EventsConsummer holder(TracerProvider(), std::move(provider));
  holder.Start();
  // As in SetUp, nothing may be written until the new subscription is attached.
  ASSERT_TRUE(platform::etw::test::WaitForConsumers(Facade::kProductSessionName, 2));

  auto ioc_result = std::make_shared<Settings::IocScannerResult>();
  const BL::IocDetectedRecord ioc{L"file", L"rt-1", L"pt-1", L"Scan", 0x1006, 2, 1, ioc_result};
  const BL::PreventionRecord prevention{
      7, L"C:\\bin\\tool.exe", L"C:\\doc.txt", L"md5", L"sha", L"DOMAIN\\user", L""};
  // Run's closing event is a quarantine event and has to pass the same keyword mask; if the mask
  // shut it out, the wait would run into its timeout.
  const auto sent = Run([&](auto& w) {
    w.WriteProductStopped();                                      // 6 Product, 0x1
    w.WriteObjectAddedToQuarantine({L"C:\\a.txt", 17, L"uuid"});  // 1 Quarantine, 0x2
    w.WriteTaskStateChanged(TaskState(3, 0x1001));                // 4 TaskState, 0x4
    w.WriteSettingsChanged({0, L"u", 12});                        // 5 Settings, 0x8
    w.WriteSandboxQueueSizeExceeded({300, 200, 3, L"C:\\q"});     // 3 Sandbox, 0x10
    w.WriteRemediationQuarantineFileSkipped({L"C:\\f", L"S-1-5-18", 7});  // 7, 0x40
    w.WritePreventionApplicationLockAudit(prevention);            // 8 Prevention, 0x80
    w.WriteProcessTerminateFailed({42, 5});                       // 9 TaskAudit
    w.WriteKillChainGenerated("kc-1");                            // 11 KillChain, 0x200
    w.WriteUpdateError({L"rt", L"src", 5});                       // 12 Update, 0x400
    w.WriteOrsaServerConnectionEstablished({L"srv", 0});          // 13 Telemetry, 0x800
    w.WriteIndicatorsOfCompromiseDetected(ioc);                   // 2 AnomalyIsDetected
  });
  // Ends the subscription before the local holder and the fixture are taken down; the records
  // compared below were already copied by Run.
  holder.Stop();
  std::vector<std::wstring> heard;
  for (const auto& s : sent) heard.push_back(s.kind + L" " + s.name);
  // Twelve writes and twelve records in the same order, so the events of different processors are
  // not rearranged on the way.
  EXPECT_EQ(heard, (std::vector<std::wstring>{
                       L"event ProductStopped", L"event NLST: ItemAdded", L"task pt-1",
                       L"settings MaintenanceSettings", L"event SandboxQueueSizeExceeded",
                       L"event RemediationQuarantineFileSkipped",
                       L"event GNRL_EV_APP_LAUNCH_TESTED_DENIED", L"event ProcessTerminateFailed",
                       L"event NLST: ItemAdded", L"event UpdateError",
                       L"event OrsaServerConnectionEstablished",
                       L"event IndicatorsOfCompromiseDetected"}));
  // The masks noted beside the writes join to 0xedf; the logged value also has 0x20 set and leaves
  // 0x100 clear.
  EXPECT_EQ(capture_.sink().count("400 EventsConsummer: set keywords:eff"), 1u);
}

TEST(MakeApplicationId, FoldsTheMd5OfTheUtf16ImagePath) {
  // The two 8-byte halves of the digest are joined by XOR and read as a little-endian number. For
  // "abc" in UTF-16 the halves ce1473cf80c6b3fd and a8e3dfc006adc315 give the bytes 66 f7 ac 0f 86
  // 6b 70 e8, printed from the last to the first.
  EXPECT_EQ(MakeApplicationId(L"abc"), L"e8706b860facf766");
  EXPECT_EQ(MakeApplicationId(L""), L"7af0f86341859d3d");
}

TEST(TaskStateTables, MapStatesNamesAndDetectTypes) {
  // Runs past the named states, so that values such as 10 and 11 are held to be unreported too.
  for (std::uint32_t s = 0; s < 12; ++s) {
    EXPECT_EQ(IsReportedTaskState(s), s == 3 || s == 5 || s == 8 || s == 9) << s;
  }
  // The management server's numbers do not follow the order of the product's states: 5 becomes 7,
  // while the later 8 and 9 become 3 and 4.
  EXPECT_EQ(ManagementTaskState(3), 1);
  EXPECT_EQ(ManagementTaskState(5), 7);
  EXPECT_EQ(ManagementTaskState(8), 3);
  EXPECT_EQ(ManagementTaskState(9), 4);
  EXPECT_EQ(TaskStateName(10), L"Invalid Task State");
  // Three groups: types with a code of their own, types 20, 21 and 30 that give -1, and the rest,
  // here 0 and 8, that fall back to 69.
  const std::pair<std::uint32_t, long> detect[] = {{1, 60},  {2, 61},  {3, 62}, {4, 66},
                                                   {5, 67},  {6, 65},  {7, 63}, {20, -1},
                                                   {21, -1}, {30, -1}, {0, 69}, {8, 69}};
  for (const auto& [type, code] : detect) EXPECT_EQ(DetectTypeCode(type), code) << type;
  EXPECT_EQ(SectionName(12), L"MaintenanceSettings");
  // A section without a name gives an empty string, which the settings processor must not send on
  // as a section.
  EXPECT_EQ(SectionName(15), L"");
}

}  // namespace
}  // namespace VELTA::CVN::events
