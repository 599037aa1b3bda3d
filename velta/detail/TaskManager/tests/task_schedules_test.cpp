// The scheduler inside a task manager: stored schedules of persistent tasks,
// the manual clock in a daylight-saving zone, and passes run by the test (or
// by the manager's own timer where the test says so).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "platform/base/testing/wait.h"
#include "platform/base/text.h"
#include "platform/base/time.h"
#include "settings/tasks/task_info.h"
#include "velta/detail/TaskManager/task_manager.h"
#include "velta/detail/TaskManager/tests/daylight_zone.h"
#include "velta/detail/TaskManager/tests/manager_fixture.h"
#include "velta/detail/settings_signals.h"
#include "velta/detail/task_store.h"
#include "velta/detail/tests/store_fixture.h"

namespace VELTA::BL {
namespace {

using detail::testing::Local;
using Frequency = Settings::TaskScheduleFrequency;
constexpr std::int64_t kDay = 86400;

// Just two classes are registered, so a stored task of another type can have a schedule but no
// class to run it. The test with type 0x1006 relies on that.
TaskClassTable ScheduledClasses() {
  TaskClassTable table;
  AddTaskClass<testing::NoopTask>(table);
  AddTaskClass<testing::WaitingTask>(table);
  return table;
}

// StartTime is an offset in seconds from midnight of 5 January 2026, not a time of day: for 09:00
// on 7 January it is 2 * 86400 + 32400 = 205200. The moment must not lie before ActivateTime,
// since the difference is cast to an unsigned value.
Settings::TaskSchedule Schedule(Frequency frequency, std::int64_t moment) {
  Settings::TaskSchedule s;
  s.Enable = true;
  s.Frequency = frequency;
  s.UnitCount = 1;
  s.ActivateTime = Local(2026, 1, 5, 0, 0, 0);
  s.StartTime = static_cast<std::uint32_t>(moment - s.ActivateTime);
  return s;
}

class TaskSchedulesTest : public testing::StoreTest {
 protected:
  // The manual clock is installed and set to 08:00, an hour before the scheduled moment, before a
  // test stores anything or starts a manager.
  void SetUp() override {
    StoreTest::SetUp();
    platform::SetClock(clock_);
    At(nine_ - 3600);
  }
  // The manager is destroyed while the manual clock is still installed; only then does the real
  // clock come back, so no manager sees the time jump.
  void TearDown() override {
    manager_.reset();
    platform::SetClock(nullptr);
    StoreTest::TearDown();
  }
  // A second call stands for a service restart: the old manager is gone before the new one is
  // built, and the store keeps its tasks and history. The default period of one hour keeps the
  // timer out of the way, so passes happen where the test asks for them.
  void StartManager(std::chrono::milliseconds scheduling_period = std::chrono::hours(1)) {
    manager_.reset();
    manager_ = std::make_unique<TaskManagerImpl>(task_agent_, ScheduledClasses());
    manager_->SetSchedulingPeriod(scheduling_period);
    manager_->Initialize();
    manager_->CompleteInitialization();
  }
  // Writes to the store alone. A manager started later loads the schedule; one already running
  // takes it up when the test fires TaskScheduleChangedSignal.
  std::wstring Scheduled(std::uint32_t type, const Settings::TaskSchedule& schedule) {
    const std::wstring ptid = store_.CreatePersistentTask(type, 2, L"scheduled");
    store_.SetTaskSchedule(ptid, schedule);
    return ptid;
  }
  // Fakes the record of an earlier run. It has to be stored before StartManager to count as a run
  // from before the restart. Final state 9 is the one the tests also see after a real run of type
  // 0x1001.
  void LastStartedAt(const std::wstring& ptid, std::int64_t moment) {
    Settings::TaskHistoricalInfo history;
    history.PersistentTaskId = ptid;
    history.LastFinalState = 9;
    history.LastStartTime = moment;
    store_.SavePersistentTaskHistoricalInfo(ptid, history);
  }
  void At(std::int64_t seconds) { clock_->Set(platform::UnixSecondsToFileTime(seconds)); }
  // The clock moves first, so the pass sees the new time. The task's own result may come later,
  // which is why tests wait for a state before they read the history.
  void PassAt(std::int64_t seconds) {
    At(seconds);
    manager_->ProcessScheduledOperations();
  }
  // Counts over the whole log of the test, across manager restarts, so expected numbers add up
  // rather than start again.
  std::size_t Lines(const std::string& text) { return log().Matching(text).size(); }
  std::size_t Starts(const std::wstring& ptid) {
    return Lines("Starting task: ptid = " + platform::WideToUtf8(ptid));
  }
  // Polls the stored history. A load that throws, as it may before a first record exists, counts
  // as not yet and the wait goes on.
  bool WaitForFinalState(const std::wstring& ptid, std::int32_t state) {
    return platform::testing::WaitUntil([&] {
      try {
        return store_.LoadPersistentTaskHistoricalInfo(ptid).LastFinalState == state;
      } catch (const std::exception&) {
        return false;
      }
    });
  }
  // Asks the running manager rather than the store, and again treats an exception as not started
  // yet.
  bool WaitForStarted(const std::wstring& ptid) {
    return platform::testing::WaitUntil([&] {
      try {
        return manager_->GetTaskRuntimeInfo(ptid).CurrentState == 3;
      } catch (const std::exception&) {
        return false;
      }
    });
  }

  const std::int64_t nine_ = Local(2026, 1, 7, 9, 0, 0);
  std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>();
  testing::TestAgent settings_agent_;
  // The order of these members matters: the store refers to the settings agent, the task agent to
  // the store and the manager to the task agent. Members are destroyed in reverse, so each user
  // goes before what it refers to.
  TaskStore store_{settings_agent_, false};
  testing::TestTaskAgent task_agent_{store_};
  std::unique_ptr<TaskManagerImpl> manager_;
};

TEST_F(TaskSchedulesTest, ADailyMomentPassingWhileTheServiceRunsStartsTheTaskOnce) {
  const std::wstring ptid = Scheduled(0x1001, Schedule(Frequency::Daily, nine_));
  StartManager();
  EXPECT_EQ(Lines("TaskManagerImpl: schedule for task loaded from local storage, ptid=" +
                  platform::WideToUtf8(ptid) + ", category=UserLocal, type=RemoveFile"),
            1u);
  // Both passes fall before nine, at 08:59:20 and 08:59:50, and must start nothing.
  for (std::int64_t at : {nine_ - 40, nine_ - 10}) PassAt(at);
  EXPECT_EQ(Starts(ptid), 0u);
  // The moment lies between the last pass at 08:59:50 and this one at 09:00:20, so this pass is
  // the one that finds it due.
  PassAt(nine_ + 20);
  EXPECT_EQ(Starts(ptid), 1u);
  ASSERT_TRUE(WaitForFinalState(ptid, 9));
  // The history holds the time of the pass that started the task, 20 seconds after nine, not the
  // scheduled moment.
  EXPECT_EQ(store_.LoadPersistentTaskHistoricalInfo(ptid).LastStartTime, nine_ + 20);
  for (std::int64_t at : {nine_ + 50, nine_ + 80, nine_ + 3600}) PassAt(at);
  EXPECT_EQ(Starts(ptid), 1u);
  // Six passes have run by now, yet the application start step is logged for one of them.
  EXPECT_EQ(Lines("'At the Application Start' schedule will be processed."), 1u);
  EXPECT_EQ(Lines("Task action is requested by scheduler: start, order = 100, ptid = " +
                  platform::WideToUtf8(ptid) + ", rtid = , current state = ready"),
            1u);
}

TEST_F(TaskSchedulesTest, ARunMissedOverARestartIsMadeUpOnlyWhenTheScheduleAsks) {
  auto schedule = Schedule(Frequency::Daily, nine_);
  schedule.RunMissedTasks = true;
  const std::wstring made_up = Scheduled(0x1001, schedule);
  schedule.RunMissedTasks = false;
  const std::wstring waiting = Scheduled(0x1001, schedule);
  // Both tasks last ran at 09:00:03 on 6 January. When the manager starts at 10:00 on the 7th,
  // that day's nine o'clock run is missing for both, and RunMissedTasks is the one difference
  // between them.
  for (const auto& ptid : {made_up, waiting}) LastStartedAt(ptid, nine_ - kDay + 3);
  At(nine_ + 3600);
  StartManager();
  PassAt(nine_ + 3600);
  EXPECT_EQ(Starts(made_up), 1u);
  EXPECT_EQ(Starts(waiting), 0u);
  ASSERT_TRUE(WaitForFinalState(made_up, 9));
  // The next day's moment starts the other one.
  PassAt(nine_ + kDay - 30);
  // With the pass before it at 08:59:30 on 8 January, this one at 09:00:01 brackets the next
  // moment while the manager is running, so no made-up run is involved.
  PassAt(nine_ + kDay + 1);
  EXPECT_EQ(Starts(waiting), 1u);
}

TEST_F(TaskSchedulesTest, AOneTimeScheduleThatRanBeforeARestartIsNotRepeated) {
  auto schedule = Schedule(Frequency::Once, nine_);
  schedule.UnitCount = 0;
  schedule.RunMissedTasks = true;
  const std::wstring ran = Scheduled(0x1001, schedule);
  // A start ten seconds after the moment marks the single run as done. The other task gets no
  // history, so its run counts as missed.
  LastStartedAt(ran, nine_ + 10);
  const std::wstring missed = Scheduled(0x1001, schedule);
  At(nine_ + 3600);
  StartManager();
  PassAt(nine_ + 3600);
  PassAt(nine_ + 3700);
  EXPECT_EQ(Starts(ran), 0u);
  EXPECT_EQ(Starts(missed), 1u);
  // The wait also makes sure the run is in the stored history before the manager is replaced; the
  // next manager has only the store to tell it that the task ran.
  ASSERT_TRUE(WaitForFinalState(missed, 9));
  // Nor after a second restart.
  StartManager();
  PassAt(nine_ + 7200);
  EXPECT_EQ(Starts(missed), 1u);
}

TEST_F(TaskSchedulesTest, ARunBeyondItsDurationLimitIsStopped) {
  auto schedule = Schedule(Frequency::Daily, nine_);
  schedule.EnableDurationLimit = true;
  // A limit of 1 comes to 60 seconds here. The task starts at nine_ + 5, so the pass at nine_ + 30
  // sees 25 seconds and leaves it running, and the pass at nine_ + 65 sees exactly 60 and stops
  // it.
  schedule.DurationLimit = 1;
  const std::wstring ptid = Scheduled(0x1004, schedule);
  StartManager();
  PassAt(nine_ - 10);
  PassAt(nine_ + 5);
  ASSERT_TRUE(WaitForStarted(ptid));
  PassAt(nine_ + 30);
  // The text has no id, so it shows that no task at all was stopped so far.
  EXPECT_EQ(Lines("Stopping task: ptid = "), 0u);
  PassAt(nine_ + 5 + 60);
  EXPECT_EQ(Lines("Stopping task: ptid = " + platform::WideToUtf8(ptid)), 1u);
  EXPECT_TRUE(WaitForFinalState(ptid, 5));
}

TEST_F(TaskSchedulesTest, ASuspendWindowIsOnlyLoggedAsNotSupported) {
  auto schedule = Schedule(Frequency::Daily, nine_);
  schedule.EnableSuspend = true;
  // The window is in seconds from midnight: 32460 is 09:01 and 36000 is 10:00. The pass at nine_ +
  // 120, which is 09:02, falls inside it.
  schedule.SuspendFrom = 9 * 3600 + 60;
  schedule.SuspendTill = 10 * 3600;
  const std::wstring ptid = Scheduled(0x1004, schedule);
  StartManager();
  PassAt(nine_ - 10);
  PassAt(nine_ + 5);
  ASSERT_TRUE(WaitForStarted(ptid));
  // The runtime id is taken while the task runs, so that the log line can be matched to this very
  // run.
  const std::wstring rtid = manager_->GetTaskRuntimeInfo(ptid).RuntimeTaskId;
  PassAt(nine_ + 120);
  EXPECT_EQ(Lines("Suspending task: ptid = " + platform::WideToUtf8(ptid) +
                  ", rtid = " + platform::WideToUtf8(rtid)),
            1u);
  EXPECT_EQ(Lines("Skipped: operation is not supported."), 1u);
  // The state is still 3, the one WaitForStarted waited for: the request was logged and the run
  // left alone.
  EXPECT_EQ(manager_->GetTaskRuntimeInfo(ptid).CurrentState, 3);
}

TEST_F(TaskSchedulesTest, TheSchedulingTimerStartsAtStartTasksOnceAndUpdateTasksOnlyOnTheHook) {
  const std::wstring at_start = Scheduled(0x1001, Schedule(Frequency::AtApplicationStart, nine_ - kDay));
  const std::wstring after_update =
      Scheduled(0x1001, Schedule(Frequency::AfterUpdate, nine_ - kDay));
  // The timer queue counts the clock's ticks: this test runs on the real one.
  platform::SetClock(nullptr);
  // With a period of 20 ms the manager's own timer makes the passes; the test calls none until the
  // restart below.
  StartManager(std::chrono::milliseconds(20));
  ASSERT_TRUE(WaitForFinalState(at_start, 9));
  manager_.reset();  // no timer pass from here on
  EXPECT_EQ(Starts(at_start), 1u);
  EXPECT_EQ(Starts(after_update), 0u);

  StartManager();
  manager_->ProcessScheduledOperations();  // this run's start pass
  // The count of two is one start per manager run: the application start schedule fires again
  // after a restart, although the history already holds a run.
  EXPECT_EQ(Starts(at_start), 2u);
  manager_->ProcessScheduledOperations();
  EXPECT_EQ(Starts(after_update), 0u);
  // Without this call the passes above left the update task alone. The pass that follows it starts
  // that task, and does not repeat the application start one.
  manager_->SetUpdateCompleted();
  manager_->ProcessScheduledOperations();
  EXPECT_EQ(Lines("'Update Completed' schedule will be processed."), 1u);
  EXPECT_EQ(Starts(after_update), 1u);
  EXPECT_EQ(Starts(at_start), 2u);
}

TEST_F(TaskSchedulesTest, ReloadsAddReplaceDisableAndRemoveEntries) {
  StartManager();
  auto& hub = task_agent_.GetTaskSignalCommutator();
  const std::wstring ptid = Scheduled(0x1001, Schedule(Frequency::Daily, nine_));
  const std::string id = platform::WideToUtf8(ptid);
  hub.Fire(TaskScheduleChangedSignal{ptid});
  EXPECT_EQ(Lines("Schedule added: ptid = " + id), 1u);
  hub.Fire(TaskScheduleChangedSignal{ptid});
  EXPECT_EQ(Lines("Schedule replaced: ptid = " + id), 1u);
  auto schedule = Schedule(Frequency::Daily, nine_);
  schedule.Enable = false;
  store_.SetTaskSchedule(ptid, schedule);
  hub.Fire(TaskScheduleChangedSignal{ptid});
  EXPECT_EQ(Lines("Schedule disabled: ptid = " + id), 1u);
  // One finished line for each of the three reloads so far: added, replaced and disabled.
  EXPECT_EQ(Lines("Processing finished: ptid = " + id), 3u);

  // The schedule is enabled and loaded again, so that the manager holds a live entry when the task
  // disappears from the store.
  store_.SetTaskSchedule(ptid, Schedule(Frequency::Daily, nine_));
  hub.Fire(TaskScheduleChangedSignal{ptid});
  store_.RemoveTask(ptid);
  // The task can no longer be loaded, so this reload is logged as interrupted and the entry is
  // dropped.
  hub.Fire(TaskScheduleChangedSignal{ptid});
  const auto interrupted = log().Matching("Processing interrupted: ");
  ASSERT_EQ(interrupted.size(), 1u);
  EXPECT_EQ(interrupted[0].level, 300);
  EXPECT_NE(interrupted[0].text.find(", ptid = " + id), std::string::npos);
  EXPECT_EQ(Lines("Schedule removed: ptid = " + id), 1u);
  // Nothing is left to start.
  PassAt(nine_ - 10);
  PassAt(nine_ + 5);
  EXPECT_EQ(Starts(ptid), 0u);
  // An id that is no task id removes nothing.
  hub.Fire(TaskScheduleChangedSignal{L"..\\..\\Windows"});
  EXPECT_EQ(Lines("Processing interrupted: "), 2u);
  // Still the one removal from before: the failed reload of the odd id added an interrupted line
  // but no removed line.
  EXPECT_EQ(Lines("Schedule removed: "), 1u);
}

TEST_F(TaskSchedulesTest, AFailingActionIsLoggedAndThePassGoesOn) {
  // The scan type has no task class here: its start cannot be prepared.
  const std::wstring failing = Scheduled(0x1006, Schedule(Frequency::Daily, nine_));
  const std::wstring fine = Scheduled(0x1001, Schedule(Frequency::Daily, nine_));
  StartManager();
  PassAt(nine_ - 10);
  PassAt(nine_ + 5);
  const auto failed = log().Matching("Unable to perform operation requested: ");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, 300);
  EXPECT_NE(failed[0].text.find(", ptid = " + platform::WideToUtf8(failing) + ", operation = start"),
            std::string::npos);
  // The same pass had one start that failed and still started this task.
  EXPECT_EQ(Starts(fine), 1u);
}

}  // namespace
}  // namespace VELTA::BL
