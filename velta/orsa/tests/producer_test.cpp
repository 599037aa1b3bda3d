#include "velta/orsa/orsa_server_message_producer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/base/testing/wait.h"
#include "platform/base/time.h"
#include "platform/module/kernel32.h"
#include "tool/system_audit/image_info.h"
#include "velta/detail/settings_signals.h"
#include "velta/messages/file_messages.h"
#include "velta/messages/network_messages.h"
#include "velta/messages/process_messages.h"
#include "velta/orsa/tests/producer_fixture.h"
#include "velta/orsa/tests/serializer_fixture.h"

namespace VELTA::BL::testing {
namespace {

using Messages::OrsaServer::testing::MakeImage;
using Messages::OrsaServer::testing::MakeProcess;

constexpr const char* kLoadedLines[] = {
    "400 OrsaServerMessageProducer: ProcessCreationFilter was loaded",
    "400 OrsaServerMessageProducer: ImageLoadFilter was loaded",
    "400 OrsaServerMessageProducer: WindowsRegistryFilter was loaded",
    "400 OrsaServerMessageProducer: FileChangedFilter was loaded",
    "400 OrsaServerMessageProducer: NetworkConnectionFilter was loaded",
    "400 OrsaServerMessageProducer: LogonSessionFilter was loaded",
    "400 OrsaServerMessageProducer: InteractiveInputNotification was loaded",
    "400 OrsaServerMessageProducer: ThreatDetectFilter was loaded",
};

// The eight slots' filters, to compare before and after a change.
std::vector<const void*> Slots(const OrsaFilterSlots& f) {
  return {f.GetProcessCreationFilter().get(),   f.GetImageLoadFilter().get(),
          f.GetWindowsRegistryFilter().get(),   f.GetFileChangedFilter().get(),
          f.GetNetworkConnectionFilter().get(), f.GetLogonSessionFilter().get(),
          f.GetInteractiveInputFilter().get(),  f.GetThreatDetectFilter().get()};
}

// ---- construction --------------------------------------------------------------------------

struct EnvironmentCase {
  const char* what;
  std::function<void()> prepare;
  std::uint32_t ttl;
  bool ttl_enabled;
  std::vector<std::string> lines;
};

TEST_F(ProducerTest, EnvironmentValuesPresentAbsentAndUnreadableGiveTheirValuesAndLines) {
  const EnvironmentCase cases[] = {
      {"absent",
       [] {},
       86400,
       true,
       {"400 OrsaServer TTL for Image Cache: ttl=86400 sec.",
        "400 OrsaServer TTL for Image Cache: ttl enabled=true",
        "400 OrsaServer usage proxy disabled=false"}},
      {"present",
       [] {
         SetEnvironmentNumber(L"ImageCacheTtl", 600);
         SetEnvironmentNumber(L"EnableImageCacheTtl", 0);
         SetEnvironmentNumber(L"DisableProxyORSA", 1);
       },
       600,
       false,
       {"400 OrsaServer TTL for Image Cache: ttl=600 sec.",
        "400 OrsaServer TTL for Image Cache: ttl enabled=false",
        "400 OrsaServer usage proxy disabled=true"}},
      {"unreadable",
       [] {
         SetEnvironmentQword(L"ImageCacheTtl", 1);
         SetEnvironmentQword(L"EnableImageCacheTtl", 0);
         SetEnvironmentQword(L"DisableProxyORSA", 1);
       },
       86400,
       true,
       {"500 Unable to read TTL for Image Cache: ",
        "500 Unable to read enable/disable TTL for Image Cache: ",
        "500 Unable to read proxy usage disable for ORSA CN: ",
        "400 OrsaServer TTL for Image Cache: ttl=86400 sec.",
        "400 OrsaServer TTL for Image Cache: ttl enabled=true",
        "400 OrsaServer usage proxy disabled=false"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.prepare();
    capture_.reset();
    capture_ = std::make_unique<logging::testing::ScopedCapture>("bl");
    MakeProducer();
    EXPECT_EQ(producer_->image_cache_ttl(), c.ttl);
    EXPECT_EQ(producer_->image_cache_ttl_enabled(), c.ttl_enabled);
    for (const auto& line : c.lines) EXPECT_EQ(capture_->sink().Count(line), 1u) << line;
  }
}

TEST_F(ProducerTest, TheCachedServerIdentityIsLoggedAndAnsweredAndTheHostIsDescribed) {
  SetEnvironmentText(L"ServerUuid", L"9c1d6a52-0000-4000-8000-00000000abcd");
  SetEnvironmentText(L"ServerVersion", L"6.1.0.12");
  MakeProducer();
  EXPECT_EQ(producer_->ServerUuid(), L"9c1d6a52-0000-4000-8000-00000000abcd");
  EXPECT_EQ(producer_->ServerVersion(), L"6.1.0.12");
  EXPECT_EQ(capture_->sink().Count(
                "400 OrsaServer cached installation id=9c1d6a52-0000-4000-8000-00000000abcd"),
            1u);
  EXPECT_EQ(capture_->sink().Count("400 OrsaServer cached version=6.1.0.12"), 1u);
  EXPECT_EQ(capture_->sink().Count("500 OrsaServer producer was created: servers=0, host: " +
                                   platform::WideToUtf8(producer_->host_name()) +
                                   ", serverId: 9c1d6a52-0000-4000-8000-00000000abcd, "
                                   "serverVersion: 6.1.0.12, compression: true, creating: "),
            1u);
  EXPECT_TRUE(std::regex_match(platform::WideToUtf8(producer_->sensor_id()),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-"
                                          "[0-9a-f]{12}")))
      << platform::WideToUtf8(producer_->sensor_id());
  EXPECT_TRUE(std::regex_match(
      platform::WideToUtf8(producer_->user_agent()),
      std::regex(
          R"(EDR/4\.0 \(\d+\.\d+\.(\d+) .+ Build \1; Win32; x(64|86)\) VELTA/3\.12\.1\.399)")))
      << platform::WideToUtf8(producer_->user_agent());
  ASSERT_NE(producer_->default_client_certificate(), nullptr);
  EXPECT_FALSE(producer_->IsConnected());
  EXPECT_EQ(producer_->connection_monitor().GetState(), OrsaServerConnectionMonitor::kInitial);
}

TEST_F(ProducerTest, WithoutAServerEveryMessageIsRefusedAndItsImagesCountAsTold) {
  MakeProducer();
  auto image = MakeImage(7, L"C:\\Apps\\seven.exe");
  ASSERT_TRUE(cache_->update(image));
  const EventList batch = {std::make_shared<Messages::ProcessCreation>(
      Messages::OrsaServer::testing::kEventTime, MakeProcess(11, 1100, image))};
  const WireMessages wire = producer_->Serialize(batch);
  ASSERT_EQ(wire.size(), 1u);
  EXPECT_NE(wire[0].find("\"agent\":{\"hostName\":"), std::string::npos);
  EXPECT_FALSE(cache_->is_marked(image.image_hash()));
  EXPECT_FALSE(producer_->SendAll(wire));
  // Refused, the broker keeps the document: its images were told.
  EXPECT_TRUE(cache_->is_marked(image.image_hash()));
  EXPECT_TRUE(producer_->Serialize({}).empty());
}

// ---- reloads ---------------------------------------------------------------------------------

TEST_F(ProducerTest, TheBasesSignalLoadsEveryFilterWithItsLine) {
  MakeProducer();
  for (const char* line : kLoadedLines) EXPECT_EQ(capture_->sink().Count(line), 1u) << line;
  const auto before = Slots(producer_->filters());
  for (const void* slot : before) EXPECT_NE(slot, nullptr);
  agent_->GetSignalCommutator().Fire(ApplicationBasesChangedSignal{L"C:\\bases"});
  for (const char* line : kLoadedLines) EXPECT_EQ(capture_->sink().Count(line), 2u) << line;
  EXPECT_EQ(capture_->sink().Count("400 OrsaServerMessageProducer: OnApplicationBasesChanged"), 2u);
  const auto after = Slots(producer_->filters());
  for (std::size_t i = 0; i < after.size(); ++i) {
    EXPECT_NE(after[i], nullptr);
    EXPECT_NE(after[i], before[i]) << i;  // each replaced by a new filter
  }
}

TEST_F(ProducerTest, SectionsReloadAloneFourteenDropsTheClientAndOthersChangeNothing) {
  MakeProducer();
  auto slots = Slots(producer_->filters());
  auto& commutator = agent_->GetSignalCommutator();
  commutator.Fire(ApplicationSettingsChangedSignal{19, 0, 0});
  auto now = Slots(producer_->filters());
  for (std::size_t i = 0; i < now.size(); ++i) EXPECT_EQ(now[i] != slots[i], i == 3) << i;
  slots = now;

  producer_->SetHttpClient(std::make_shared<int>(1));
  const std::size_t lines = capture_->sink().lines().size();
  for (std::uint32_t section : {3u, 4u})
    commutator.Fire(ApplicationSettingsChangedSignal{section, 0, 0});
  EXPECT_EQ(Slots(producer_->filters()), slots);
  EXPECT_NE(producer_->GetHttpClient(), nullptr);
  for (std::size_t i = lines; i < capture_->sink().lines().size(); ++i)
    EXPECT_EQ(capture_->sink().lines()[i].find("OrsaServerMessageProducer"), std::string::npos);

  commutator.Fire(ApplicationSettingsChangedSignal{14, 0, 0});
  EXPECT_EQ(producer_->GetHttpClient(), nullptr);
  EXPECT_EQ(capture_->sink().Count("400 OrsaServerMessageProducer: Reload proxy connection"), 1u);
  EXPECT_EQ(Slots(producer_->filters()), slots);
}

TEST_F(ProducerTest, AFilterThatCannotBeBuiltKeepsItsSlotAndTheOthers) {
  MakeProducer();
  const auto slots = Slots(producer_->filters());
  // A system-folder module rule asks whether the process runs under WOW64,
  // and that question fails.
  WriteRuleDocument(data_, L"dll.exclude.filters.xml",
                    "<Image Id='cmd' Path='%SYSTEM32%\\cmd.dll'/>");
  platform::wow64_testing::Current().is_wow64_error = 5;
  agent_->GetSignalCommutator().Fire(ApplicationBasesChangedSignal{L"C:\\bases"});
  platform::wow64_testing::Reset();
  EXPECT_EQ(
      capture_->sink().Count("200 QelMessageProducer: Unable to load filters - OnSettingsChanged."),
      1u);
  const auto now = Slots(producer_->filters());
  EXPECT_EQ(now[1], slots[1]);
  for (std::size_t i : {0, 2, 3, 4, 5, 6, 7}) {
    EXPECT_NE(now[i], slots[i]) << i;
    EXPECT_NE(now[i], nullptr) << i;
  }
}

TEST_F(ProducerTest, WithoutASettingsManagerEverySlotStaysEmpty) {
  FeatureFactoryTable factories = DefaultFeatureFactories();
  factories[static_cast<std::size_t>(FeatureSlot::kSettingsManager)] = nullptr;
  agent_->Shutdown();
  agent_ = std::make_unique<SystemMonitorAgent>(factories);
  agent_->StartCriticalPart();
  DrainWorkQueue();
  MakeProducer();
  for (const void* slot : Slots(producer_->filters())) EXPECT_EQ(slot, nullptr);
  for (const char* line : kLoadedLines) EXPECT_EQ(capture_->sink().Count(line), 0u) << line;
  // Nothing loaded: every event of a process-bound class is dropped, a
  // detection goes through.
  system_audit::image_info file;
  file.set_file_path(L"C:\\a.txt");
  const EventList batch = {
      std::make_shared<Messages::FileChanged>(1, 2, 0, 0, nullptr, file),
      std::make_shared<Messages::ThreatDetect>(Messages::ThreatDetectRecord{})};
  const EventList kept = producer_->FilterMessages(batch);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0], batch[1]);
}

// ---- filtering -----------------------------------------------------------------------------

TEST_F(ProducerTest, FilterMessagesKeepsBatchOrderLogsDropsAndThinsOnlyWhatIsLeft) {
  Settings::ThrottlingSettings unthinned;
  unthinned.Enable = false;  // thinning sorts by time
  MakeProducer(unthinned);
  WriteRuleDocument(data_, L"process.exclude.filters.xml", "<Image Id='d' Path='C:\\Drop\\*'/>");
  agent_->GetSignalCommutator().Fire(ApplicationSettingsChangedSignal{2, 0, 0});
  const auto kept_process = MakeProcess(1, 100, MakeImage(1, L"C:\\Apps\\keep.exe"));
  const auto dropped_process = MakeProcess(2, 200, MakeImage(2, L"C:\\Drop\\drop.exe"));
  Messages::ListenPortInfo port;
  const EventList batch = {
      std::make_shared<Messages::ProcessCreation>(10, dropped_process),
      std::make_shared<Messages::ListenPort>(kept_process, port),
      std::make_shared<Messages::HttpResponse>(kept_process, Messages::HttpResponseInfo{}),
      // The process filter fails on a port without its process: kept.
      std::make_shared<Messages::ListenPort>(nullptr, port),
      std::make_shared<Messages::ProcessCreation>(20, kept_process)};
  const EventList kept = producer_->FilterMessages(batch);
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0], batch[1]);
  EXPECT_EQ(kept[1], batch[3]);
  EXPECT_EQ(kept[2], batch[4]);
  EXPECT_EQ(capture_->sink().Count("400 OrsaServerMessageProducer: message filtered, type = "
                                   "VELTA::Messages::ProcessCreation"),
            1u);
  EXPECT_EQ(capture_->sink().Count("400 OrsaServerMessageProducer: message filtered, type = "
                                   "VELTA::Messages::HttpResponse"),
            1u);
  EXPECT_EQ(capture_->sink().Count("200 OrsaServerMessageProducer::IsFiltered failed: "), 1u);
  EXPECT_EQ((*producer_->throttle().GetSummaryCounters())[EventTypeCounters::kAllEvents], 3u);

  // All of a batch filtered: no throttling pass sees it.
  EXPECT_TRUE(producer_->FilterMessages({batch[0], batch[2]}).empty());
  EXPECT_EQ((*producer_->throttle().GetSummaryCounters())[EventTypeCounters::kAllEvents], 3u);
}

TEST_F(ProducerTest, FilteringGoesOnWhileTheAgentStops) {
  // The broker stores a batch that a stop cuts short: the rules decide
  // what it keeps as in any batch.
  MakeProducer();
  const EventList batch = {
      std::make_shared<Messages::ThreatDetect>(Messages::ThreatDetectRecord{}),
      std::make_shared<Messages::HttpResponse>(MakeProcess(1, 100, MakeImage(1, L"C:\\a.exe")),
                                               Messages::HttpResponseInfo{})};
  EXPECT_EQ(producer_->FilterMessages(batch).size(), 1u);
  agent_->Shutdown();
  EXPECT_EQ(producer_->FilterMessages(batch).size(), 1u);
}

// ---- periodic operation --------------------------------------------------------------------

class ProducerPeriodicTest : public ProducerTest {
 protected:
  void SetUp() override {
    ProducerTest::SetUp();
    clock_ = std::make_shared<platform::ManualClock>(platform::UnixSecondsToFileTime(1700000000));
    platform::SetClock(clock_);
    image_ = MakeImage(3, L"C:\\Apps\\three.exe");
    ASSERT_TRUE(cache_->update(image_));
  }
  void Mark() { ASSERT_TRUE(cache_->mark(image_.image_hash())); }
  // Moves the time of day only: the producer's timer, due by the tick
  // count, stays where it is while a test runs the operation itself.
  void Later(std::chrono::seconds delta) {
    clock_->Set(clock_->NowFileTime() + static_cast<std::uint64_t>(delta.count()) * 10000000ull);
  }
  bool Marked() { return cache_->is_marked(image_.image_hash()); }

  std::shared_ptr<platform::ManualClock> clock_;
  system_audit::image_info image_;
};

TEST_F(ProducerPeriodicTest, ATtlOfZeroUnmarksOnEveryRun) {
  SetEnvironmentNumber(L"ImageCacheTtl", 0);
  MakeProducer();
  for (int run = 1; run <= 2; ++run) {
    Mark();
    producer_->PeriodicOperation();
    EXPECT_FALSE(Marked()) << run;
    Later(std::chrono::seconds(60));
  }
  EXPECT_EQ(capture_->sink().Count("400 OrsaServer begin unmark all marked images ttl=0 sec."), 2u);
  EXPECT_EQ(capture_->sink().Count("400 OrsaServer end unmark all marked images elapsed="), 2u);
}

TEST_F(ProducerPeriodicTest, TheTtlRefreshClearsMarksOlderThanTheTtlOnceItHasPassed) {
  SetEnvironmentNumber(L"ImageCacheTtl", 3600);
  MakeProducer();
  Mark();
  Later(std::chrono::seconds(3599));
  producer_->PeriodicOperation();
  EXPECT_TRUE(Marked());
  Later(std::chrono::seconds(1));
  producer_->PeriodicOperation();
  EXPECT_FALSE(Marked());
  EXPECT_EQ(capture_->sink().Count("400 OrsaServer begin unmark all marked images ttl=3600 sec."),
            1u);
  // Switched off: never.
  SetEnvironmentNumber(L"EnableImageCacheTtl", 0);
  MakeProducer();
  Mark();
  Later(std::chrono::hours(48));
  producer_->PeriodicOperation();
  EXPECT_TRUE(Marked());
}

TEST_F(ProducerPeriodicTest, AChangedServerIsEchoedOnceItsMarksClearedAndTwoSectionsSignalled) {
  MakeProducer();
  producer_->SetServerIdentity(L"new-server", L"7.0");
  std::vector<std::wstring> echoes;
  producer_->SetEchoHook([&](const std::wstring& id) { echoes.push_back(id); });
  std::mutex mutex;
  std::vector<std::uint32_t> sections;
  auto connection =
      agent_->GetSignalCommutator().Subscribe([&](const ApplicationSettingsChangedSignal& s) {
        std::lock_guard lock(mutex);
        sections.push_back(s.section);
      });
  const std::string fired =
      "400 fire signal: ApplicationSettingsChangedSignal[section=AccountLogon, policy=Unknown]";
  const std::size_t fired_before = capture_->sink().Count(fired);
  Mark();
  producer_->SetServerChanged(true);
  producer_->PeriodicOperation();
  EXPECT_EQ(echoes, std::vector<std::wstring>{L"new-server"});
  EXPECT_FALSE(Marked());
  EXPECT_FALSE(producer_->IsServerChanged());
  EXPECT_EQ(capture_->sink().Count("400 OrsaServer server installation Id has been changed"), 1u);
  ASSERT_TRUE(platform::testing::WaitUntil([&] {
    std::lock_guard lock(mutex);
    return sections.size() >= 2;
  }));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(sections, (std::vector<std::uint32_t>{17, 2}));
  }
  EXPECT_EQ(capture_->sink().Count(fired), fired_before + 1);
  // Once: the next run has nothing to echo.
  Mark();
  producer_->PeriodicOperation();
  EXPECT_EQ(echoes.size(), 1u);
  EXPECT_TRUE(Marked());
}

TEST_F(ProducerPeriodicTest, TheTimerRunsTheOperationTenSecondsAfterTheStartThenEveryMinute) {
  SetEnvironmentNumber(L"ImageCacheTtl", 0);
  MakeProducer();
  const char* kBegin = "400 OrsaServer begin unmark all marked images ttl=0 sec.";
  clock_->Advance(std::chrono::milliseconds(9999));
  EXPECT_EQ(capture_->sink().Count(kBegin), 0u);
  clock_->Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(capture_->sink().WaitFor(kBegin, 1));
  // The run re-arms after it returns, so the next is due a minute after
  // that: move the clock on until it came.
  bool again = false;
  for (int i = 0; i < 8 && !again; ++i) {
    clock_->Advance(std::chrono::seconds(60));
    again = capture_->sink().WaitFor(kBegin, 2, std::chrono::seconds(2));
  }
  ASSERT_TRUE(again);
  // Destroyed, the producer's timer is gone with it.
  producer_.reset();
  const std::size_t runs = capture_->sink().Count(kBegin);
  clock_->Advance(std::chrono::seconds(600));
  EXPECT_EQ(capture_->sink().Count(kBegin), runs);
}

// The destructor raises the stop first: a run in progress leaves the image
// walk at once, and the destructor waits for the run before it goes on.
TEST_F(ProducerPeriodicTest, AStopCancelsTheRunInProgress) {
  MakeProducer();
  Mark();
  OrsaServerMessageProducer* producer = producer_.get();
  std::atomic<bool> entered{false};
  std::atomic<bool> stop_seen{false};
  // On the timer's thread: hold the run until the stop is raised.
  producer->SetEchoHook([&](const std::wstring&) {
    entered = true;
    stop_seen = platform::testing::WaitUntil([&] { return producer->stopping(); });
  });
  producer->SetServerChanged(true);
  clock_->Advance(std::chrono::milliseconds(OrsaServerMessageProducer::kPeriodicDueMs));
  ASSERT_TRUE(platform::testing::WaitUntil([&] { return entered.load(); }));
  std::thread stopper([&] { producer_.reset(); });
  stopper.join();
  EXPECT_TRUE(stop_seen.load());
  EXPECT_TRUE(Marked());  // the walk saw the stop
}

// A settings slot running (on the work queue) while the producer is destroyed
// elsewhere: the destructor waits for it, so the slot never works on freed
// memory (AddressSanitizer would report it), and a later one does nothing.
TEST_F(ProducerTest, ASlotRunningWhileTheProducerIsDestroyedFinishesFirst) {
  MakeProducer();
  std::atomic<bool> entered{false};
  std::atomic<bool> released{false};
  // Holds the slot's thread at its first reload line.
  capture_->sink().SetOnWrite([&](const std::string& line) {
    if (line.find("ProcessCreationFilter was loaded") == std::string::npos) return;
    if (entered.exchange(true)) return;
    EXPECT_TRUE(platform::testing::WaitUntil([&] { return released.load(); }));
  });
  std::thread slot([&] {
    agent_->GetSignalCommutator().Fire(ApplicationSettingsChangedSignal{2, 0, 0});
  });
  ASSERT_TRUE(platform::testing::WaitUntil([&] { return entered.load(); }));
  std::atomic<bool> destroying{false};
  std::thread destroyer([&] {
    destroying = true;
    producer_.reset();
  });
  ASSERT_TRUE(platform::testing::WaitUntil([&] { return destroying.load(); }));
  released = true;
  destroyer.join();
  slot.join();
  capture_->sink().SetOnWrite(nullptr);
  // Gone: a signal now reaches no slot of it.
  const std::size_t loaded = capture_->sink().Count("ProcessCreationFilter was loaded");
  agent_->GetSignalCommutator().Fire(ApplicationSettingsChangedSignal{2, 0, 0});
  EXPECT_EQ(capture_->sink().Count("ProcessCreationFilter was loaded"), loaded);
}

// ---- connection monitor --------------------------------------------------------------------

TEST(OrsaServerConnectionMonitorTest, EachStateRaisesItsEventsOncePerRun) {
  using M = OrsaServerConnectionMonitor;
  std::vector<std::uint32_t> events;
  M monitor([&](std::uint32_t id) { events.push_back(id); });
  const struct {
    M::State state;
    std::vector<std::uint32_t> raised;
  } steps[] = {
      {M::kFailed, {85}},
      {M::kFailed, {}},
      {M::kConnected, {86}},
      {M::kConnected, {}},
      {M::kServerCertificateRefused, {85, 87}},
      {M::kServerCertificateRefused, {}},
      {M::kClientCertificateRefused, {85, 88}},
      {M::kConnected, {86}},
      {M::kInitial, {}},
  };
  for (const auto& step : steps) {
    events.clear();
    monitor.SetState(step.state);
    EXPECT_EQ(events, step.raised) << step.state;
    EXPECT_EQ(monitor.IsConnected(), step.state == M::kConnected);
  }
}

}  // namespace
}  // namespace VELTA::BL::testing
