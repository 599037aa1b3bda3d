// The agent at work: its timers and periodic jobs, the task signal hub, the
// companion-product checks and interactive logons.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logging/logger.h"
#include "logging/testing/capture_sink.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/time.h"
#include "platform/fs/file.h"
#include "platform/fs/find.h"
#include "platform/registry/registry.h"
#include "tool/system/error.h"
#include "velta/agent.h"
#include "velta/companion.h"
#include "velta/detail/settings_log.h"
#include "velta/detail/storage_api.h"
#include "velta/messages/logon_messages.h"
#include "velta/service.h"
#include "velta/tests/agent_clock_test.h"

namespace VELTA::BL {
namespace {

namespace reg = platform::registry;
using namespace std::chrono_literals;

using logging::testing::CaptureSink;

using AgentWorkTest = testing::AgentClockTest;

// ---------------------------------------------------------------------------
// Timers

TEST_F(AgentWorkTest, TimersRunTheJobsFromTheCompletionUntilTheStop) {
  SystemMonitorAgent agent{FeatureFactoryTable{}};
  agent.StartCriticalPart();
  agent.StartRegularPart();
  agent.CompleteInitialization();
  EXPECT_EQ(sink_->Count("System monitor agent started common check periodic operations"), 1u);

  const std::string quarantine = "Q&B CheckLimits: ";
  const std::string mdr = "MDR tasks synchronization: failed, reason = ";
  clock_->Advance(29999ms);
  EXPECT_EQ(sink_->Count(quarantine), 0u);
  clock_->Advance(1ms);
  ASSERT_TRUE(sink_->WaitFor(quarantine));
  EXPECT_EQ(sink_->Count("Quarantine Storage not initialized"), 1u);
  // A failed check leaves the time stamp, so the next run checks again.
  clock_->Advance(30000ms);
  ASSERT_TRUE(sink_->WaitFor(mdr));
  EXPECT_NE(sink_->Count("MDR service not initialized"), 0u);
  // The job re-arms after it returns, so the next run is due a period after
  // that: move the clock on until it came.
  bool again = false;
  for (int i = 0; i < 8 && !again; ++i) {
    clock_->Advance(30000ms);
    again = sink_->WaitFor(quarantine, 2, 2s);
  }
  ASSERT_TRUE(again);

  agent.Shutdown();
  EXPECT_EQ(sink_->Count("canceled common check periodic operation"), 1u);
  EXPECT_EQ(sink_->Count("MDR tasks synchronization timer cancelled."), 1u);
  EXPECT_EQ(sink_->Count("kill chain cleanup timer cancelled."), 1u);
  const std::size_t after = sink_->Count(quarantine);
  clock_->Advance(std::chrono::milliseconds(SystemMonitorAgent::kStorageCleanupPeriodMs));
  EXPECT_EQ(sink_->Count(quarantine), after);
}

TEST_F(AgentWorkTest, StorageCleanupDeletesArchivesOlderThanThirtyDays) {
  SystemMonitorAgent agent{FeatureFactoryTable{}};
  const std::wstring folder = GetDetectsFolder();
  EXPECT_EQ(folder, GetProductDataFolder() + L"Data\\killchain\\detects\\");
  ASSERT_EQ(platform::fs::CreateDirectories(folder), ERROR_SUCCESS);
  ASSERT_EQ(platform::fs::WriteFileBytes(folder + L"chain.kc", "x", 1), ERROR_SUCCESS);
  platform::fs::WIN32_FIND_DATAW data;
  auto find = platform::fs::FindFirstFile(folder + L"chain.kc", &data);
  ASSERT_TRUE(find);
  const std::uint64_t written = platform::ToUint64(data.ftLastWriteTime);
  constexpr std::uint64_t kThirtyDays = 30ull * 86400 * 10'000'000;

  clock_->Set(written + kThirtyDays);
  agent.StorageCleanup();
  EXPECT_TRUE(platform::fs::PathExists(folder + L"chain.kc"));
  clock_->Set(written + kThirtyDays + 1);
  agent.StorageCleanup();
  EXPECT_FALSE(platform::fs::PathExists(folder + L"chain.kc"));
  EXPECT_EQ(sink_->Count("Storage Cleanup: kill chain deleted, file = chain.kc"), 1u);
}

TEST_F(AgentWorkTest, QornFolderIsInTheProductDataFolder) {
  EXPECT_EQ(GetQornFolder(), GetProductDataFolder() + L"Qorn\\");
}

TEST_F(AgentWorkTest, JobsSkipWhileShuttingDown) {
  SystemMonitorAgent agent{FeatureFactoryTable{}};  // shutting down until the start
  agent.CommonCheckCallback();
  agent.SynchronizeMdrTasks();
  EXPECT_EQ(sink_->Count("CommonCheckCallback skipped phase#1: shutdown in progress"), 1u);
  EXPECT_EQ(sink_->Count("MDR tasks synchronization: skipped, reason = shutdown in progress"), 1u);
  EXPECT_EQ(sink_->Count("Q&B CheckLimits"), 0u);
}

// ---------------------------------------------------------------------------
// Task signal hub

TEST_F(AgentWorkTest, TaskSignalsTravelOnTheirOwnHub) {
  SystemMonitorAgent agent{FeatureFactoryTable{}};
  std::mutex mutex;
  std::condition_variable delivered;
  std::vector<std::string> states;
  std::thread::id delivery_thread;
  auto on_task = agent.GetTaskSignalCommutator().Subscribe([&](const TaskStateChangedSignal& s) {
    std::lock_guard lock(mutex);
    states.push_back(s.ToString());
    delivery_thread = std::this_thread::get_id();
    delivered.notify_all();
  });
  int on_application = 0;
  auto wrong_hub = agent.GetSignalCommutator().Subscribe(
      [&](const TaskStateChangedSignal&) { ++on_application; });

  for (std::int32_t state : {2, 3, 9}) {
    agent.GetTaskWorkQueue().Post(signals::MakeFireTask(
        agent.GetTaskSignalCommutator(), TaskStateChangedSignal{0x1006, state, L"r-1", L"p-1", 0}));
  }
  std::unique_lock lock(mutex);
  ASSERT_TRUE(delivered.wait_for(lock, 20s, [&] { return states.size() == 3; }));
  EXPECT_EQ(states, (std::vector<std::string>{
                        "TaskStateChangedSignal[state=Starting, type=ScanIoC, ptid=p-1, rtid=r-1]",
                        "TaskStateChangedSignal[state=Started, type=ScanIoC, ptid=p-1, rtid=r-1]",
                        "TaskStateChangedSignal[state=Completed, type=ScanIoC, ptid=p-1, "
                        "rtid=r-1]"}));
  EXPECT_NE(delivery_thread, std::this_thread::get_id());
  EXPECT_EQ(on_application, 0);
}

TEST(TaskSignals, NamesAndProgressText) {
  EXPECT_STREQ(TaskStateName(0), "Unknown");
  EXPECT_STREQ(TaskStateName(1), "PreparedToStart");
  EXPECT_STREQ(TaskStateName(9), "Completed");
  EXPECT_STREQ(TaskStateName(10), "Invalid Task State");
  EXPECT_STREQ(TaskStateName(-1), "Invalid Task State");
  EXPECT_EQ((TaskCompletePercentSignal{0x1007, 42, L"r", L"p"}.ToString()),
            "TaskCompletePercentSignal[percent=42%, type=ScanYara, ptid=p, rtid=r]");
}

// ---------------------------------------------------------------------------
// Companion product

struct CompanionCase {
  const char* name;
  const wchar_t* data_key;  // created when not null
  bool mdr_value_set;
  DWORD mdr_value;
  const wchar_t* version;  // Ins_ProductVersion when not null
  bool data_present;
  bool mdr_present;
  bool newer;
};

class CompanionTest : public platform::testing::HostRootTest,
                      public ::testing::WithParamInterface<CompanionCase> {};

TEST_P(CompanionTest, ReadsTheCompanionKeys) {
  const CompanionCase& c = GetParam();
  const std::wstring root = L"SOFTWARE\\LumetricaLab\\protected\\";
  HKEY key = nullptr;
  if (c.data_key != nullptr) {
    ASSERT_EQ(reg::RegCreateKeyEx(HKEY_LOCAL_MACHINE, root + c.data_key, 0, reg::KEY_ALL_ACCESS,
                                  &key, nullptr),
              ERROR_SUCCESS);
    if (c.mdr_value_set) reg::SetDwordValue(key, L"MdrFunctionality", c.mdr_value);
    reg::RegCloseKey(key);
  }
  if (c.version != nullptr) {
    ASSERT_EQ(reg::RegCreateKeyEx(HKEY_LOCAL_MACHINE, root + L"Wbx\\environment", 0,
                                  reg::KEY_ALL_ACCESS, &key, nullptr),
              ERROR_SUCCESS);
    reg::SetStringValue(key, L"Ins_ProductVersion", c.version);
    reg::RegCloseKey(key);
  }
  EXPECT_EQ(IsCompanionProductDataPresent(), c.data_present);
  EXPECT_EQ(IsCompanionMdrFunctionalityPresent(), c.mdr_present);
  EXPECT_EQ(IsCompanionProductVersionNewer(), c.newer);
}

INSTANTIATE_TEST_SUITE_P(
    Seeds, CompanionTest,
    ::testing::Values(
        CompanionCase{"Nothing", nullptr, false, 0, nullptr, false, false, false},
        CompanionCase{"WbxWithMdr", L"Wbx\\Data", true, 1, nullptr, true, true, false},
        CompanionCase{"WbxMdrOff", L"Wbx\\Data", true, 0, nullptr, true, false, false},
        CompanionCase{"WbxWithoutValue", L"Wbx\\Data", false, 0, nullptr, true, false, false},
        CompanionCase{"SecondProduct", L"TRMUX5_1\\Data", true, 1, nullptr, true, false, false},
        CompanionCase{"ThirdProduct", L"TRMUX5_2\\Data", false, 0, nullptr, true, false, false},
        CompanionCase{"Version10_6", nullptr, false, 0, L"10.6", false, false, false},
        CompanionCase{"Version11_5", nullptr, false, 0, L"11.5.0.1", false, false, false},
        CompanionCase{"Version11_6", nullptr, false, 0, L"11.6.0.0", false, false, true},
        CompanionCase{"Version12_0", nullptr, false, 0, L"12.0", false, false, true},
        CompanionCase{"VersionWithoutMinor", nullptr, false, 0, L"12", false, false, false},
        CompanionCase{"VersionNotANumber", nullptr, false, 0, L"next", false, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Logons

class FakeLogonSessions : public LogonSessionSource {
 public:
  TokenStatistics QueryUserTokenStatistics(std::uint32_t session_id) override {
    if (session_id != session.session_id)
      error::throw_win32_error(ERROR_NO_TOKEN, __FILE__, __LINE__, "Unable to qurty user token");
    TokenStatistics statistics;
    statistics.authentication_id = session.logon_id;
    return statistics;
  }
  LogonSessionData GetLogonSessionData(const LUID& logon_id) override {
    if (!(logon_id == session.logon_id))
      error::throw_win32_error(1312, __FILE__, __LINE__, "LsaGetLogonSessionData failed");
    return session;
  }
  LogonSessionData session;
};

using AccountLogons = std::vector<std::shared_ptr<Messages::AccountLogon>>;

class RecordingProxy : public Feature, public telemetry::broker::EventProcessor {
 public:
  explicit RecordingProxy(AccountLogons& events) : events(events) {}
  bool Process(const std::shared_ptr<telemetry::broker::Event>& event) override {
    events.push_back(std::dynamic_pointer_cast<Messages::AccountLogon>(event));
    return true;
  }
  bool IsActive() const override { return true; }
  bool IsSubscribed(std::uint32_t) const override { return true; }
  std::vector<std::uint32_t> GetConsumers() const override { return {}; }
  AccountLogons& events;
};

class LogonTest : public AgentWorkTest {
 protected:
  void SetUp() override {
    AgentWorkTest::SetUp();
    FeatureFactoryTable table;
    table[static_cast<std::size_t>(FeatureSlot::kMessageBrokerProxy)] = [this](auto&) {
      return std::make_unique<RecordingProxy>(events_);
    };
    agent_ = std::make_unique<SystemMonitorAgent>(std::move(table));
    auto fake = std::make_unique<FakeLogonSessions>();
    sessions_ = fake.get();
    sessions_->session = {
        LUID{0x1234, 0},           2, 1, L"alice", L"HOST", L"S-1-5-21-1-2-3-1001",
        133'000'000'000'000'000ull};
    agent_->SetLogonSessionSource(std::move(fake));
    agent_->SetBuiltinAdministrators({L"S-1-5-18", L"S-1-5-21-1-2-3-1001"});
  }
  void TearDown() override {
    agent_.reset();
    AgentWorkTest::TearDown();
  }

  std::unique_ptr<SystemMonitorAgent> agent_;
  FakeLogonSessions* sessions_ = nullptr;
  AccountLogons events_;
};

TEST_F(LogonTest, InteractiveLogonBecomesAnAccountLogonEvent) {
  agent_->StartCriticalPart();
  agent_->ProcessSessionLogon(1);
  ASSERT_EQ(events_.size(), 1u);
  const auto& event = *events_[0];
  EXPECT_EQ(event.TimeStamp(), 133'000'000'000'000'000ull - 116'444'736'000'000'000ull);
  EXPECT_EQ(event.process(), nullptr);
  EXPECT_EQ(event.data().TargetLogonId, 0x1234u);
  EXPECT_EQ(event.data().LogonType, 2u);
  EXPECT_EQ(event.data().SessionId, 1u);
  EXPECT_EQ(event.data().TargetUserName, L"alice");
  EXPECT_EQ(event.data().TargetDomainName, L"HOST");
  EXPECT_EQ(event.data().TargetUserSid, L"S-1-5-21-1-2-3-1001");
  EXPECT_TRUE(event.data().Administrator);
  EXPECT_EQ(sink_->Count("Process logon session session: luid=3412000000000000, logonType=2, "
                         "sessionId=1, user=HOST\\alice, sid=S-1-5-21-1-2-3-1001, admin=true"),
            1u);
}

// A session without a SID is looked up by name; an unknown computer account
// ("NAME$") once more without its dollar.
TEST_F(LogonTest, SessionWithoutSidIsLookedUpByName) {
  agent_->StartCriticalPart();
  for (const wchar_t* user : {L"SYSTEM", L"SYSTEM$"}) {
    sessions_->session.sid.clear();
    sessions_->session.domain = L"NT AUTHORITY";
    sessions_->session.user_name = user;
    events_.clear();
    agent_->ProcessSessionLogon(1);
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0]->data().TargetUserSid, L"S-1-5-18");
    EXPECT_TRUE(events_[0]->data().Administrator);
  }
  EXPECT_EQ(sink_->Count("try loockup name'NT AUTHORITY\\SYSTEM'"), 1u);
}

// An account that neither look-up maps is published without a SID rather
// than dropping the logon.
TEST_F(LogonTest, AnUnmappedComputerAccountIsPublishedWithoutSid) {
  agent_->StartCriticalPart();
  sessions_->session.sid.clear();
  sessions_->session.domain = L"WS01";
  sessions_->session.user_name = L"GHOST$";
  events_.clear();
  agent_->ProcessSessionLogon(1);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_TRUE(events_[0]->data().TargetUserSid.empty());
  EXPECT_EQ(events_[0]->data().TargetUserName, L"GHOST$");
  EXPECT_FALSE(events_[0]->data().Administrator);
  EXPECT_EQ(sink_->Count("try loockup name'WS01\\GHOST'"), 1u);
}

TEST_F(LogonTest, NothingIsPublishedWhileShuttingDown) {
  agent_->ProcessSessionLogon(1);  // before the start the agent counts as shutting down
  agent_->StartCriticalPart();
  agent_->Shutdown();
  agent_->ProcessSessionLogon(1);
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(sink_->Count("Process logon session"), 0u);
}

TEST_F(LogonTest, SessionWithoutUserTokenRaises) {
  agent_->StartCriticalPart();
  EXPECT_THROW(agent_->ProcessSessionLogon(7), error::win32exception);
  EXPECT_TRUE(events_.empty());
}

// ---------------------------------------------------------------------------
// The service shell's stop

// A stop asked from inside the service while the first one is pending (the
// control interface's shutdown) queues nothing: the agent shuts down once.
TEST_F(AgentWorkTest, OnlyTheFirstStopQueuesTheStopWork) {
  SystemMonitorAgent::SetInstanceFactories(FeatureFactoryTable{});
  std::thread start(Service::ServiceStart);
  ASSERT_TRUE(sink_->WaitFor("Service::ServiceStart: begin wait while server is listening."));
  Service::Shutdown();
  Service::Shutdown();
  start.join();
  EXPECT_EQ(sink_->Count("Service::ServiceCtrl: stop already in progress"), 1u);
  EXPECT_EQ(sink_->Count("System monitor agent began shutting down"), 1u);
  EXPECT_EQ(sink_->Count("Service::DoServiceStop: begin Agent shutdown"), 1u);
  EXPECT_EQ(Service::StartError(), 0u);
}

}  // namespace
}  // namespace VELTA::BL
