#include "velta/detail/task_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "platform/base/text.h"
#include "platform/base/time.h"
#include "platform/fs/file.h"
#include "settings/tasks/task_files.h"
#include "settings/tasks/task_type.h"
#include "tool/system/error.h"
#include "velta/detail/settings_manager.h"
#include "velta/detail/tests/store_fixture.h"

namespace VELTA::BL {
namespace {

using namespace VELTA::Settings;

// 2026-03-05 13:14:15 UTC.
constexpr std::int64_t kNow = 1772716455;
constexpr std::int64_t kMidnight = 1772668800;

const std::wstring kTaskA = L"6f1c2a3b-4d5e-4f60-8172-8394a5b6c7d8";
const std::wstring kTaskB = L"0a1b2c3d-4e5f-4061-8273-94a5b6c7d8e9";

class TaskStoreTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    platform::SetClock(
        std::make_shared<platform::ManualClock>(platform::UnixSecondsToFileTime(kNow)));
    connection_ =
        agent_.GetSignalCommutator().Subscribe([this](const TaskScheduleChangedSignal& s) {
          std::lock_guard lock(mutex_);
          schedule_signals_.push_back(s.ptid);
        });
  }
  void TearDown() override {
    // Signals still queued would reach the subscriber below after its list is
    // gone (members end before the agent that stops the queue): run them now.
    agent_.GetWorkQueue().stop(WorkQueue::StopMode::kDrain);
    platform::SetClock(nullptr);
    StoreTest::TearDown();
  }
  std::vector<std::wstring> ScheduleSignals() {
    agent_.GetWorkQueue().stop(WorkQueue::StopMode::kDrain);
    std::lock_guard lock(mutex_);
    return schedule_signals_;
  }
  static std::vector<std::string> TaskFiles(const std::wstring& id) {
    return FolderEntries(detail::PersistentTaskFolder(id));
  }

  testing::TestAgent agent_;
  TaskStore store_{agent_, false};

 private:
  SignalConnection connection_;
  std::mutex mutex_;
  std::vector<std::wstring> schedule_signals_;
};

TEST_F(TaskStoreTest, CreateNewTaskWritesEveryRecordAndAnnouncesIt) {
  store_.CreateNewTask(kTaskA, 0x1001, 2, L"Remove it");
  EXPECT_EQ(TaskFiles(kTaskA), (std::vector<std::string>{"Settings.xml", "TaskHistoricalInfo.xml",
                                                         "TaskPersistentInfo.xml", "TaskResult.xml",
                                                         "TaskRunAsInfo.xml", "TaskSchedule.xml"}));
  const auto info = store_.LoadPersistentTaskInfo(kTaskA);
  EXPECT_EQ(info.PersistentTaskId, kTaskA);
  EXPECT_EQ(info.Type, 0x1001);
  EXPECT_EQ(info.Category, 2);
  EXPECT_EQ(info.Name, L"Remove it");
  EXPECT_EQ(info.CreationTime, kNow);

  const auto history = store_.LoadPersistentTaskHistoricalInfo(kTaskA);
  EXPECT_EQ(history.PersistentTaskId, kTaskA);
  EXPECT_EQ(history.LastStartTime, -1);
  EXPECT_EQ(history.LastFinishTime, -1);
  EXPECT_EQ(history.LastCompletedTime, -1);
  EXPECT_FALSE(store_.LoadPersistentTaskRunAsInfo(kTaskA).Enable);
  EXPECT_FALSE(store_.LoadPersistentTaskSchedule(kTaskA).Enable);
  EXPECT_EQ(store_.LoadPersistentTaskSettings(kTaskA)->GetTaskType(), 0x1001u);
  EXPECT_EQ(store_.LoadPersistentTaskResult(kTaskA)->GetTaskType(), 0x1001u);
  EXPECT_EQ(log()
                .Matching("SettingsManager::CreateNewTask task type:RemoveFile, category: "
                          "UserLocal, name: Remove it, ptid:")
                .size(),
            1u);
  EXPECT_EQ(ScheduleSignals(), std::vector<std::wstring>{kTaskA});
}

TEST_F(TaskStoreTest, CreatePersistentTaskMakesALowerCaseId) {
  const auto id = store_.CreatePersistentTask(0x1004, 2, L"cmd");
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id, platform::ToLower(id));
  EXPECT_EQ(store_.LoadPersistentTaskInfo(id).PersistentTaskId, id);
}

TEST_F(TaskStoreTest, TemporaryTaskHoldsOnlyItsInfoAndAnnouncesNothing) {
  store_.CreateTemporaryTask(kTaskA, 0x1006, 2, L"scan");
  EXPECT_EQ(FolderEntries(detail::TemporaryTaskFolder(kTaskA)),
            std::vector<std::string>{"TaskPersistentInfo.xml"});
  EXPECT_EQ(store_.LoadTemporaryTaskInfo(kTaskA).Type, 0x1006);
  EXPECT_FALSE(std::filesystem::exists(Host(GetTasksFolder())));
  EXPECT_TRUE(ScheduleSignals().empty());

  store_.SaveTemporaryTaskResult(kTaskA, *detail::CreateDefaultTaskResultHolder(0x1006));
  EXPECT_EQ(store_.LoadTemporaryTaskResult(kTaskA)->GetTaskType(), 0x1006u);
  store_.RemoveTemporaryTaskResults(kTaskA);
  EXPECT_FALSE(std::filesystem::exists(Host(detail::TemporaryTaskFolder(kTaskA))));
  store_.RemoveTemporaryTaskResults(kTaskA);  // already gone: no error
}

TEST_F(TaskStoreTest, IdsThatAreNotGuidsNeverBecomePaths) {
  for (const std::wstring id : {L"", L"..", L"..\\..\\Settings", L"x\\..\\00000000-0000-0000",
                                L"6f1c2a3b-4d5e-4f60-8172-8394a5b6c7dz", L"C:\\Windows"}) {
    SCOPED_TRACE(platform::WideToUtf8(id));
    EXPECT_THROW(store_.CreateNewTask(id, 0x1001, 2, L"n"), std::invalid_argument);
    EXPECT_THROW(store_.CreateTemporaryTask(id, 0x1001, 2, L"n"), std::invalid_argument);
    EXPECT_THROW(store_.RemoveTask(id), std::invalid_argument);
    EXPECT_THROW(store_.LoadPersistentTaskInfo(id), std::invalid_argument);
  }
  EXPECT_TRUE(FolderEntries(GetProductDataFolder()).empty());
}

TEST_F(TaskStoreTest, OneTaskWhateverTheSpellingOfItsId) {
  store_.CreateNewTask(L"{" + platform::ToUpper(kTaskA) + L"}", 0x1001, 2, L"n");
  EXPECT_EQ(FolderEntries(GetTasksFolder()),
            std::vector<std::string>{platform::WideToUtf8(kTaskA)});
  EXPECT_EQ(store_.LoadPersistentTaskInfo(kTaskA).Name, L"n");
}

TEST_F(TaskStoreTest, ListingFiltersAndSkipsOrphansAndForeignNames) {
  store_.CreateNewTask(kTaskA, 0x1001, 2, L"a");
  store_.CreateNewTask(kTaskB, 0x1009, 3, L"b");
  std::filesystem::create_directories(Host(GetTasksFolder()) /
                                      "11111111-2222-3333-4444-555555555555");
  std::filesystem::create_directories(Host(GetTasksFolder()) / "not-a-task");
  WriteText(GetTasksFolder() + L"22222222-2222-3333-4444-555555555555", "a file");

  struct Case {
    std::uint32_t type, category;
    std::size_t count;
  };
  for (const auto& c : {Case{0, 0, 2}, Case{0x1001, 0, 1}, Case{0, 3, 1}, Case{0x1009, 3, 1},
                        Case{0x1009, 2, 0}, Case{0x1004, 0, 0}}) {
    SCOPED_TRACE(c.type * 10 + c.category);
    EXPECT_EQ(store_.GetTasksInfo(c.type, c.category).size(), c.count);
  }
  EXPECT_FALSE(log()
                   .Matching("SettingsManager::GetTasksInfo: orphaned persistent task "
                             "ptid=11111111-2222-3333-4444-555555555555")
                   .empty());

  std::filesystem::remove(Host(detail::PersistentTaskFolder(kTaskB) + L"TaskSchedule.xml"));
  TaskScheduleList schedules;
  EXPECT_TRUE(store_.LoadAllSchedules(schedules));
  ASSERT_EQ(schedules.size(), 1u);
  EXPECT_EQ(schedules[0].first.PersistentTaskId, kTaskA);
  EXPECT_EQ(log().Matching("schedule was not found ptid = " + platform::WideToUtf8(kTaskB)).size(),
            1u);
}

TEST_F(TaskStoreTest, MissingSettingsAreRecreatedWithDefaults) {
  store_.CreateNewTask(kTaskA, 0x1006, 2, L"scan");
  const auto settings = Host(detail::PersistentTaskFolder(kTaskA) + L"Settings.xml");
  std::filesystem::remove(settings);
  EXPECT_EQ(store_.LoadPersistentTaskSettings(kTaskA)->GetTaskType(), 0x1006u);
  EXPECT_TRUE(std::filesystem::exists(settings));
}

TEST_F(TaskStoreTest, SettingsOfAnotherTypeAreRejected) {
  store_.CreateNewTask(kTaskA, 0x1006, 2, L"scan");
  store_.SetTaskSettings(kTaskA, *detail::CreateDefaultTaskSettingsHolder(0x1001));
  EXPECT_THROW(store_.LoadPersistentTaskSettings(kTaskA), std::runtime_error);
}

TEST_F(TaskStoreTest, RenameAndScheduleChangesAreStored) {
  store_.CreateNewTask(kTaskA, 0x1001, 2, L"old");
  store_.RenamePersistentTask(kTaskA, L"new");
  EXPECT_EQ(store_.LoadPersistentTaskInfo(kTaskA).Name, L"new");
  TaskSchedule schedule;
  schedule.Enable = true;
  schedule.StartTime = 3600;
  store_.SetTaskSchedule(kTaskA, schedule);
  EXPECT_EQ(store_.LoadPersistentTaskSchedule(kTaskA).StartTime, 3600u);
  TaskHistoricalInfo history(kTaskA, L"run", 4, 10, 20, 20, 100);
  store_.SavePersistentTaskHistoricalInfo(kTaskA, history);
  EXPECT_EQ(store_.LoadPersistentTaskHistoricalInfo(kTaskA).LastCompletePercent, 100);
  EXPECT_EQ(ScheduleSignals(), (std::vector<std::wstring>{kTaskA, kTaskA}));
}

TEST_F(TaskStoreTest, RemoveTaskRemovesTheWholeFolder) {
  store_.CreateNewTask(kTaskA, 0x1001, 2, L"a");
  WriteText(detail::PersistentTaskFolder(kTaskA) + L"Results\\deep\\r.bin", "r");
  store_.RemoveTask(kTaskA);
  EXPECT_FALSE(std::filesystem::exists(Host(GetTasksFolder()) / platform::WideToUtf8(kTaskA)));
  EXPECT_THROW(store_.RemoveTask(kTaskA), std::exception);
  EXPECT_EQ(ScheduleSignals(), (std::vector<std::wstring>{kTaskA, kTaskA}));
}

TEST_F(TaskStoreTest, AFailedRemovalLeavesEveryFileInPlace) {
  store_.CreateNewTask(kTaskA, 0x1001, 2, L"a");
  const auto before = TaskFiles(kTaskA);
  {
    // Another process holds the result open without sharing deletion.
    auto held = platform::fs::File::Open(detail::PersistentTaskFolder(kTaskA) + L"TaskResult.xml",
                                         platform::fs::GENERIC_READ, platform::fs::FILE_SHARE_READ,
                                         platform::fs::OPEN_EXISTING, 0);
    ASSERT_TRUE(held.valid());
    try {
      store_.RemoveTask(kTaskA);
      FAIL() << "removal succeeded";
    } catch (const error::win32exception& e) {
      EXPECT_NE(e.code(), 0u);
    }
    EXPECT_EQ(TaskFiles(kTaskA), before);
  }
  store_.RemoveTask(kTaskA);
  EXPECT_FALSE(std::filesystem::exists(Host(detail::PersistentTaskFolder(kTaskA))));
}

TEST_F(TaskStoreTest, RemovingResultsKeepsTheTask) {
  store_.CreateNewTask(kTaskA, 0x1001, 2, L"a");
  WriteText(detail::PersistentTaskFolder(kTaskA) + L"Results\\r.bin", "r");
  store_.RemovePersistentTaskResults(kTaskA);
  EXPECT_EQ(TaskFiles(kTaskA), (std::vector<std::string>{"Settings.xml", "TaskHistoricalInfo.xml",
                                                         "TaskPersistentInfo.xml",
                                                         "TaskRunAsInfo.xml", "TaskSchedule.xml"}));
  store_.RemovePersistentTaskResults(kTaskA);  // neither left: still no error
}

TEST_F(TaskStoreTest, BuiltInUpdateTaskHasItsScheduleAndIsCreatedOnce) {
  store_.InitAutoUpdateTask();
  const auto info = store_.LoadPersistentTaskInfo(kAutoUpdateTaskId);
  EXPECT_EQ(info.Type, 0x1009);
  EXPECT_EQ(info.Category, 1);
  EXPECT_EQ(info.Name, L"Update Bases and Modules");
  const auto s = store_.LoadPersistentTaskSchedule(kAutoUpdateTaskId);
  EXPECT_TRUE(s.Enable);
  EXPECT_EQ(s.Frequency, TaskScheduleFrequency::Hourly);
  EXPECT_EQ(s.UnitCount, 1);
  EXPECT_EQ(s.ActivateTime, kMidnight);
  EXPECT_EQ(s.DeactivateTime, kNow);
  EXPECT_FALSE(s.EnableDeactivate);
  EXPECT_EQ(s.DaysOfWeek, 0);
  EXPECT_EQ(s.StartTime, 75600u);
  EXPECT_FALSE(s.EnableDurationLimit);
  EXPECT_EQ(s.DurationLimit, 30u);
  EXPECT_TRUE(s.RunMissedTasks);
  EXPECT_TRUE(s.EnableRandomizationPeriod);
  EXPECT_EQ(s.RandomizationPeriod, 600);
  store_.CreateAutoUpdateTask();
  EXPECT_EQ(log().Matching("SettingsManager::[AutoUpdate] task was created").size(), 1u);
}

TEST_F(TaskStoreTest, UpdateModeCreatesNoBuiltInTask) {
  TaskStore store(agent_, true);
  store.InitAutoUpdateTask();
  EXPECT_FALSE(detail::TaskFolderExists(kAutoUpdateTaskId));
}

TEST_F(TaskStoreTest, GroupUpdateTasksReplaceTheBuiltInTask) {
  store_.InitAutoUpdateTask();
  // The settings factory has no UpdateModules holder, so that group task is
  // made here from its description alone.
  detail::SaveSerializedObject(detail::PersistentTaskFolder(kTaskA) + L"TaskPersistentInfo.xml",
                               TaskPersistentInfo(kTaskA, 0x100A, 3, L"group modules", kNow));
  store_.RemoveAutoUpdateTask();
  EXPECT_FALSE(detail::TaskFolderExists(kAutoUpdateTaskId));
  // Only group UpdateBases tasks count: removing the modules task brings nothing back.
  store_.RemoveTask(kTaskA);
  EXPECT_FALSE(detail::TaskFolderExists(kAutoUpdateTaskId));

  store_.CreateAutoUpdateTask();
  store_.CreateNewTask(kTaskA, 0x1009, 3, L"group bases 1");
  EXPECT_FALSE(detail::TaskFolderExists(kAutoUpdateTaskId));
  store_.RemoveTask(kTaskA);
  EXPECT_TRUE(detail::TaskFolderExists(kAutoUpdateTaskId));

  store_.CreateNewTask(kTaskA, 0x1009, 3, L"group bases 1");
  store_.CreateNewTask(kTaskB, 0x1009, 3, L"group bases 2");
  store_.InitAutoUpdateTask();
  EXPECT_FALSE(detail::TaskFolderExists(kAutoUpdateTaskId));
  store_.RemoveTask(kTaskA);
  EXPECT_FALSE(detail::TaskFolderExists(kAutoUpdateTaskId));
  store_.RemoveTask(kTaskB);
  EXPECT_TRUE(detail::TaskFolderExists(kAutoUpdateTaskId));
  EXPECT_EQ(log().Matching("SettingsManager::[AutoUpdate] task was removed").size(), 3u);
}

TEST_F(TaskStoreTest, KeyPairIsStoredEvenWithoutFileSystemEncryption) {
  SettingsManager manager(&agent_, false);
  CryptKeyPairSettings pair;
  pair.PublicKey = {1};
  pair.PrivateKey = {2};
  EXPECT_TRUE(manager.SetCryptKeyPair(pair));
  const auto warnings = log().Matching("SettingsManager::SetCryptKeyPair: encryption failed: 0x32");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, 300);
  CryptKeyPairSettings read;
  ASSERT_TRUE(manager.GetCryptKeyPair(read));
  EXPECT_EQ(read.PrivateKey, pair.PrivateKey);
}

}  // namespace
}  // namespace VELTA::BL

namespace VELTA::BL {
namespace {

TEST_F(TaskStoreTest, InitialisationDecidesTheBuiltInTask) {
  for (const bool update_mode : {true, false}) {
    SCOPED_TRACE(update_mode);
    SettingsManager manager(&agent_, update_mode);
    manager.Init();
    manager.InitComplete();
    EXPECT_EQ(detail::TaskFolderExists(kAutoUpdateTaskId), !update_mode);
  }
  SettingsManager manager(&agent_, false);
  manager.Tasks().CreateNewTask(kTaskA, 0x1009, 3, L"group");
  manager.InitComplete();
  EXPECT_FALSE(detail::TaskFolderExists(kAutoUpdateTaskId));
}

}  // namespace
}  // namespace VELTA::BL
