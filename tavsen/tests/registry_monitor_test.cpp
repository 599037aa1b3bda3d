// The registry monitor on the simulated kernel: registry changes made by a
// tracked user-mode process reach a trace session as events 1010-1014,
// decoded here from the templates' field lists, on builds 3790 and 2600.
#include "tavsen/registry/registry_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/etw/tdh.h"
#include "platform/kernel/pool.h"
#include "platform/security/sid.h"
#include "tavsen/events/diagnostic_events.h"
#include "tavsen/events/sensor_events.h"
#include "tavsen/parameters/parameters.h"
#include "tavsen/tests/event_consumer.h"
#include "tavsen/tests/event_fields.h"
#include "tavsen/tests/process_fixture.h"

namespace tavsen {
namespace {

namespace k = platform::kernel;
namespace kt = platform::kernel::test;

const std::wstring kSession = L"Tavsen Registry Session";
const std::u16string kSoftware = u"\\REGISTRY\\MACHINE\\SOFTWARE";
// Keywords of events 1010-1014 (event 1000 + i has keyword 1 << i).
constexpr ULONG kRegistryKeywords = 0x7C00;

const ULONG kMonitorTags[] = {kTagRegistryOperation, kTagKcbContext,     kTagKeyNameRecord,
                              kTagKcbBuckets,        kTagKeyName,        kTagValueNameCopy,
                              kTagRenamedKeyName,    kTagNewValueData,   kTagRegistryValue};

std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
  std::vector<uint8_t> out;
  for (int v : values) out.push_back(static_cast<uint8_t>(v));
  return out;
}

std::vector<uint8_t> Text(const std::u16string& text) {
  std::vector<uint8_t> out(text.size() * 2 + 2, 0);
  std::memcpy(out.data(), text.data(), text.size() * 2);
  return out;
}

// One registry event read field by field in its template's order.
struct RegistryEvent {
  USHORT id = 0;
  std::u16string keyName, valueName, newKeyName;
  std::vector<uint8_t> captured, previous;
  TavsenRegistrySetValuePackedData packed{};
  USHORT rootKeyNameLength = 0;
  ULONG createOptions = 0, securityDescriptorLength = 0;
  ULONG registryFlags = 0, callerProcessId = 0, processingTime = 0, payload = 0;
  ULONG64 callerProcessUniqueId = 0;

  static bool Parse(USHORT id, const std::vector<uint8_t>& data, RegistryEvent* e) {
    testing::EventFields f(data);
    e->id = id;
    e->keyName = f.Text();
    switch (id) {
      case kEventRegistrySetValueKey:
        e->valueName = f.Text();
        e->captured = f.Bytes(f.Get<ULONG>());
        e->previous = f.Bytes(f.Get<ULONG>());
        e->packed = f.Get<TavsenRegistrySetValuePackedData>();
        e->registryFlags = e->packed.RegistryFlags;
        e->callerProcessId = e->packed.CallerProcessId;
        e->callerProcessUniqueId = e->packed.CallerProcessUniqueId;
        // Payload counts every byte of the event's data, the block included.
        return f.AtEnd() && e->packed.Payload == data.size();
      case kEventRegistryDeleteValueKey:
        e->valueName = f.Text();
        break;
      case kEventRegistryCreateKey:
        e->rootKeyNameLength = f.Get<USHORT>();
        e->createOptions = f.Get<ULONG>();
        e->securityDescriptorLength = f.Get<ULONG>();
        break;
      case kEventRegistryRenameKey:
        e->newKeyName = f.Text();
        break;
      default:
        break;
    }
    e->registryFlags = f.Get<ULONG>();
    e->callerProcessId = f.Get<ULONG>();
    e->callerProcessUniqueId = f.Get<ULONG64>();
    e->processingTime = f.Get<ULONG>();
    e->payload = f.Get<ULONG>();
    // Payload: the bytes of every field before it.
    return f.AtEnd() && e->payload == data.size() - sizeof e->payload;
  }
};

class RegistryMonitorTest : public testing::ProcessTableTest {
 protected:
  void SetUp() override {
    ProcessTableTest::SetUp();
    saved_config_ = *TavsenConfigFlags();
    *TavsenConfigFlags() = *TavsenConfigFlags() & ~kConfigCapturePreviousValueData;
    TavsenUpdateProcessTableState(kTableEnumerated, 0);
    ASSERT_EQ(platform::etw::InstallManifest(TAVSEN_MANIFEST), ERROR_SUCCESS);
    ASSERT_TRUE(testing::StartDiagnosticCapture(kSession, &session_, consumer_));
    ASSERT_EQ(EnableTraceEx2(session_, &kTavsenDiagnosticProviderId, 1, 4, 0xF, 0, 5000, nullptr),
              ERROR_SUCCESS);
    service_sid_ = platform::security::SidToBinary(platform::security::ServiceSid(L"velta"));
    TavsenSetProductServiceSid(service_sid_.data());
    ASSERT_EQ(TavsenStartSensorProvider(), STATUS_SUCCESS);
    ASSERT_EQ(TavsenInitializeRegistryMonitor(), STATUS_SUCCESS);
    monitor_started_ = true;
    caller_ = Track(4, u"regedit.exe");
    ASSERT_EQ(TavsenQueryProcessUniqueId(caller_.process, &caller_unique_id_), STATUS_SUCCESS);
  }
  void TearDown() override {
    StopMonitor();
    TavsenStopSensorProvider();
    TavsenSetProductServiceSid(nullptr);
    testing::StopDiagnosticCapture(kSession, consumer_);
    *TavsenConfigFlags() = saved_config_;
    ProcessTableTest::TearDown();
  }
  void StopMonitor() {
    if (!monitor_started_) return;
    monitor_started_ = false;
    TavsenShutdownRegistryMonitor();
    EXPECT_FALSE(TavsenRegistryCallbackRegistered());
    for (ULONG tag : kMonitorTags) {
      EXPECT_EQ(k::PoolOutstandingForTesting(tag), 0) << std::hex << tag;
    }
  }

  void EnableSensor(ULONG flags) {
    ASSERT_EQ(EnableTraceEx2(session_, &kTavsenDataProviderId, 1, 4, flags, 0, 5000, nullptr),
              ERROR_SUCCESS);
  }
  void DisableSensor() {
    ASSERT_EQ(EnableTraceEx2(session_, &kTavsenDataProviderId, 0, 0, 0, 0, 5000, nullptr),
              ERROR_SUCCESS);
  }
  void SetBuild(ULONG build) {
    k::KernelVersion version;
    version.major = 5;
    version.minor = build == 2600 ? 1 : 2;
    version.build = build;
    kernel().set_version(version);
  }

  std::vector<RegistryEvent> Events() {
    EXPECT_TRUE(platform::etw::test::Drain());
    std::vector<RegistryEvent> out;
    for (const auto& e : consumer_.From(kTavsenDataProviderId)) {
      RegistryEvent parsed;
      EXPECT_TRUE(RegistryEvent::Parse(e.descriptor.Id, e.data, &parsed)) << e.descriptor.Id;
      // The installed manifest decodes the same bytes.
      EXPECT_EQ(e.tdh_status, 0u) << e.descriptor.Id;
      out.push_back(parsed);
    }
    consumer_.Clear();
    return out;
  }
  void ExpectCaller(const RegistryEvent& e) {
    EXPECT_EQ(e.callerProcessId, caller_.processId);
    EXPECT_EQ(e.callerProcessUniqueId, caller_unique_id_);
  }

  ULONG Pid() const { return caller_.processId; }

  TRACEHANDLE session_ = 0;
  testing::EventConsumer consumer_{kSession};
  kt::ProcessOutcome caller_;
  ULONG64 caller_unique_id_ = 0;
  ULONG64 saved_config_ = 0;
  bool monitor_started_ = false;
  std::vector<std::uint8_t> service_sid_;
};

class RegistryEventsTest : public RegistryMonitorTest, public ::testing::WithParamInterface<ULONG> {
};

TEST_P(RegistryEventsTest, ChangesGiveEventsWithTheirKeysValuesAndCaller) {
  const ULONG build = GetParam();
  SetBuild(build);
  EnableSensor(kRegistryKeywords);
  ASSERT_TRUE(TavsenRegistryCallbackRegistered());
  const std::u16string acme = kSoftware + u"\\Acme";
  const std::u16string beta = kSoftware + u"\\Beta";

  auto created = kt::CreateKey(Pid(), acme, k::REG_OPTION_VOLATILE);
  ASSERT_EQ(created.status, STATUS_SUCCESS);
  EXPECT_EQ(created.disposition, k::REG_CREATED_NEW_KEY);
  // Opening an existing key through a create reports nothing.
  EXPECT_EQ(kt::CreateKey(Pid(), acme).disposition, k::REG_OPENED_EXISTING_KEY);
  ASSERT_EQ(kt::SetValue(Pid(), acme, u"Mode", k::REG_DWORD, Bytes({7, 0, 0, 0})).status,
            STATUS_SUCCESS);
  ASSERT_EQ(kt::DeleteValue(Pid(), acme, u"Mode").status, STATUS_SUCCESS);
  // The rename and the next write go through one handle: the write names
  // the key by its new path.
  std::vector<NTSTATUS> statuses;
  kt::KeySession(Pid(), acme,
                 {{kt::RegistryStep::kRename, u"Beta", 0, {}},
                  {kt::RegistryStep::kSetValue, u"After", k::REG_SZ, Text(u"x")}},
                 &statuses);
  EXPECT_EQ(statuses, (std::vector<NTSTATUS>{STATUS_SUCCESS, STATUS_SUCCESS}));
  auto relative = kt::CreateKeyRelative(Pid(), kSoftware, u"Rel");
  ASSERT_EQ(relative.status, STATUS_SUCCESS);
  ASSERT_EQ(kt::DeleteKey(Pid(), beta).status, STATUS_SUCCESS);

  const auto events = Events();
  ASSERT_EQ(events.size(), 7u);
  const struct {
    USHORT id;
    std::u16string key;
  } expected[] = {
      {kEventRegistryCreateKey, acme},         {kEventRegistrySetValueKey, acme},
      {kEventRegistryDeleteValueKey, acme},    {kEventRegistryRenameKey, acme},
      {kEventRegistrySetValueKey, beta},       {kEventRegistryCreateKey, kSoftware + u"\\Rel"},
      {kEventRegistryDeleteKey, beta},
  };
  for (size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i].id, expected[i].id);
    EXPECT_EQ(events[i].keyName, expected[i].key);
    ExpectCaller(events[i]);
    EXPECT_EQ(events[i].registryFlags, 0u);
  }
  EXPECT_EQ(events[0].createOptions, k::REG_OPTION_VOLATILE);
  EXPECT_EQ(events[0].rootKeyNameLength, 0u);
  EXPECT_EQ(events[0].securityDescriptorLength, 0u);

  const RegistryEvent& set = events[1];
  EXPECT_EQ(set.valueName, u"Mode");
  EXPECT_EQ(set.captured, Bytes({7, 0, 0, 0}));
  EXPECT_TRUE(set.previous.empty());
  EXPECT_EQ(set.packed.DataType, k::REG_DWORD);
  EXPECT_EQ(set.packed.DataSize, 4u);
  EXPECT_EQ(set.packed.PreviousDataType, 0u);
  EXPECT_EQ(set.packed.PreviousDataSize, 0u);
  EXPECT_EQ(set.packed.PreviousValueQueryTime, 0u);

  EXPECT_EQ(events[2].valueName, u"Mode");
  EXPECT_EQ(events[3].newKeyName, beta);
  EXPECT_EQ(events[4].valueName, u"After");
  EXPECT_EQ(events[4].captured, Text(u"x"));
  // Build 3790 names the create relative to the open root key; build 2600
  // hands the callback the complete path.
  EXPECT_EQ(events[5].rootKeyNameLength, build == 2600 ? 0u : kSoftware.size());

  // Every key handle was closed: the cache holds nothing, no operation waits.
  const auto stats = TavsenRegistryMonitorStatistics();
  EXPECT_EQ(stats.cacheEntries, 0u);
  EXPECT_EQ(stats.pendingOperations, 0u);
}

INSTANTIATE_TEST_SUITE_P(Builds, RegistryEventsTest, ::testing::Values(3790u, 2600u),
                         [](const auto& info) { return "Build" + std::to_string(info.param); });

TEST_F(RegistryMonitorTest, OperationsThatAreNotReportedGiveNoEvent) {
  EnableSensor(kRegistryKeywords);
  const std::u16string key = kSoftware + u"\\Quiet";
  ASSERT_EQ(kt::CreateKey(Pid(), key).status, STATUS_SUCCESS);
  Events();

  // A failed operation: the hive's root cannot be deleted.
  EXPECT_EQ(kt::DeleteKey(Pid(), u"\\REGISTRY\\MACHINE").status, STATUS_ACCESS_DENIED);
  // A failed rename onto an existing key.
  ASSERT_EQ(kt::CreateKey(Pid(), kSoftware + u"\\Taken").status, STATUS_SUCCESS);
  EXPECT_EQ(kt::RenameKey(Pid(), key, u"Taken").status, STATUS_OBJECT_NAME_COLLISION);
  // Kernel-mode callers (the System process) are only counted.
  const ULONG kernelBefore = TavsenRegistryMonitorStatistics().kernelCallers;
  EXPECT_EQ(kt::SetValue(4, key, u"Sys", k::REG_DWORD, Bytes({1, 0, 0, 0})).status,
            STATUS_SUCCESS);
  EXPECT_GT(TavsenRegistryMonitorStatistics().kernelCallers, kernelBefore);
  // A process the table does not know.
  kt::ProcessStart start;
  start.parentId = 4;
  start.imagePath = u"\\Device\\HarddiskVolume1\\untracked.exe";
  auto untracked = kt::StartProcess(start);
  EXPECT_EQ(kt::SetValue(untracked.processId, key, u"U", k::REG_DWORD, Bytes({1, 0, 0, 0})).status,
            STATUS_SUCCESS);
  // A process filtered for key deletion still reports value writes.
  TavsenProcessEntry* entry = Find(Pid());
  ASSERT_NE(entry, nullptr);
  entry->FilterFlags = entry->FilterFlags | kFilterRegistryDeleteKey;
  TavsenReleaseProcessEntry(entry, 1);
  EXPECT_EQ(kt::SetValue(Pid(), key, u"Kept", k::REG_DWORD, Bytes({2, 0, 0, 0})).status,
            STATUS_SUCCESS);
  EXPECT_EQ(kt::DeleteKey(Pid(), key).status, STATUS_SUCCESS);

  const auto events = Events();
  ASSERT_EQ(events.size(), 2u);  // the create of "Taken" and the write of "Kept"
  EXPECT_EQ(events[0].id, kEventRegistryCreateKey);
  EXPECT_EQ(events[1].id, kEventRegistrySetValueKey);
  EXPECT_EQ(events[1].valueName, u"Kept");
  EXPECT_GE(TavsenRegistryMonitorStatistics().filtered, 1u);
}

// With CapturePreviousValueData the previous data is captured and writes
// that change nothing are dropped; without it every write is reported.
TEST_F(RegistryMonitorTest, UnchangedWritesAreSuppressedOnlyWhenPreviousDataIsCaptured) {
  EnableSensor(kRegistryKeywords);
  const std::u16string key = kSoftware + u"\\Values";
  ASSERT_EQ(kt::CreateKey(Pid(), key).status, STATUS_SUCCESS);
  Events();
  const std::vector<uint8_t> big(3000, 0x5A);
  const std::vector<uint8_t> medium(1500, 0x33);
  const struct {
    const char* name;
    bool capture;
    std::u16string value;
    ULONG type;
    std::vector<uint8_t> data;
    bool reported;
    ULONG flags;
    std::vector<uint8_t> previous;
  } steps[] = {
      {"off: first write", false, u"A", k::REG_BINARY, Bytes({1, 2, 3}), true, 0, {}},
      {"off: same again", false, u"A", k::REG_BINARY, Bytes({1, 2, 3}), true, 0, {}},
      {"on: same again", true, u"A", k::REG_BINARY, Bytes({1, 2, 3}), false, 0, {}},
      {"on: new bytes", true, u"A", k::REG_BINARY, Bytes({1, 2, 4}), true, 0, Bytes({1, 2, 3})},
      {"on: new type", true, u"A", k::REG_DWORD, Bytes({1, 2, 4}), true, 0, Bytes({1, 2, 4})},
      {"on: new value", true, u"B", k::REG_DWORD, Bytes({9, 0, 0, 0}), true, kRegistryValueWasAbsent,
       {}},
      {"on: new empty REG_NONE", true, u"C", k::REG_NONE, {}, false, 0, {}},
      {"on: 3000 bytes", true, u"D", k::REG_BINARY, big, true,
       kRegistryNewDataTruncated | kRegistryValueWasAbsent, {}},
      {"on: 3000 bytes again", true, u"D", k::REG_BINARY, big, true,
       kRegistryNewDataTruncated | kRegistryPreviousTruncated,
       std::vector<uint8_t>(big.begin(), big.begin() + 2048)},
      {"on: 1500 bytes", true, u"E", k::REG_BINARY, medium, true, kRegistryValueWasAbsent, {}},
      // Above ValueDataComparisonSize (1024 by default) a write always counts as a change.
      {"on: 1500 bytes again", true, u"E", k::REG_BINARY, medium, true, 0, medium},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.capture) {
      *TavsenConfigFlags() = *TavsenConfigFlags() | kConfigCapturePreviousValueData;
    } else {
      *TavsenConfigFlags() = *TavsenConfigFlags() & ~kConfigCapturePreviousValueData;
    }
    ASSERT_EQ(kt::SetValue(Pid(), key, step.value, step.type, step.data).status, STATUS_SUCCESS);
    const auto events = Events();
    ASSERT_EQ(events.size(), step.reported ? 1u : 0u);
    if (!step.reported) continue;
    const RegistryEvent& e = events[0];
    EXPECT_EQ(e.registryFlags, step.flags);
    EXPECT_EQ(e.packed.DataType, step.type);
    EXPECT_EQ(e.packed.DataSize, step.data.size());
    EXPECT_EQ(e.captured.size(), std::min<size_t>(step.data.size(), 2048));
    EXPECT_EQ(e.previous, step.previous);
    if (!step.previous.empty()) {
      EXPECT_GE(e.packed.PreviousDataSize, step.previous.size());
      EXPECT_NE(e.packed.PreviousDataType, 0u);
    } else {
      EXPECT_EQ(e.packed.PreviousDataSize, 0u);
      EXPECT_EQ(e.packed.PreviousDataType, 0u);
    }
  }
  EXPECT_EQ(TavsenRegistryMonitorStatistics().unchangedWrites, 2u);
}

TEST_F(RegistryMonitorTest, NewDataThatCannotBeCapturedIsFlagged) {
  EnableSensor(kRegistryKeywords);
  const std::u16string key = kSoftware + u"\\NoPool";
  ASSERT_EQ(kt::CreateKey(Pid(), key).status, STATUS_SUCCESS);
  Events();
  k::PoolFailTagOrdinalForTesting(kTagNewValueData, 1);
  ASSERT_EQ(kt::SetValue(Pid(), key, u"V", k::REG_BINARY, Bytes({1, 2})).status, STATUS_SUCCESS);
  const auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].registryFlags, kRegistryNewDataNotCaptured);
  EXPECT_TRUE(events[0].captured.empty());
  EXPECT_EQ(events[0].packed.DataSize, 2u);
}

// One handle, several operations: the path is queried once, then served
// from the cache until the handle closes.
TEST_F(RegistryMonitorTest, KeyNamesAreCachedUntilTheHandleCloses) {
  EnableSensor(kRegistryKeywords);
  const std::u16string key = kSoftware + u"\\Cached";
  ASSERT_EQ(kt::CreateKey(Pid(), key).status, STATUS_SUCCESS);
  const auto before = TavsenRegistryMonitorStatistics();
  kt::KeySession(Pid(), key,
                 {{kt::RegistryStep::kSetValue, u"A", k::REG_DWORD, Bytes({1, 0, 0, 0})},
                  {kt::RegistryStep::kSetValue, u"B", k::REG_DWORD, Bytes({2, 0, 0, 0})},
                  {kt::RegistryStep::kDeleteValue, u"A", 0, {}}});
  const auto after = TavsenRegistryMonitorStatistics();
  EXPECT_EQ(after.cacheMisses - before.cacheMisses, 1u);
  EXPECT_EQ(after.cacheHits - before.cacheHits, 2u);
  EXPECT_EQ(after.cacheEntries, 0u);
  for (const auto& e : Events()) EXPECT_EQ(e.keyName, key);
}

// Writers in several processes at once on the same keys: every write is
// reported once, and when their handles are closed the cache and the
// pending list are empty.
TEST_F(RegistryMonitorTest, ConcurrentWritersShareTheCacheSafely) {
  EnableSensor(kRegistryKeywords);
  constexpr int kWriters = 4;
  constexpr int kRounds = 25;
  const std::u16string keys[] = {kSoftware + u"\\Shared1", kSoftware + u"\\Shared2"};
  for (const auto& key : keys) ASSERT_EQ(kt::CreateKey(Pid(), key).status, STATUS_SUCCESS);
  std::vector<ULONG> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.push_back(Track(4, u"writer" + std::u16string(1, u'0' + i) + u".exe").processId);
  }
  Events();
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < kRounds; ++round) {
        kt::KeySession(writers[i], keys[(i + round) % 2],
                       {{kt::RegistryStep::kSetValue, u"V", k::REG_DWORD,
                         Bytes({i, round, 0, 0})},
                        {kt::RegistryStep::kSetValue, u"W", k::REG_DWORD, Bytes({round, i, 0, 0})}});
      }
    });
  }
  for (auto& t : threads) t.join();
  const auto events = Events();
  EXPECT_EQ(events.size(), static_cast<size_t>(kWriters * kRounds * 2));
  for (const auto& e : events) {
    EXPECT_TRUE(e.keyName == keys[0] || e.keyName == keys[1]);
  }
  const auto stats = TavsenRegistryMonitorStatistics();
  EXPECT_EQ(stats.cacheEntries, 0u);
  EXPECT_EQ(stats.pendingOperations, 0u);
}

// CheckAadInRegistryCallback counts callers that run with all APCs disabled.
// Sessions turn the events off and on while writers run: unregistration
// waits for the callbacks in progress, and nothing is left behind.
TEST_F(RegistryMonitorTest, TogglingTheEventsWhileWritersRunLeavesNothingBehind) {
  EnableSensor(kRegistryKeywords);
  const std::u16string key = kSoftware + u"\\Toggled";
  ASSERT_EQ(kt::CreateKey(Pid(), key).status, STATUS_SUCCESS);
  std::vector<ULONG> writers;
  for (int i = 0; i < 3; ++i) {
    writers.push_back(Track(4, u"toggler" + std::u16string(1, u'0' + i) + u".exe").processId);
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (ULONG writer : writers) {
    threads.emplace_back([&, writer] {
      for (int round = 0; !stop && round < 200; ++round) {
        kt::KeySession(writer, key,
                       {{kt::RegistryStep::kSetValue, u"V", k::REG_DWORD, Bytes({round, 0, 0, 0})},
                        {kt::RegistryStep::kDeleteValue, u"V", 0, {}}});
      }
    });
  }
  for (int i = 0; i < 10; ++i) {
    DisableSensor();
    EnableSensor(kRegistryKeywords);
  }
  stop = true;
  for (auto& t : threads) t.join();
  DisableSensor();
  EXPECT_FALSE(TavsenRegistryCallbackRegistered());
  const auto stats = TavsenRegistryMonitorStatistics();
  EXPECT_EQ(stats.cacheEntries, 0u);
  EXPECT_EQ(stats.pendingOperations, 0u);
  EXPECT_EQ(stats.registrations, 11u);
  Events();
}

TEST_F(RegistryMonitorTest, TheApcCheckCountsCallersWithApcsDisabled) {
  k::PETHREAD thread = nullptr;
  ASSERT_EQ(k::PsLookupThreadByThreadId(
                reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(caller_.threadId)), &thread),
            STATUS_SUCCESS);
  const ULONG savedFlags = TavsenParameterFlags();
  const auto query = reinterpret_cast<PVOID>(ULONG_PTR{k::RegNtPreQueryValueKey});
  k::REG_QUERY_VALUE_KEY_INFORMATION info{};
  for (bool check : {false, true}) {
    TavsenSetParameterFlags(check ? (savedFlags | 0x200) : (savedFlags & ~0x200u));
    k::KsimScopedContext context(thread, k::UserMode);
    EXPECT_EQ(TavsenRegistryCallback(nullptr, query, &info), STATUS_SUCCESS);
    k::KIRQL old = 0;
    k::KeRaiseIrql(k::APC_LEVEL, &old);
    EXPECT_EQ(TavsenRegistryCallback(nullptr, query, &info), STATUS_SUCCESS);
    k::KeLowerIrql(old);
    EXPECT_EQ(TavsenRegistryMonitorStatistics().apcsDisabledCallers, check ? 1u : 0u);
  }
  TavsenSetParameterFlags(savedFlags);
  k::ObDereferenceObject(thread);
}

TEST_F(RegistryMonitorTest, TheCallbackIsRegisteredOnlyWhileRegistryEventsAreEnabled) {
  EXPECT_FALSE(TavsenRegistryCallbackRegistered());
  // Event 1000 alone does not need the callback.
  EnableSensor(0x1);
  EXPECT_FALSE(TavsenRegistryCallbackRegistered());
  // Any one of 1010-1014 does.
  EnableSensor(0x1000);
  EXPECT_TRUE(TavsenRegistryCallbackRegistered());
  EXPECT_EQ(TavsenRegisterRegistryCallback(false), k::STATUS_ALREADY_REGISTERED);
  const std::u16string key = kSoftware + u"\\Toggle";
  ASSERT_EQ(kt::CreateKey(Pid(), key).status, STATUS_SUCCESS);
  ASSERT_EQ(Events().size(), 1u);

  DisableSensor();
  EXPECT_FALSE(TavsenRegistryCallbackRegistered());
  EnableSensor(kRegistryKeywords);
  DisableSensor();
  ASSERT_EQ(kt::SetValue(Pid(), key, u"V", k::REG_DWORD, Bytes({1, 0, 0, 0})).status,
            STATUS_SUCCESS);
  EXPECT_TRUE(Events().empty());
  const auto stats = TavsenRegistryMonitorStatistics();
  EXPECT_EQ(stats.registrations, 2u);
  EXPECT_EQ(stats.unregistrations, 2u);

  // A registration the kernel refuses is reported and leaves the callback off.
  kt::FailRoutine("CmRegisterCallback", STATUS_INSUFFICIENT_RESOURCES);
  EnableSensor(kRegistryKeywords);
  EXPECT_FALSE(TavsenRegistryCallbackRegistered());
  kt::FailRoutine("CmRegisterCallback", STATUS_SUCCESS);
  EXPECT_TRUE(platform::etw::test::Drain());
  const auto failures = consumer_.From(diagnostic_class::kRegistryCallback);
  ASSERT_EQ(failures.size(), 1u);
  ULONG status = 0;
  ASSERT_GE(failures[0].data.size(), 4u);
  std::memcpy(&status, failures[0].data.data(), 4);
  EXPECT_EQ(status, static_cast<ULONG>(STATUS_INSUFFICIENT_RESOURCES));

  StopMonitor();
  EXPECT_EQ(TavsenRegisterRegistryCallback(false), STATUS_FLT_NOT_INITIALIZED);
}

}  // namespace
}  // namespace tavsen
