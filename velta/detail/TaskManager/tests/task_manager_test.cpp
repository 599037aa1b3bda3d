/*
 * Runs a real task manager against a store and the test agent, and checks the states, stored
 * history, events and error codes of its runs. The fixture builds the manager with small test task
 * classes; a test prepares a run, starts it by its runtime id and then polls, because the run and
 * the recording of its states go on in other threads. State numbers used throughout are 1
 * prepared, 3 running, 5 stopped, 8 failed and 9 completed. Gates hold a thread at a known point
 * so that shutdown can be checked while a run or the agent's queue is stuck.
 */
#include "velta/detail/TaskManager/task_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/base/testing/wait.h"
#include "platform/security/logon.h"
#include "settings/tasks/task_info.h"
#include "settings/tasks/task_result_holder.h"
#include "settings/tasks/task_settings_holder.h"
#include "tool/system/velta_error.h"
#include "tool/system/work_queue.h"
#include "velta/detail/task_store.h"
#include "velta/detail/tests/store_fixture.h"
#include "velta/eventnotifier/product_event_writer.h"
#include "velta/feature_views.h"
#include "velta/tasks/task_names.h"
#include "tool/system/impersonation.h"
#include "velta/detail/TaskManager/tests/manager_fixture.h"

namespace VELTA::BL {
namespace {

using namespace std::chrono_literals;
using testing::NoopTask;
using testing::TestTaskAgent;
using testing::WaitingTask;

// Held shut by a test until it opens it.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  // All three flags are guarded by the mutex. None is ever set back, so a gate serves for one
  // passage.
  bool open = false, in = false, out = false;
  void Open() {
    std::lock_guard lock(mutex);
    open = true;
    cv.notify_all();
  }
  // Enters, waits until the gate opens, and leaves.
  void Pass() {
    std::unique_lock lock(mutex);
    in = true;
    // The predicate lets a thread through at once when the gate was opened before it arrived, and
    // keeps a spurious wake-up from letting it out early.
    cv.wait(lock, [this] { return open; });
    out = true;
  }
  bool entered() {
    std::lock_guard lock(mutex);
    return in;
  }
  bool left() {
    std::lock_guard lock(mutex);
    return out;
  }
};
// Global because the manager creates GatedTask through the class table, which leaves a test no way
// to hand it a gate. Once opened it stays open, so another test in the same process that relied on
// it would not be held.
Gate g_gate;

// Ignores its cancellation until the gate opens.
class GatedTask final : public TaskImpl<0x1005, NormalPriorityTaskTrait> {
 public:
  using TaskImpl::TaskImpl;
  void Run() override {
    RunFrame(
        [this] {
          while (!IsCancellationRequested()) std::this_thread::yield();
          // The stop request has arrived by now, but the run does not act on it and keeps its
          // thread until the gate opens.
          g_gate.Pass();
        },
        {L"done", L"failed"});
  }
};

// A type without a result class: its Start throws.
class NoResultTask final : public TaskImpl<0x2002, NormalPriorityTaskTrait> {
 public:
  using TaskImpl::TaskImpl;
  void Run() override {}
};

// Registered for a code the manager never creates.
class MemoryDumpTask final : public TaskImpl<0x1008, NormalPriorityTaskTrait> {
 public:
  using TaskImpl::TaskImpl;
  void Run() override {}
};

// The table given to the fixture's manager in place of DefaultTaskClasses. Each class is entered
// under the type code in its TaskImpl arguments.
TaskClassTable TestClasses() {
  TaskClassTable table;
  AddTaskClass<NoopTask>(table);
  AddTaskClass<WaitingTask>(table);
  AddTaskClass<NoResultTask>(table);
  AddTaskClass<GatedTask>(table);
  AddTaskClass<MemoryDumpTask>(table);
  return table;
}

// Gives the code of the ProductError thrown by the call, or 0 when it returns. An exception of
// another type passes through and fails the test.
std::uint32_t ErrorCode(const std::function<void()>& call) {
  try {
    call();
  } catch (const ProductError& e) {
    return e.code();
  }
  return 0;
}

// The members are declared in the order they depend on each other: the store uses the settings
// agent, the task agent uses the store, and the manager uses the task agent. They are destroyed in
// reverse, so the manager goes first.
class TaskManagerTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    StartManager(std::chrono::seconds(5));
  }
  // A new manager in place of the fixture's, releasing finished runs every
  // `release_period`.
  void StartManager(std::chrono::milliseconds release_period) {
    // The old manager is destroyed before the new one is built. Assignment alone would build the
    // new one first, and two managers would share the agent's hub and queue for a moment.
    manager_.reset();
    manager_ = std::make_unique<TaskManagerImpl>(task_agent_, TestClasses());
    manager_->SetReleasePeriod(release_period);
    manager_->Initialize();
    manager_->CompleteInitialization();
  }
  void TearDown() override {
    // The manager must end before the base class takes down what its store works on.
    manager_.reset();
    StoreTest::TearDown();
  }
  std::wstring PrepareTemporary(std::uint32_t type) {
    // The settings are the defaults of 0x1001 whatever type is asked for, so a test using another
    // type must not depend on its settings.
    return manager_->PrepareTemporaryTaskStart(type, 2, L"test run",
                                               detail::CreateDefaultTaskSettingsHolder(0x1001), 2);
  }
  // A finished temporary run can leave the active table at the next release
  // tick before a poll sees its final state; its stored history, written
  // before the state changes, still holds it.
  bool WaitForState(const std::wstring& rtid, std::int32_t state) {
    return platform::testing::WaitUntil([&] {
      try {
        return manager_->GetTaskInfoByRuntimeId(rtid).RuntimeInfo.CurrentState == state;
      } catch (const ProductError&) {
        // History holds final states, so a run that is gone from the active table while a passing
        // state is awaited just counts as not there yet.
        if (!IsFinalTaskState(state)) return false;
        try {
          return store_.LoadTemporaryTaskHistoricalInfo(rtid).LastFinalState == state;
        } catch (const std::exception&) {
          // A history that cannot be loaded also means not yet; the poll goes on until its time
          // limit.
          return false;
        }
      }
    });
  }

  testing::TestAgent settings_agent_;
  TaskStore store_{settings_agent_, false};
  TestTaskAgent task_agent_{store_};
  std::unique_ptr<TaskManagerImpl> manager_;
};

TEST_F(TaskManagerTest, ATemporaryRunIsRecordedEndToEndAndReleasedAfterwards) {
  auto settings = std::make_shared<Settings::TaskSettingsHolder<Settings::RemoveFileSettings>>();
  // A recognizable value that must come back below as the settings_version of the event.
  settings->GetSettings().BaseSettings.Timestamp = 1234567;
  const std::wstring id = manager_->PrepareTemporaryTaskStart(0x1001, 2, L"test run", settings, 2);
  EXPECT_EQ(manager_->GetTaskRuntimeInfo(id).RuntimeTaskId, id);
  // Before the start there is nothing to estimate from, and -1 stands for no time.
  EXPECT_EQ(manager_->GetTaskRuntimeInfo(id).EstimatedFinishTime, -1);
  manager_->StartTask(id);
  ASSERT_TRUE(WaitForState(id, 9));
  const auto history = store_.LoadTemporaryTaskHistoricalInfo(id);
  EXPECT_EQ(history.LastFinalState, 9);
  // The task itself reports just 40 percent; completing raises the recorded value to 100.
  EXPECT_EQ(history.LastCompletePercent, 100);
  EXPECT_NE(history.LastStartTime, -1);
  EXPECT_NE(history.LastCompletedTime, -1);
  EXPECT_EQ(history.LastFinishTime, history.LastCompletedTime);
  const auto result = store_.LoadTemporaryTaskResult(id);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->GetResult().Comment, L"done");
  // The final state can be visible before its event has been written, so the count is awaited
  // before the list is compared.
  ASSERT_TRUE(platform::testing::WaitUntil([&] { return task_agent_.events.States(id).size() == 3; }));
  // Each pair is the new state and the one before it, so every second number repeats the first
  // number of the pair before.
  EXPECT_EQ(task_agent_.events.States(id),
            (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{2, 1}, {3, 2}, {9, 3}}));
  const auto record = task_agent_.events.All().back();
  // A temporary run has no stored task behind it, and its runtime id stands in the ptid field too.
  EXPECT_EQ(record.ptid, id);
  EXPECT_EQ(record.task_type, 0x1001u);
  EXPECT_EQ(record.task_category, 2u);
  EXPECT_EQ(record.task_name, L"test run");
  EXPECT_EQ(record.settings_version, 1234567u);  // the settings' Timestamp
  // Released by the five-second timer.
  EXPECT_TRUE(platform::testing::WaitUntil(
      [&] { return ErrorCode([&] { manager_->GetTaskInfoByRuntimeId(id); }) == 102; }));
}

TEST_F(TaskManagerTest, OutOfStateRequestsAndUnknownIdsGiveTheirErrors) {
  const std::wstring prepared = PrepareTemporary(0x1004);
  // Stop of a prepared run: 103, and the record keeps 103 as its reason.
  EXPECT_EQ(ErrorCode([&] { manager_->StopTask(prepared); }), 103u);
  manager_->StartTask(prepared);
  ASSERT_TRUE(WaitForState(prepared, 3));
  // A second start is refused while the task runs, and the refusal does not disturb the run: the
  // stop below still ends it normally.
  EXPECT_EQ(ErrorCode([&] { manager_->StartTask(prepared); }), 103u);
  manager_->StopTask(prepared);
  ASSERT_TRUE(WaitForState(prepared, 5));

  const std::wstring completed = PrepareTemporary(0x1001);
  manager_->StartTask(completed);
  ASSERT_TRUE(WaitForState(completed, 9));
  EXPECT_EQ(ErrorCode([&] { manager_->StopTask(completed); }), 103u);

  try {
    manager_->GetTaskInfoByRuntimeId(L"no-such-run");
    ADD_FAILURE();
  } catch (const ProductError& e) {
    EXPECT_EQ(e.code(), 102u);
    EXPECT_NE(std::string(e.what()).find("active task not found, rtid = no-such-run"),
              std::string::npos);
  }
  EXPECT_EQ(ErrorCode([&] { manager_->GetTaskRuntimeInfo(L"no-such-task"); }), 102u);
  try {
    // The type is registered in TestClasses, and still its creation is refused, so an entry in the
    // table is not enough. The error comes at prepare, before there is any run to start.
    PrepareTemporary(0x1008);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "cannot create a task: unknown task, type = 0x1008");
  }
}

// The manager of every agent creates each type of the task table, the
// update of bases among them, and only those.
TEST(DefaultTaskClassesTable, HoldsEveryCreatableTypeAndNoOther) {
  const TaskClassTable table = DefaultTaskClasses();
  std::vector<std::uint32_t> types;
  for (const auto& [type, factory] : table) types.push_back(type);
  // The codes are compared in the order the table yields them, so this list must stay ascending.
  // 0x1008 and 0x100A are left out.
  EXPECT_EQ(types, (std::vector<std::uint32_t>{0x1001, 0x1002, 0x1003, 0x1004, 0x1005, 0x1006,
                                               0x1007, 0x1009, 0x100B, 0x100C, 0x100D, 0x100E,
                                               0x100F, 0x1010}));
}

TEST_F(TaskManagerTest, AThrowingStartEndsFailedWithReason113) {
  const std::wstring id = PrepareTemporary(0x2002);
  // The call itself returns normally; the failure shows in the state and in the reason of the
  // event.
  manager_->StartTask(id);
  ASSERT_TRUE(WaitForState(id, 8));
  ASSERT_TRUE(platform::testing::WaitUntil([&] { return !task_agent_.events.All().empty(); }));
  EXPECT_EQ(task_agent_.events.All().back().reason, 113u);
  EXPECT_EQ(task_agent_.events.All().back().task_state, 8u);
}

TEST_F(TaskManagerTest, ASecondPrepareOfAnActivePersistentTaskGives109) {
  // No release tick while the test looks at the finished run.
  StartManager(std::chrono::hours(1));
  const std::wstring ptid = store_.CreatePersistentTask(0x1001, 2, L"stored");
  const std::wstring rtid = manager_->PreparePersistentTaskStart(ptid, 2);
  EXPECT_EQ(ErrorCode([&] { manager_->PreparePersistentTaskStart(ptid, 2); }), 109u);
  manager_->StartTask(rtid);
  ASSERT_TRUE(WaitForState(rtid, 9));
  // Finished but not yet released: still active.
  EXPECT_EQ(ErrorCode([&] { manager_->PreparePersistentTaskStart(ptid, 2); }), 109u);
  // The refused prepares left the history alone: it still names the run that was really made.
  EXPECT_EQ(store_.LoadPersistentTaskHistoricalInfo(ptid).LastRuntimeTaskId, rtid);
}

TEST_F(TaskManagerTest, APersistentRunWithRunAsRunsUnderTheLoggedOnAccount) {
  ASSERT_EQ(platform::security::testing::SetLogonPassword(L"nobody", L"pw-1"), 0u);
  const std::wstring ptid = store_.CreatePersistentTask(0x1004, 2, L"as nobody");
  Settings::TaskRunAsInfo run_as;
  run_as.Enable = true;
  run_as.ImpersonationLogin = L".\\nobody";
  // The password bytes in UTF-16 little endian, stored inverted because the test agent's Decrypt
  // inverts them back: 'p' is 0x70, is stored as 0x8F and becomes 0x70 again.
  for (std::uint8_t b : std::vector<std::uint8_t>{'p', 0, 'w', 0, '-', 0, '1', 0})
    run_as.ImpersonationPassword.push_back(static_cast<std::uint8_t>(~b));
  store_.SavePersistentTaskRunAsInfo(ptid, run_as);
  const std::wstring rtid = manager_->PreparePersistentTaskStart(ptid, 2);
  EXPECT_TRUE(manager_->GetTaskLogin(rtid).impersonated);
  // Until the run starts there is no logon, so the account is the login text as it was configured.
  EXPECT_EQ(manager_->GetTaskLogin(rtid).account, L".\\nobody");
  manager_->StartTask(rtid);
  ASSERT_TRUE(WaitForState(rtid, 3));
  manager_->StopTask(rtid);
  ASSERT_TRUE(WaitForState(rtid, 5));
  // Now the account of the logon's token.
  const std::wstring account = manager_->GetTaskLogin(rtid).account;
  // The part before the backslash is not compared. Without a backslash find gives npos, npos + 1
  // wraps to 0 and the whole name is compared.
  EXPECT_EQ(account.substr(account.find(L'\\') + 1), L"nobody");
}

TEST_F(TaskManagerTest, FiltersSelectByTypeAndCategory) {
  const std::wstring a = PrepareTemporary(0x1001);
  const std::wstring b = PrepareTemporary(0x1004);
  // Zero selects everything in either argument. Runs that are prepared but not started are listed
  // too.
  EXPECT_EQ(manager_->GetTasksRuntimeInfo(0, 0).size(), 2u);
  const auto only = manager_->GetTasksRuntimeInfo(0x1004, 2);
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0]->RuntimeInfo.RuntimeTaskId, b);
  // Both filters must match: the type fits here, the category does not.
  EXPECT_TRUE(manager_->GetTasksRuntimeInfo(0x1004, 3).empty());
  EXPECT_EQ(manager_->GetAllTasksRuntimeInfo().size(), 2u);
  (void)a;
}

TEST_F(TaskManagerTest, ShutdownStopsARunningTaskAndRecordsStoppedAfterTheHubClosed) {
  const std::wstring id = PrepareTemporary(0x1004);
  manager_->StartTask(id);
  ASSERT_TRUE(WaitForState(id, 3));
  // The queue is stopped and its waiting jobs discarded, so a state change can no longer reach the
  // manager through it. Shutdown has to record the stop itself, and the last event still shows 5
  // after 3.
  task_agent_.CloseHub();
  manager_->Shutdown();
  EXPECT_EQ(store_.LoadTemporaryTaskHistoricalInfo(id).LastFinalState, 5);
  EXPECT_EQ(task_agent_.events.States(id).back(), (std::pair<std::uint32_t, std::uint32_t>{5, 3}));
}

TEST_F(TaskManagerTest, ShutdownStopsAStartedTaskWhoseStatesTheManagerHasNotSeenYet) {
  // The hub's queue is held: the record stays PreparedToStart while the run
  // goes on.
  Gate hold;
  // On every way out the held job is let go, and the gate outlives it.
  struct Release {
    Gate& gate;
    ~Release() {
      gate.Open();
      EXPECT_TRUE(platform::testing::WaitUntil([this] { return gate.left(); }));
    }
  } release{hold};
  // The job occupies the queue from here to the end of the test, so the state signals of the run
  // pile up behind it.
  ASSERT_TRUE(task_agent_.GetTaskWorkQueue().Post([&hold] { hold.Pass(); }));
  const std::wstring id = PrepareTemporary(0x1004);
  manager_->StartTask(id);
  // Must return while the queue is still held; the gate opens after this, when release is
  // destroyed.
  manager_->Shutdown();
  // The run was stopped (the manager waited for its job) and recorded Stopped.
  EXPECT_EQ(store_.LoadTemporaryTaskHistoricalInfo(id).LastFinalState, 5);
}

TEST_F(TaskManagerTest, AJoinTimeOutStillReleasesEveryTaskAndShutdownReturns) {
  const std::wstring id = PrepareTemporary(0x1005);
  manager_->StartTask(id);
  ASSERT_TRUE(WaitForState(id, 3));
  // The stop request waits for a run that ignores its cancellation until the
  // gate opens: the pool cannot drain within the limit.
  manager_->SetRequestJoinLimit(0ms);
  manager_->StopTask(id);
  // Waits until the run has seen the request and is blocked, so that Shutdown really meets a run
  // that cannot end.
  ASSERT_TRUE(platform::testing::WaitUntil([&] { return g_gate.entered(); }));
  manager_->Shutdown();
  // The record is gone although its run is still inside the gate.
  EXPECT_EQ(ErrorCode([&] { manager_->GetTaskRuntimeInfo(id); }), 102u);
  g_gate.Open();
  // The run is let out and awaited before the fixture is taken down around it.
  EXPECT_TRUE(platform::testing::WaitUntil([&] { return g_gate.left(); }));
}

TEST_F(TaskManagerTest, AFailingOrAbsentEventWriterNeverStopsTheRecord) {
  // The writer now throws on every event. The run must still reach its final state and its history
  // must be stored.
  task_agent_.events.fail = true;
  const std::wstring first = PrepareTemporary(0x1001);
  manager_->StartTask(first);
  ASSERT_TRUE(WaitForState(first, 9));
  EXPECT_EQ(store_.LoadTemporaryTaskHistoricalInfo(first).LastFinalState, 9);
  // From here the agent gives a null writer instead of a failing one; the same manager has to cope
  // with both.
  task_agent_.has_events = false;
  const std::wstring second = PrepareTemporary(0x1001);
  manager_->StartTask(second);
  ASSERT_TRUE(WaitForState(second, 9));
  EXPECT_EQ(store_.LoadTemporaryTaskHistoricalInfo(second).LastFinalState, 9);
}

}  // namespace
}  // namespace VELTA::BL
