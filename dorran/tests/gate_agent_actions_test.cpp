// The gate agent against the main service's own control interface, settings
// manager and task manager: the central server's actions, raised on the
// server proxy a product start installed, are carried out on the main service
// one at a time on the proxy's action queue; and the synchronisation timer
// on a manual clock.
#include <gtest/gtest.h>

#include <openssl/crypto.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dorran/agent_folders.h"
#include "dorran/dorran_log.h"
#include "dorran/orsaserveragent.h"
#include "dorran/orsaserverproxy.h"
#include "dorran/task_actions.h"
#include "dorran/tests/scripted_main_service.h"
#include "dorran/tests/task_events.h"
#include "ipcclient/testing/scripted_control_server.h"
#include "logging/testing/capture_sink.h"
#include "platform/base/testing/wait.h"
#include "platform/base/time.h"
#include "platform/fs/file.h"
#include "platform/fs/path.h"
#include "platform/threading/thread_pool.h"
#include "settings/settings_ser/prevention_settings.h"
#include "settings/store/holders.h"
#include "settings/tasks/task_settings_holder.h"
#include "tool/system/timer.h"
#include "velta/control/tests/control_fixture.h"

namespace VELTA::BL::control_testing {
namespace {

using namespace Agents::TaskActions;
using Agents::SettingActions::UpdateSettings;
using platform::testing::WaitUntil;

constexpr std::int32_t kStarted = 3;

// A task the test manager runs until it is stopped (its class is the
// fixture's StoppableTask), or one it has no class for, so that its start fails.
using Stoppable = Settings::TaskSettingsHolder<Settings::ExecuteCommandSettings>;
using Unrunnable = Settings::TaskSettingsHolder<Settings::GetFileSettings>;

std::shared_ptr<Stoppable> CommandSettings(const std::wstring& command, std::int64_t revision) {
  auto holder = std::make_shared<Stoppable>();
  holder->GetSettings().Executable = command;
  holder->GetSettings().BaseSettings.Timestamp = revision;
  return holder;
}

CreateTask Creation(const std::wstring& ptid,
                    std::shared_ptr<Settings::TaskSettingsHolderBase> settings, bool start_now) {
  CreateTask action;
  action.ptid = ptid;
  action.name = L"command@at=1700000000";
  action.schedule = std::make_shared<Settings::TaskSchedule>();
  action.settings = std::move(settings);
  action.startNow = start_now;
  return action;
}

class GateAgentActionsTest : public ControlInterfaceTest {
 protected:
  void SetUp() override {
    dorran::LogEnabled(500);
    // The server proxy's default client certificate uses OpenSSL.
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    ControlInterfaceTest::SetUp();
    ASSERT_EQ(platform::fs::CreateDirectories(Agents::GetTasksFolder()), ERROR_SUCCESS);
    // The test's client stops the central server's runs at the end, which
    // only a client of the product may do.
    ASSERT_EQ(client_.RegisterTrustedClient(), 0);
    gate_ = std::make_unique<OrsaGateAgent>();
    log_ = std::make_unique<logging::testing::ScopedCapture>("dorran");
    gate_->OnProductStarted();
    ASSERT_EQ((*log_)->Count("400 VELTA started."), 1u) << Lines();
    server_ = gate_->GetServerProxy();
  }
  void TearDown() override {
    server_.reset();
    gate_.reset();
    log_.reset();
    StopEveryRun();
    ControlInterfaceTest::TearDown();
  }
  // The runs a case started end with it: a run the manager still starts
  // while it shuts down would keep its thread past the process's end.
  void StopEveryRun() {
    if (endpoint_gone_) return;
    // A run still starting is asked again until it has gone.
    EXPECT_TRUE(WaitUntil([&] {
      bool live = false;
      for (const Settings::TaskInfo& info : Listing()) {
        const std::int32_t state = info.RuntimeInfo.CurrentState;
        if (info.RuntimeInfo.RuntimeTaskId.empty() || state < 1 || state > kStarted) continue;
        live = true;
        if (state == kStarted) client_.StopTask(info.RuntimeInfo.RuntimeTaskId);
      }
      return !live;
    }));
  }
  // The main service's endpoint goes away.
  void StopEndpoint() {
    rpc::RpcMgmtStopServerListening(nullptr);
    rpc::testing::ResetRuntime();
    endpoint_gone_ = true;
  }

  // Waits until the actions raised so far have been handled: the queue runs
  // its jobs in posting order.
  void Drain(Agents::OrsaServerProxy& server) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    ASSERT_TRUE(server.PostAction([done] { *done = true; }));
    ASSERT_TRUE(WaitUntil([&] { return done->load(); })) << Lines();
  }
  void Raise(auto action) {
    ASSERT_TRUE(server_->Raise(std::move(action)));
    Drain(*server_);
  }

  std::string Lines() const { return ::testing::PrintToString((*log_)->lines()); }
  std::size_t Count(const std::string& part) const { return (*log_)->Count(part); }

  // The entries of GetAllTasksInfo for the task: one per run, or its stored
  // form when it has none.
  std::vector<Settings::TaskInfo> Listing() {
    Bytes bytes;
    EXPECT_EQ(client_.GetAllTasksInfo(0, 0, bytes), 0);
    Settings::TaskInfoList list;
    Settings::Deserialize(list, *cctool::Serialization::StlDTree::CreateContainer(bytes));
    std::vector<Settings::TaskInfo> all;
    for (const auto& item : list.Items) all.push_back(*item);
    return all;
  }
  std::vector<Settings::TaskInfo> Listed(const std::wstring& ptid) {
    std::vector<Settings::TaskInfo> found;
    for (const Settings::TaskInfo& info : Listing())
      if (info.PersistentInfo.PersistentTaskId == ptid) found.push_back(info);
    return found;
  }
  std::vector<std::wstring> Runs(const std::wstring& ptid) {
    std::vector<std::wstring> runs;
    for (const Settings::TaskInfo& info : Listed(ptid))
      if (!info.RuntimeInfo.RuntimeTaskId.empty() && info.RuntimeInfo.CurrentState == kStarted)
        runs.push_back(info.RuntimeInfo.RuntimeTaskId);
    return runs;
  }

  static std::string Utf8(const std::wstring& text) { return platform::WideToUtf8(text); }

  SystemMonitorAgentController client_;
  std::unique_ptr<OrsaGateAgent> gate_;
  std::unique_ptr<logging::testing::ScopedCapture> log_;
  std::shared_ptr<Agents::OrsaServerProxy> server_;
  bool endpoint_gone_ = false;
};

TEST_F(GateAgentActionsTest, ACreatedTaskIsStartedOnlyWhenTheServerSaysStartNow) {
  const std::wstring now = L"0c1d2e3f-0000-4000-8000-000000000001";
  const std::wstring later = L"0c1d2e3f-0000-4000-8000-000000000002";
  ASSERT_NO_FATAL_FAILURE(Raise(Creation(now, CommandSettings(L"a", 5), true)));
  ASSERT_NO_FATAL_FAILURE(Raise(Creation(later, CommandSettings(L"b", 6), false)));

  ASSERT_TRUE(WaitUntil([&] { return Runs(now).size() == 1; })) << Lines();
  const std::wstring rtid = Runs(now).at(0);
  EXPECT_EQ(Count("400 ExecuteCommand: task has created successfully, ptid = " + Utf8(now)), 1u)
      << Lines();
  EXPECT_EQ(Count("400 Start now: ptid = " + Utf8(now)), 1u);
  EXPECT_EQ(Count("400 Started: ptid = " + Utf8(now) + ", rtid = " + Utf8(rtid)), 1u) << Lines();

  EXPECT_EQ(Count("400 ExecuteCommand: task has created successfully, ptid = " + Utf8(later)), 1u);
  EXPECT_EQ(Count("Start now: ptid = " + Utf8(later)), 0u);
  const auto stored = Listed(later);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_TRUE(stored[0].RuntimeInfo.RuntimeTaskId.empty());
  EXPECT_EQ(stored[0].PersistentInfo.Name, L"command@at=1700000000");
  Bytes bytes;
  ASSERT_EQ(client_.GetPersistentTaskSettings(later, bytes), 0);
  Stoppable read;
  read.Deserialize(*cctool::Serialization::StlDTree::CreateContainer(bytes));
  EXPECT_EQ(read.GetSettings().Executable, L"b");
  EXPECT_EQ(Count("Failed"), 0u) << Lines();
}

TEST_F(GateAgentActionsTest, AStartNowThatFailsLeavesTheCreatedTaskInTheMainService) {
  const std::wstring ptid = L"0c1d2e3f-0000-4000-8000-000000000003";
  ASSERT_NO_FATAL_FAILURE(Raise(Creation(ptid, std::make_shared<Unrunnable>(), true)));
  EXPECT_EQ(Count("400 GetFile: task has created successfully, ptid = " + Utf8(ptid)), 1u)
      << Lines();
  EXPECT_EQ(Count("400 Start now: ptid = " + Utf8(ptid)), 1u);
  EXPECT_EQ(Count("200 Failed to run new task: "), 1u) << Lines();
  EXPECT_EQ(Count("Started: "), 0u);
  const auto stored = Listed(ptid);
  ASSERT_EQ(stored.size(), 1u) << "the task stays";
  EXPECT_TRUE(stored[0].RuntimeInfo.RuntimeTaskId.empty());
}

// The main service keeps one run per task at a time: the stop ends it and
// passes over the other task's run. (Two runs of one task: below.)
TEST_F(GateAgentActionsTest, AStopEndsTheTasksRunAndPassesOverTheOtherTasks) {
  const std::wstring stopped = L"0c1d2e3f-0000-4000-8000-000000000004";
  const std::wstring other = L"0c1d2e3f-0000-4000-8000-000000000005";
  ASSERT_NO_FATAL_FAILURE(Raise(Creation(stopped, CommandSettings(L"a", 1), true)));
  ASSERT_NO_FATAL_FAILURE(Raise(Creation(other, CommandSettings(L"b", 1), true)));
  ASSERT_TRUE(WaitUntil([&] { return Runs(stopped).size() == 1 && Runs(other).size() == 1; }))
      << Lines();
  const std::wstring run = Runs(stopped).at(0);
  const std::wstring kept = Runs(other).at(0);

  ASSERT_NO_FATAL_FAILURE(Raise(StopTask{stopped}));
  EXPECT_EQ(Count("400 Stopping task: ptid = " + Utf8(stopped) + ", rtid = " + Utf8(run)), 1u)
      << Lines();
  EXPECT_EQ(Count("500 Skipped: ptid = " + Utf8(other) + ", rtid = " + Utf8(kept)), 1u) << Lines();
  EXPECT_TRUE(WaitUntil([&] { return Runs(stopped).empty(); })) << Lines();
  EXPECT_EQ(Runs(other), std::vector<std::wstring>{kept});
  EXPECT_EQ(Count("Failed"), 0u) << Lines();
}

TEST_F(GateAgentActionsTest, ADeleteDropsTheTasksRetryEntriesBeforeItRemovesTheTask) {
  const std::wstring ptid = L"0c1d2e3f-0000-4000-8000-000000000006";
  ASSERT_NO_FATAL_FAILURE(Raise(Creation(ptid, CommandSettings(L"a", 1), false)));
  OrsaGateAgent retry([](const Events::TaskStateChanged&) { return true; });
  const char* rtids[] = {"aaaaaaaa-0000-4000-8000-000000000001",
                         "aaaaaaaa-0000-4000-8000-000000000002",
                         "aaaaaaaa-0000-4000-8000-000000000003"};
  for (int i = 0; i < 3; ++i) {
    Events::TaskStateChanged event = VELTA::testing::TaskChange(0x1004, 8);
    event.ptid = i < 2 ? ptid : L"0c1d2e3f-0000-4000-8000-00000000ffff";
    event.rtid = std::wstring(rtids[i], rtids[i] + 36);
    retry.WriteRetryEntry(event, L"server-A");
  }
  ASSERT_EQ(retry.ReadRetryList().size(), 3u);

  // Each entry the removal reads, it reads while the task is still there.
  std::atomic<int> read_while_listed{0};
  (*log_)->SetOnWrite([&](const std::string& line) {
    if (line.find("Reading event from the retry list") != std::string::npos &&
        !Listed(ptid).empty())
      ++read_while_listed;
  });
  ASSERT_NO_FATAL_FAILURE(Raise(DeleteTask{ptid}));
  (*log_)->SetOnWrite(nullptr);
  EXPECT_EQ(read_while_listed, 3) << Lines();
  EXPECT_TRUE(Listed(ptid).empty());
  const auto left = retry.ReadRetryList();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].event.ptid, L"0c1d2e3f-0000-4000-8000-00000000ffff");
  EXPECT_EQ(Count("Failed"), 0u) << Lines();
}

TEST_F(GateAgentActionsTest, AnUnreadableRetryListIsLoggedAndTheTaskIsDeletedAll) {
  const std::wstring ptid = L"0c1d2e3f-0000-4000-8000-000000000007";
  ASSERT_NO_FATAL_FAILURE(Raise(Creation(ptid, CommandSettings(L"a", 1), false)));
  // An entry name that is a folder cannot be read as an entry.
  std::filesystem::create_directories(platform::fs::ToHostPath(
      Agents::GetTasksFolder() + L"bbbbbbbb-0000-4000-8000-000000000001.task.report"));
  ASSERT_NO_FATAL_FAILURE(Raise(DeleteTask{ptid}));
  EXPECT_EQ(Count("300 'Task State Changed' event cannot be removed from the retry list (task will "
                  "be deleted), ptid = " +
                  Utf8(ptid) + ", reason = "),
            1u)
      << Lines();
  EXPECT_TRUE(Listed(ptid).empty());
}

TEST_F(GateAgentActionsTest, AnUpdateRewritesTheTasksSettingsAndLogsNothing) {
  const std::wstring ptid = L"0c1d2e3f-0000-4000-8000-000000000008";
  ASSERT_NO_FATAL_FAILURE(Raise(Creation(ptid, CommandSettings(L"before", 1), false)));
  UpdateTask update;
  update.ptid = ptid;
  update.settings = CommandSettings(L"after", 7);
  auto schedule = std::make_shared<Settings::TaskSchedule>();
  schedule->DurationLimit = 42;
  update.schedule = schedule;
  const std::size_t lines = (*log_)->lines().size();
  ASSERT_NO_FATAL_FAILURE(Raise(update));
  EXPECT_EQ((*log_)->lines().size(), lines) << Lines();

  Bytes bytes;
  ASSERT_EQ(client_.GetPersistentTaskSettings(ptid, bytes), 0);
  Stoppable read;
  read.Deserialize(*cctool::Serialization::StlDTree::CreateContainer(bytes));
  EXPECT_EQ(read.GetSettings().Executable, L"after");
  EXPECT_EQ(read.GetRevision(), 7);
  ASSERT_EQ(client_.GetPersistentTaskSchedule(ptid, bytes), 0);
  Settings::TaskSchedule stored;
  Settings::Deserialize(stored, *cctool::Serialization::StlDTree::CreateContainer(bytes));
  EXPECT_EQ(stored.DurationLimit, 42u);
}

TEST_F(GateAgentActionsTest, ASettingsActionReplacesTheSectionInTheMainService) {
  Settings::PreventionSettings prevention;
  prevention.Enable = Settings::LockableValue<bool>(true);
  prevention.Base.Revision = Settings::LockableValue<std::uint64_t>(11);
  ASSERT_NO_FATAL_FAILURE(Raise(UpdateSettings{
      22, std::make_shared<Settings::SettingsHolder<Settings::PreventionSettings>>(prevention)}));
  Settings::PreventionSettings stored;
  ASSERT_TRUE(agent_.manager->GetSettings(stored));
  EXPECT_TRUE(stored.Enable.Get());
  EXPECT_EQ(stored.Base.Revision.Get(), 11u);
  EXPECT_EQ(Count("Failed"), 0u) << Lines();
}

// Every handler logs what the main service refused and lets the next action run.
TEST_F(GateAgentActionsTest, EachRefusedActionIsLoggedWithItsOwnTextAndTheNextOneStillRuns) {
  const std::wstring unknown = L"0c1d2e3f-0000-4000-8000-0000000000aa";
  const std::wstring known = L"0c1d2e3f-0000-4000-8000-0000000000bb";
  ASSERT_NO_FATAL_FAILURE(Raise(Creation(known, CommandSettings(L"a", 1), false)));

  struct Case {
    std::function<bool()> raise;
    const char* line;
  };
  const Case cases[] = {
      {[&] { return server_->Raise(Creation(L"..\\x", CommandSettings(L"x", 2), false)); },
       "200 Failed to create task: "},
      {[&] { return server_->Raise(Creation(unknown, nullptr, true)); },
       "200 Failed to create task: cannot set 'empty' persistent task settings"},
      {[&] {
         return server_->Raise(UpdateTask{unknown, nullptr, nullptr, CommandSettings(L"x", 3)});
       },
       "200 Failed to update (set) task settings: cannot set persistent task settings"},
      {[&] { return server_->Raise(DeleteTask{unknown}); },
       "200 Failed to delete task: cannot remove persistent task"},
      {[&] { return server_->Raise(StartTask{unknown}); }, "200 Failed to start task: "},
      {[&] {
         return server_->Raise(UpdateSettings{
             999, std::make_shared<Settings::SettingsHolder<Settings::PreventionSettings>>()});
       },
       "200 Failed to set (update) settings: cannot set settings"},
      {[&] {
         return server_->Raise(UpdateSettings{22, nullptr});
       },
       "200 SetSettings section=22 failed: no settings to set"},
  };
  for (const Case& c : cases) {
    const std::size_t before = Count(c.line);
    ASSERT_TRUE(c.raise());
    ASSERT_NO_FATAL_FAILURE(Drain(*server_));
    EXPECT_EQ(Count(c.line), before + 1) << c.line << "\n" << Lines();
  }
  // A stop of a task with no run matches nothing.
  ASSERT_NO_FATAL_FAILURE(Raise(StopTask{unknown}));
  EXPECT_EQ(Count("Stopping task"), 0u);
  EXPECT_EQ(Count("500 Skipped: ptid = " + Utf8(known) + ", rtid = "), 1u) << Lines();
  // The known task is as it was made.
  ASSERT_EQ(Listed(known).size(), 1u);
}

TEST_F(GateAgentActionsTest, ANewProductStartMovesTheHandlersToTheNewServerProxy) {
  const std::wstring ptid = L"0c1d2e3f-0000-4000-8000-00000000000c";
  ASSERT_NO_FATAL_FAILURE(Raise(Creation(ptid, CommandSettings(L"a", 1), false)));
  const std::shared_ptr<Agents::OrsaServerProxy> previous = server_;
  gate_->OnProductStarted();
  ASSERT_EQ(Count("400 VELTA started."), 2u) << Lines();
  server_ = gate_->GetServerProxy();
  ASSERT_NE(server_, previous);

  // Raised on the replaced proxy: carried out by nobody.
  ASSERT_TRUE(previous->Raise(StartTask{ptid}));
  ASSERT_NO_FATAL_FAILURE(Drain(*previous));
  EXPECT_TRUE(Runs(ptid).empty());
  ASSERT_NO_FATAL_FAILURE(Raise(StartTask{ptid}));
  EXPECT_TRUE(WaitUntil([&] { return Runs(ptid).size() == 1; })) << Lines();
}

// The product start that replaces the proxy lets go of the agent lock before
// it waits for the action the old proxy's queue is running, whose handler
// takes that lock.
TEST_F(GateAgentActionsTest, AProductStartWaitsForTheReplacedProxysRunningActionOutsideTheLock) {
  const std::wstring ptid = L"0c1d2e3f-0000-4000-8000-00000000000e";
  // The action holds after its creation until the new proxy is in place.
  (*log_)->SetOnWrite([&](const std::string& line) {
    if (line.find("Start now: ptid = ") == std::string::npos) return;
    WaitUntil([&] { return Count("400 Unlocked critical init region.") == 2; },
              std::chrono::seconds(30));
  });
  ASSERT_TRUE(server_->Raise(Creation(ptid, CommandSettings(L"a", 1), true)));
  ASSERT_TRUE((*log_)->WaitFor("Start now: ptid = "));
  server_.reset();  // the product start holds the last copy
  std::thread start([&] { gate_->OnProductStarted(); });
  start.join();
  (*log_)->SetOnWrite(nullptr);
  EXPECT_EQ(Count("400 VELTA started."), 2u) << Lines();
  EXPECT_EQ(Count("400 Started: ptid = " + Utf8(ptid)), 1u) << Lines();
  server_ = gate_->GetServerProxy();
}

// Actions still queued when the main service stops or goes away: each is
// logged with its own text, none escapes.
TEST_F(GateAgentActionsTest, ActionsWithoutTheMainServiceAreLoggedEachWithItsOwnText) {
  const std::wstring ptid = L"0c1d2e3f-0000-4000-8000-00000000000d";
  struct Case {
    std::function<bool()> raise;
    const char* unavailable;  // after the product stopped
    std::string gone;         // once its endpoint is gone
  };
  const std::string id = Utf8(ptid);
  const std::vector<Case> cases = {
      {[&] { return server_->Raise(Creation(ptid, CommandSettings(L"a", 1), true)); },
       "200 Failed to create task: VELTA is unavailable",
       "200 CreateTask type=ExecuteCommand failed: "},
      {[&] {
         return server_->Raise(UpdateTask{ptid, nullptr, nullptr, CommandSettings(L"b", 2)});
       },
       "200 Failed to update (set) task settings: VELTA is unavailable",
       "200 UpdateTask ptid=" + id + " failed: "},
      {[&] { return server_->Raise(DeleteTask{ptid}); },
       "200 Failed to delete task: VELTA is unavailable",
       "200 DeleteTask ptid=" + id + " failed: "},
      {[&] { return server_->Raise(StartTask{ptid}); },
       "200 Failed to start task: VELTA is unavailable", "200 StartTask ptid=" + id + " failed: "},
      {[&] { return server_->Raise(StopTask{ptid}); },
       "200 Failed to stop task: VELTA is unavailable", "200 StopTask ptid=" + id + " failed: "},
      {[&] {
         return server_->Raise(UpdateSettings{
             22, std::make_shared<Settings::SettingsHolder<Settings::PreventionSettings>>()});
       },
       "200 Failed to set (update) settings: VELTA is unavailable",
       "200 SetSettings section=22 failed: "},
  };

  // The endpoint goes: the product proxy's calls fail in transport.
  StopEndpoint();
  for (const Case& c : cases) ASSERT_TRUE(c.raise());
  ASSERT_NO_FATAL_FAILURE(Drain(*server_));
  for (const Case& c : cases) EXPECT_EQ(Count(c.gone), 1u) << c.gone << "\n" << Lines();

  gate_->OnProductStopped();
  for (const Case& c : cases) ASSERT_TRUE(c.raise());
  ASSERT_NO_FATAL_FAILURE(Drain(*server_));
  for (const Case& c : cases)
    EXPECT_EQ(Count(c.unavailable), 1u) << c.unavailable << "\n" << Lines();
}

// ---- The synchronisation timer on a manual clock.

// Returns once the timer thread has compared every armed timer with the
// clock's present reading: a marker due now has fired. A timer due later has
// then not fired, whatever the thread's speed.
void WaitForTimerPass() {
  const tool::system::timer_queue queue = tool::system::timer_queue::create();
  tool::system::timer marker;
  std::atomic<bool> fired{false};
  marker.start(
      queue, [&](void*) { fired = true; }, nullptr, 0, 0,
      platform::threading::WT_EXECUTEINTIMERTHREAD);
  ASSERT_TRUE(WaitUntil([&] { return fired.load(); }));
  marker.stop();
}

// The clock's reading at each record holding `part`, taken by the thread that
// writes it.
class TicksOfLine {
 public:
  TicksOfLine(logging::testing::CaptureSink& sink, std::string part) : sink_(sink) {
    sink_.SetOnWrite([this, part = std::move(part)](const std::string& line) {
      if (line.find(part) == std::string::npos) return;
      std::lock_guard lock(mutex_);
      ticks_.push_back(platform::GetTickCount64());
    });
  }
  ~TicksOfLine() { sink_.SetOnWrite(nullptr); }
  std::vector<std::uint64_t> ticks() const {
    std::lock_guard lock(mutex_);
    return ticks_;
  }
  std::size_t size() const { return ticks().size(); }

 private:
  logging::testing::CaptureSink& sink_;
  mutable std::mutex mutex_;
  std::vector<std::uint64_t> ticks_;
};

constexpr char kNoServer[] =
    "200 Failed to synchronize (get) tasks and settings: ORSA server is unavailable";

class GateAgentSyncTimerTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    // The real waits: no test shortening.
    ::unsetenv("VELTA_TEST_DORRAN_TIMERS");
    dorran::LogEnabled(500);
    platform::SetClock(clock_);
  }
  void TearDown() override {
    platform::SetClock(nullptr);
    HostRootTest::TearDown();
  }
  std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>();
};

// Without a server proxy every cycle ends at its first step with the
// failure line, and the timer runs on, never sooner than the period.
TEST_F(GateAgentSyncTimerTest, TheFirstCycleComesSixtySecondsAfterTheStartWhateverThePeriod) {
  for (const std::uint32_t period : {1u, 60u, 3600u}) {
    SCOPED_TRACE(period);
    OrsaGateAgent agent;
    logging::testing::ScopedCapture log("dorran");
    TicksOfLine cycles(log.sink(), kNoServer);
    const std::uint64_t start = platform::GetTickCount64();
    agent.StartSyncTimer(period);

    clock_->Advance(std::chrono::milliseconds(59999));
    ASSERT_NO_FATAL_FAILURE(WaitForTimerPass());
    EXPECT_EQ(cycles.size(), 0u);
    clock_->Advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(WaitUntil([&] { return cycles.size() == 1; }));
    EXPECT_EQ(cycles.ticks().at(0), start + 60000);

    // The next run comes a period after this one returned.
    ASSERT_TRUE(WaitUntil([&] {
      clock_->Advance(std::chrono::milliseconds(period * 50));
      return cycles.size() == 2;
    }));
    EXPECT_GE(cycles.ticks().at(1), start + 60000 + period * 1000);
    agent.StopSyncTimer();
    EXPECT_EQ(log->Count("Server Synchronization callback is failed"), 0u);
  }
}

// The cycle against the main service in process, on a manual clock that
// goes on from the real one's reading.
class GateAgentCycleTest : public GateAgentActionsTest {
 protected:
  void SetUp() override {
    ::unsetenv("VELTA_TEST_DORRAN_TIMERS");
    GateAgentActionsTest::SetUp();
    clock_ = std::make_shared<platform::ManualClock>(platform::GetSystemTimeAsFileTime(),
                                                     platform::GetTickCount64());
    platform::SetClock(clock_);
  }
  void TearDown() override {
    (*log_)->SetOnWrite(nullptr);
    platform::SetClock(nullptr);
    GateAgentActionsTest::TearDown();
  }
  // Section 4 with the central server on and a cycle every second, and the
  // agent told of the change (the timer starts now).
  void EnableCentralServer() {
    Settings::MessageBrokerSettings broker;
    ASSERT_TRUE(agent_.manager->GetSettings(broker));
    Settings::OrsaServerSettings orsa = broker.OrsaServer.Get();
    orsa.SynchonizaitionPeriod = 1;
    broker.OrsaServer = Settings::LockableValue<Settings::OrsaServerSettings>(orsa);
    broker.EnableOrsa = Settings::LockableValue<bool>(true);
    ASSERT_TRUE(agent_.manager->SetSettings(broker));
    gate_->OnSettingsChanged(4);
    ASSERT_EQ(Count("400 Server settings has been changed successfully."), 1u) << Lines();
  }
  // A stored state change, so that each replay reads one entry.
  static void StoreRetryEntry() {
    OrsaGateAgent retry([](const Events::TaskStateChanged&) { return true; });
    Events::TaskStateChanged event = VELTA::testing::TaskChange(0x1004, 8);
    event.rtid = L"cccccccc-0000-4000-8000-000000000001";
    retry.WriteRetryEntry(event, L"server-A");
  }

  std::shared_ptr<platform::ManualClock> clock_;
};

constexpr char kReplayRead[] = "Reading event from the retry list";

TEST_F(GateAgentCycleTest, ASettingsChangeWaitsForTheRunningCycleAndStartsTheSixtySecondsAgain) {
  StoreRetryEntry();
  // The first replay holds its cycle until released (at the latest after a
  // minute, so that a failed case still ends).
  std::atomic<bool> released{false};
  std::mutex mutex;
  std::vector<std::uint64_t> replays;  // the clock at each cycle's replay
  (*log_)->SetOnWrite([&](const std::string& line) {
    if (line.find(kReplayRead) == std::string::npos) return;
    bool first = false;
    {
      std::lock_guard lock(mutex);
      replays.push_back(platform::GetTickCount64());
      first = replays.size() == 1;
    }
    if (first) WaitUntil([&] { return released.load(); }, std::chrono::minutes(1));
  });
  auto replayed = [&] {
    std::lock_guard lock(mutex);
    return replays;
  };
  ASSERT_NO_FATAL_FAILURE(EnableCentralServer());
  const std::uint64_t started = platform::GetTickCount64();

  clock_->Advance(std::chrono::milliseconds(60000));
  ASSERT_TRUE(WaitUntil([&] { return replayed().size() == 1; })) << Lines();
  EXPECT_EQ(replayed().at(0), started + 60000);
  std::thread change([&] { gate_->OnSettingsChanged(4); });
  EXPECT_TRUE((*log_)->WaitFor("400 Proxy settings has loaded successfully.", 2)) << Lines();
  EXPECT_EQ(Count("400 Server settings has been changed successfully."), 1u)
      << "the restart waits for the cycle";
  released = true;
  EXPECT_TRUE((*log_)->WaitFor("400 Server settings has been changed successfully.", 2));
  change.join();
  const std::uint64_t restarted = platform::GetTickCount64();

  // A second later the old period would have run the next cycle.
  clock_->Advance(std::chrono::milliseconds(1000));
  ASSERT_NO_FATAL_FAILURE(WaitForTimerPass());
  clock_->Advance(std::chrono::milliseconds(58999));
  ASSERT_NO_FATAL_FAILURE(WaitForTimerPass());
  EXPECT_EQ(replayed().size(), 1u);
  clock_->Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(WaitUntil([&] { return replayed().size() == 2; })) << Lines();
  EXPECT_EQ(replayed().at(1), restarted + 60000);
}

TEST_F(GateAgentCycleTest, AFailedReadFromTheMainServiceEndsTheCycleAndTheTimerRunsOn) {
  StoreRetryEntry();
  ASSERT_NO_FATAL_FAILURE(EnableCentralServer());
  StopEndpoint();
  constexpr char kUnable[] = "200 Unable to synchonize tasks with ORSA Server: ";
  // The clock moves on while a cycle runs, so a slow poll may find two cycles
  // ended since the last one: the count only has to reach the cycle.
  for (std::size_t cycle = 1; cycle <= 2; ++cycle) {
    ASSERT_TRUE(WaitUntil([&] {
      clock_->Advance(std::chrono::milliseconds(1000));
      return Count(kUnable) >= cycle;
    })) << Lines();
  }
  // The stop waits for a running cycle: every cycle has written both lines.
  gate_->StopSyncTimer();
  EXPECT_EQ(Count("200 Server Synchronization callback is failed: "), Count(kUnable)) << Lines();
  // Each ended at the task list: the retry list was not replayed.
  EXPECT_EQ(Count(kReplayRead), 0u) << Lines();
}

}  // namespace
}  // namespace VELTA::BL::control_testing

namespace VELTA::Agents {
namespace {

namespace cr = ControlRpc;

// A main service that lists two runs of one task (the scripted control
// interface): the stop ends both, in list order, and only those.
class GateAgentScriptedStopTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    dorran::LogEnabled(500);
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    control_ = std::make_unique<VELTA::testing::ScriptedControlServer>();
  }
  void TearDown() override {
    agent_.reset();
    control_.reset();
    platform::rpc::testing::ResetRuntime();
    HostRootTest::TearDown();
  }

  std::unique_ptr<VELTA::testing::ScriptedControlServer> control_;
  std::unique_ptr<OrsaGateAgent> agent_;
};

TEST_F(GateAgentScriptedStopTest, EveryRunOfTheTaskIsStoppedInListOrder) {
  using VELTA::testing::TaskEntry;
  const std::wstring ptid = L"0c1d2e3f-0000-4000-8000-0000000000ee";
  const std::wstring other = L"0c1d2e3f-0000-4000-8000-0000000000ef";
  VELTA::testing::ScriptProductStart(
      *control_, Settings::MessageBrokerSettings{},
      {TaskEntry(ptid, 0x1004, L"r-1", 3, 0), TaskEntry(other, 0x1004, L"r-2", 3, 0),
       TaskEntry(ptid, 0x1004, L"r-3", 3, 0), TaskEntry(other, 0x1004, L"", 0, 9)});
  Settings::TaskSettingsHolder<Settings::ExecuteCommandSettings> settings;
  control_->Answer<cr::GetPersistentTaskSettings>(
      0, cr::BytesArg{BL::BlobOf([&](auto& c) { settings.Serialize(c); })});

  agent_ = std::make_unique<OrsaGateAgent>();
  logging::testing::ScopedCapture log("dorran");
  agent_->OnProductStarted();
  ASSERT_EQ(log->Count("400 VELTA started."), 1u) << ::testing::PrintToString(log->lines());
  const std::shared_ptr<OrsaServerProxy> server = agent_->GetServerProxy();
  ASSERT_TRUE(server->Raise(TaskActions::StopTask{ptid}));
  auto done = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(server->PostAction([done] { *done = true; }));
  ASSERT_TRUE(platform::testing::WaitUntil([&] { return done->load(); }));

  std::vector<std::wstring> stopped;
  for (const VELTA::testing::RecordedCall& call : control_->calls())
    if (call.procedure == cr::StopTask)
      stopped.push_back(std::get<std::wstring>(call.fields.at(0)));
  EXPECT_EQ(stopped, (std::vector<std::wstring>{L"r-1", L"r-3"}));
  const std::string id = platform::WideToUtf8(ptid);
  const std::string other_id = platform::WideToUtf8(other);
  EXPECT_EQ(log->Count("400 Stopping task: ptid = " + id + ", rtid = r-1"), 1u);
  EXPECT_EQ(log->Count("400 Stopping task: ptid = " + id + ", rtid = r-3"), 1u);
  EXPECT_EQ(log->Count("500 Skipped: ptid = " + other_id + ", rtid = r-2"), 1u);
  EXPECT_EQ(log->Count("500 Skipped: ptid = " + other_id + ", rtid = "), 2u)
      << ::testing::PrintToString(log->lines());
}

// The server's reply can start a task and stop it again: the main service
// refuses the stop (103) until its table shows the run started. The stop
// waits for the run to leave its start and then ends it in the same cycle; a
// run already finished is not waited for.
TEST_F(GateAgentScriptedStopTest, AStopBehindTheStartWaitsForTheRunToStart) {
  using VELTA::testing::TaskEntry;
  using VELTA::testing::TaskListImage;
  const std::wstring ptid = L"0c1d2e3f-0000-4000-8000-0000000000ed";
  const struct {
    const char* name;
    std::int32_t state;        // the run's state when the stop arrives
    std::int32_t settles_to;   // its state once it leaves the start
    std::size_t stop_calls;    // StopTask calls made
    bool refused;
  } cases[] = {
      {"starting, then started", 2, 3, 2, false},
      {"prepared, then started", 1, 3, 2, false},
      {"starting, then failed", 2, 8, 1, true},
      {"already completed", 4, 4, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    control_ = std::make_unique<VELTA::testing::ScriptedControlServer>();
    VELTA::testing::ScriptProductStart(*control_, Settings::MessageBrokerSettings{},
                                       {TaskEntry(ptid, 0x1004, L"r-1", c.state, 0)});
    Settings::TaskSettingsHolder<Settings::ExecuteCommandSettings> settings;
    control_->Answer<cr::GetPersistentTaskSettings>(
        0, cr::BytesArg{BL::BlobOf([&](auto& x) { settings.Serialize(x); })});
    control_->Answer<cr::StopTask>(103);
    agent_ = std::make_unique<OrsaGateAgent>();
    logging::testing::ScopedCapture log("dorran");
    agent_->OnProductStarted();
    ASSERT_EQ(log->Count("400 VELTA started."), 1u) << ::testing::PrintToString(log->lines());
    const std::shared_ptr<OrsaServerProxy> server = agent_->GetServerProxy();
    ASSERT_TRUE(server->Raise(TaskActions::StopTask{ptid}));
    // Once the first stop was refused, the run reports its next state (and a
    // started run may be stopped).
    const auto stop_calls = [&] {
      std::size_t count = 0;
      for (const VELTA::testing::RecordedCall& call : control_->calls())
        if (call.procedure == cr::StopTask) ++count;
      return count;
    };
    ASSERT_TRUE(platform::testing::WaitUntil([&] { return stop_calls() >= 1; }));
    control_->Answer<cr::StopTask>(0);
    control_->Answer<cr::GetAllTasksInfo>(
        0, cr::BytesArg{TaskListImage({TaskEntry(ptid, 0x1004, L"r-1", c.settles_to, 0)})});
    auto done = std::make_shared<std::atomic<bool>>(false);
    ASSERT_TRUE(server->PostAction([done] { *done = true; }));
    ASSERT_TRUE(platform::testing::WaitUntil([&] { return done->load(); }));

    EXPECT_EQ(stop_calls(), c.stop_calls);
    EXPECT_EQ(log->Count("200 Failed to stop task: "), c.refused ? 1u : 0u)
        << ::testing::PrintToString(log->lines());
    agent_.reset();
    control_.reset();
  }
}

}  // namespace
}  // namespace VELTA::Agents
