/*
 * Drives the task procedures of the control interface end to end: a registered client calls into
 * the fixture's agent, and the numeric code of each call is checked, 0 being success. Schedules,
 * settings and task records cross that interface as serialized containers, which Write and
 * DefaultTaskSettings build and Read parses. A run takes two calls, one that prepares it and hands
 * out a runtime id and one that starts it by that id. State then changes in the background, so the
 * tests poll through RunState before they go on. The last test sends numbered procedures with
 * hand-encoded arguments instead.
 */
#include "settings/tasks/task_info.h"
#include "settings/tasks/task_result_holder.h"
#include "settings/tasks/task_settings_holder.h"
#include "velta/control/tests/control_fixture.h"
#include "velta/detail/storage_api.h"

namespace VELTA::BL {
namespace {

using namespace control_testing;
namespace cr = ControlRpc;
namespace StlDTree = cctool::Serialization::StlDTree;

constexpr std::int32_t kInstant = 0x1001;    // completes at once
constexpr std::int32_t kStoppable = 0x1004;  // runs until stopped
// The CurrentState value that the tests poll for before they stop or remove a run.
constexpr std::int32_t kStarted = 3;

template <class T>
T Read(const Bytes& bytes) {
  T value{};
  // The container is a temporary that lasts to the end of this statement, which covers the whole
  // Deserialize call.
  Settings::Deserialize(value, *StlDTree::CreateContainer(bytes));
  return value;
}

template <class T>
Bytes Write(const T& value) {
  return BlobOf([&](auto& c) { Settings::Serialize(value, c); });
}

// The holder is used without a null test, so pass a type that has one, such as the two constants
// above.
Bytes DefaultTaskSettings(std::int32_t type) {
  auto holder = detail::CreateDefaultTaskSettingsHolder(static_cast<std::uint32_t>(type));
  return BlobOf([&](auto& c) { holder->Serialize(c); });
}

// Each test gets a new fixture object, so client_ and its registration are not shared between
// tests.
class TaskProceduresTest : public ControlInterfaceTest {
 protected:
  void SetUp() override {
    ControlInterfaceTest::SetUp();
    // A fatal failure here keeps the test body from running, so the tests can rely on a registered
    // client.
    ASSERT_EQ(client_.RegisterClient(), 0);
  }
  // The entries of GetAllTasksInfo for the task.
  std::vector<Settings::TaskInfo> Listed(const std::wstring& ptid) {
    Bytes bytes;
    // EXPECT rather than ASSERT, because ASSERT can't be used in a function that returns a value.
    EXPECT_EQ(client_.GetAllTasksInfo(0, 0, bytes), 0);
    std::vector<Settings::TaskInfo> found;
    // The loop binds to a member of the temporary list, which keeps that list alive until the loop
    // ends. Matches are collected without stopping at the first, so a size of 1 proves the task is
    // listed exactly once.
    for (const auto& item : Read<Settings::TaskInfoList>(bytes).Items)
      if (item->PersistentInfo.PersistentTaskId == ptid) found.push_back(*item);
    return found;
  }
  // Gives -1 when the task's info can't be read. That equals no state awaited here, so a poll
  // simply tries again.
  std::int32_t RunState(const std::wstring& ptid) {
    Bytes bytes;
    if (client_.GetTaskInfoByPersistentId(ptid, bytes) != 0) return -1;
    return Read<Settings::TaskInfo>(bytes).RuntimeInfo.CurrentState;
  }

  SystemMonitorAgentController client_;
};

TEST_F(TaskProceduresTest,
       AClientRunsItsOwnTaskFindsItOnceInItsRunsFormReadsItsResultAndRemovesIt) {
  const std::wstring ptid = L"6f1c2a34-5b6d-4e7f-8091-a2b3c4d5e6f7";
  ASSERT_EQ(client_.CreatePersistentTaskEx(ptid, kStoppable, 2, L"collect"), 0);
  ASSERT_EQ(client_.SetPersistentTaskInfo(ptid, L"collect logs"), 0);
  ASSERT_EQ(client_.SetPersistentTaskSettings(ptid, kStoppable, DefaultTaskSettings(kStoppable)),
            0);
  Settings::TaskSchedule schedule;
  schedule.Enable = true;
  // An arbitrary value that is easy to recognise; it must come back both from the schedule call
  // and inside the task listing.
  schedule.DurationLimit = 17;
  ASSERT_EQ(client_.SetPersistentTaskSchedule(ptid, Write(schedule)), 0);
  Settings::TaskRunAsInfo run_as;
  run_as.ImpersonationLogin = L"HOST\\operator";
  ASSERT_EQ(client_.SetPersistentTaskRunAsInfo(ptid, Write(run_as)), 0);

  Bytes bytes;
  ASSERT_EQ(client_.GetPersistentTaskSchedule(ptid, bytes), 0);
  EXPECT_EQ(Read<Settings::TaskSchedule>(bytes).DurationLimit, 17u);
  ASSERT_EQ(client_.GetPersistentTaskRunAsInfo(ptid, bytes), 0);
  EXPECT_EQ(Read<Settings::TaskRunAsInfo>(bytes).ImpersonationLogin, L"HOST\\operator");
  ASSERT_EQ(client_.GetPersistentTaskSettings(ptid, bytes), 0);
  EXPECT_FALSE(bytes.empty());
  // Known, not running: listed once in its stored form.
  auto listed = Listed(ptid);
  // Fatal, because listed[0] is read right below.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].PersistentInfo.Name, L"collect logs");
  EXPECT_TRUE(listed[0].RuntimeInfo.RuntimeTaskId.empty());
  EXPECT_EQ(listed[0].ActualSchedule.DurationLimit, 17u);

  std::wstring rtid;
  // Preparing only yields the runtime id; the run begins with StartTask, and its state reaches
  // kStarted some time later, hence the wait.
  ASSERT_EQ(client_.PreparePersistentTaskStart(ptid, rtid), 0);
  ASSERT_EQ(client_.StartTask(rtid), 0);
  ASSERT_TRUE(platform::testing::WaitUntil([&] { return RunState(ptid) == kStarted; }));
  listed = Listed(ptid);
  // The stored task and its live run must merge into one entry: still one item, now with the
  // runtime id that was empty before.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].RuntimeInfo.RuntimeTaskId, rtid);
  ASSERT_EQ(client_.GetTaskInfoByRuntimeId(rtid, bytes), 0);
  EXPECT_EQ(Read<Settings::TaskInfo>(bytes).RuntimeInfo.RuntimeTaskId, rtid);
  ASSERT_EQ(client_.GetTaskSettingsByRuntimeTaskId(rtid, bytes), 0);
  EXPECT_FALSE(bytes.empty());
  ASSERT_EQ(client_.GetTaskLoginByRuntimeTaskId(rtid, bytes), 0);
  // run_as was written with a login and no password, and the login read back for the run must hold
  // none either.
  EXPECT_TRUE(Read<Settings::TaskRunAsInfo>(bytes).ImpersonationPassword.empty());
  ASSERT_EQ(client_.GetAllTasksRuntimeInfo(bytes), 0);
  EXPECT_EQ(Read<Settings::TaskRuntimeInfoList>(bytes).Items.size(), 1u);

  ASSERT_EQ(client_.StopTask(rtid), 0);
  Bytes history, result;
  // Stopping is asynchronous too. Comparing LastRuntimeTaskId with rtid makes sure that the result
  // read belongs to this run.
  ASSERT_TRUE(platform::testing::WaitUntil([&] {
    return client_.GetTaskResultByPersistentId(ptid, history, result) == 0 &&
           Read<Settings::TaskHistoricalInfo>(history).LastRuntimeTaskId == rtid;
  }));
  EXPECT_FALSE(result.empty());
  // Removes the result alone; the task itself stays until the next call.
  EXPECT_EQ(client_.RemoveResultByPersistentId(ptid), 0);

  EXPECT_EQ(client_.RemovePersistentTask(ptid), 0);
  // Its records no longer read: Windows 3, mapped.
  EXPECT_EQ(client_.GetTaskInfoByPersistentId(ptid, bytes), 10);
  EXPECT_TRUE(Listed(ptid).empty());
  EXPECT_EQ(client_.RemoveResultByPersistentId(ptid), 10);
}

TEST_F(TaskProceduresTest, RemovingATaskWhoseRunIsStartedStopsTheRunFirst) {
  const std::wstring ptid = L"0b7e9d1c-2f3a-4b5c-9d8e-7f6a5b4c3d2e";
  ASSERT_EQ(client_.CreatePersistentTaskEx(ptid, kStoppable, 2, L"long run"), 0);
  std::wstring rtid;
  ASSERT_EQ(client_.PreparePersistentTaskStart(ptid, rtid), 0);
  ASSERT_EQ(client_.StartTask(rtid), 0);
  // Without this wait the removal could come before the run has started, and the test would not
  // cover a live run.
  ASSERT_TRUE(platform::testing::WaitUntil([&] { return RunState(ptid) == kStarted; }));
  EXPECT_EQ(client_.RemovePersistentTask(ptid), 0);
  // The stopped run leaves the manager's table; the task is gone.
  Bytes bytes;
  // Either outcome proves the stop: the run's info is no longer found, or it is found in a state
  // other than started.
  EXPECT_TRUE(platform::testing::WaitUntil([&] {
    if (client_.GetTaskRuntimeInfo(ptid, bytes) != 0) return true;
    return Read<Settings::TaskRuntimeInfo>(bytes).CurrentState != kStarted;
  }));
  EXPECT_TRUE(Listed(ptid).empty());
}

// A client that is not the product (the connector's server, the console
// utility) may not delete the product's own tasks, and the central server's
// tasks are unknown to it; the product's services keep both.
TEST_F(TaskProceduresTest, AClientThatIsNotTheProductKeepsOffTheProductsAndCentralServersTasks) {
  // A second client, registered as trusted, plays the product, while client_ stays the ordinary
  // one.
  SystemMonitorAgentController product;
  ASSERT_EQ(product.RegisterTrustedClient(), 0);
  const std::wstring own = L"2c7e9d1c-2f3a-4b5c-9d8e-7f6a5b4c3d2e";
  const std::wstring central = L"3c7e9d1c-2f3a-4b5c-9d8e-7f6a5b4c3d2e";
  // The third argument tells the two tasks apart: 1 for the product's own, 4 for the central
  // server's. The other tests create theirs with 2.
  ASSERT_EQ(product.CreatePersistentTaskEx(own, kStoppable, 1, L"update"), 0);
  ASSERT_EQ(product.CreatePersistentTaskEx(central, kStoppable, 4, L"central"), 0);

  // The refusals differ: 5 for a task the client may use but not delete, and 102, the code an
  // unknown run id gets, for one it may not control.
  EXPECT_EQ(client_.RemovePersistentTask(own), 5);
  EXPECT_EQ(client_.RemovePersistentTask(central), 102);
  std::wstring rtid;
  EXPECT_EQ(client_.PreparePersistentTaskStart(central, rtid), 102);
  // The product's own task still runs and stops for the client.
  ASSERT_EQ(client_.PreparePersistentTaskStart(own, rtid), 0);
  ASSERT_EQ(client_.StartTask(rtid), 0);
  ASSERT_TRUE(platform::testing::WaitUntil([&] { return RunState(own) == kStarted; }));
  ASSERT_EQ(client_.StopTask(rtid), 0);

  // A run of the central server's task, prepared and started by the
  // product: the client can neither start nor stop it.
  std::wstring central_run;
  ASSERT_EQ(product.PreparePersistentTaskStart(central, central_run), 0);
  // The refused start must leave the prepared run intact, since the product starts the same id
  // next.
  EXPECT_EQ(client_.StartTask(central_run), 102);
  ASSERT_EQ(product.StartTask(central_run), 0);
  // RunState asks through client_, so this also shows that the client can still read the state of
  // a task it can't start or stop.
  ASSERT_TRUE(platform::testing::WaitUntil([&] { return RunState(central) == kStarted; }));
  EXPECT_EQ(client_.StopTask(central_run), 102);
  // The refused stop had no effect on the run.
  EXPECT_EQ(RunState(central), kStarted);
  ASSERT_EQ(product.StopTask(central_run), 0);

  EXPECT_EQ(Listed(own).size(), 1u);
  EXPECT_EQ(Listed(central).size(), 1u);
  EXPECT_EQ(product.RemovePersistentTask(own), 0);
  EXPECT_EQ(product.RemovePersistentTask(central), 0);
  EXPECT_TRUE(Listed(own).empty());
  EXPECT_TRUE(Listed(central).empty());
}

TEST_F(TaskProceduresTest, ATaskWithoutARunIsRemoved) {
  const std::wstring ptid = L"1b7e9d1c-2f3a-4b5c-9d8e-7f6a5b4c3d2e";
  ASSERT_EQ(client_.CreatePersistentTaskEx(ptid, kStoppable, 2, L"never run"), 0);
  EXPECT_EQ(client_.RemovePersistentTask(ptid), 0);
  EXPECT_TRUE(Listed(ptid).empty());
}

TEST_F(TaskProceduresTest, ATemporaryRunsResultIsReadFromItsTemporaryFolder) {
  std::wstring rtid;
  ASSERT_EQ(client_.PrepareTemporaryTaskStart(kInstant, 2, L"once", L"",
                                              DefaultTaskSettings(kInstant), rtid),
            0);
  ASSERT_EQ(client_.StartTask(rtid), 0);
  Bytes history, result;
  // A temporary run has no persistent id, so its runtime id takes that place in the result calls.
  // The history may be readable before the run has ended, so the wait also asks for a final state
  // other than 0.
  ASSERT_TRUE(platform::testing::WaitUntil([&] {
    return client_.GetTaskResultByPersistentId(rtid, history, result) == 0 &&
           Read<Settings::TaskHistoricalInfo>(history).LastFinalState != 0;
  }));
  EXPECT_FALSE(result.empty());
  EXPECT_EQ(client_.RemoveResultByPersistentId(rtid), 0);
  // The run as the caller: the same, with the caller's token kept.
  std::wstring second;
  ASSERT_EQ(client_.PrepareTemporaryTaskImpersonateStart(kInstant, 2, L"as caller", L"",
                                                         DefaultTaskSettings(kInstant), second),
            0);
  // The second run is only prepared, never started; the check is that it gets an id of its own.
  EXPECT_NE(second, rtid);
}

TEST_F(TaskProceduresTest, UnknownIdsTypesAndBlobsGiveTheirCodes) {
  const std::wstring unknown = L"11111111-2222-3333-4444-555555555555";
  std::wstring rtid;
  Bytes bytes, other;
  EXPECT_EQ(client_.StartTask(unknown), 102);
  EXPECT_EQ(client_.StopTask(unknown), 102);
  EXPECT_EQ(client_.GetTaskInfoByRuntimeId(unknown, bytes), 102);
  EXPECT_EQ(client_.GetTaskRuntimeInfo(unknown, bytes), 102);
  EXPECT_EQ(client_.GetTaskLoginByRuntimeTaskId(unknown, bytes), 102);
  EXPECT_EQ(client_.GetTaskResultByPersistentId(unknown, bytes, other), 10);
  EXPECT_EQ(client_.RemoveResultByPersistentId(unknown), 10);
  // An unknown type has no settings holder; a blob that is no container does not read.
  EXPECT_EQ(client_.PrepareTemporaryTaskStart(0x7777, 2, L"x", L"", {}, rtid), -1);
  const std::wstring ptid = L"aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
  // The task must exist, so that the -1 below comes from the blob and not from an unknown id.
  ASSERT_EQ(client_.CreatePersistentTaskEx(ptid, kInstant, 2, L"n"), 0);
  EXPECT_EQ(client_.SetPersistentTaskSchedule(ptid, {1, 2, 3}), -1);
  // Without the task manager.
  agent_.tasks->Shutdown();
  agent_.tasks.reset();
  EXPECT_EQ(client_.PreparePersistentTaskStart(ptid, rtid), 17);
}

TEST_F(TaskProceduresTest, IdsThatAreNoGuidGetSixAndReachNoFolder) {
  // A folder the id "..\x" would name next to the tasks folder, with results.
  const std::filesystem::path victim = (Host(GetTasksFolder()) / ".." / "x").lexically_normal();
  std::filesystem::create_directories(victim / "Results");
  std::ofstream(victim / "Results" / "kept.txt") << "kept";
  const auto before = Snapshot(victim);

  // RawClient takes a procedure number and encoded arguments, so the ids are sent exactly as
  // written here.
  RawClient raw;
  rpc::ContextHandle context{};
  // Procedure 2 is called first to fill the context that the other calls pass along.
  ASSERT_EQ(raw.Call<2>(&context), Ok(0));
  const Bytes settings = DefaultTaskSettings(kInstant);
  // A path that climbs out, a plain word, an empty id, and a braced GUID with one extra character,
  // which shows that a valid beginning is not enough.
  for (const std::wstring id :
       {L"..\\x", L"abc", L"", L"{6f1c2a34-5b6d-4e7f-8091-a2b3c4d5e6f7}x"}) {
    // Each entry carries the argument form of its procedure, with the id as the bad part. The 19
    // procedures and 4 ids make 76 calls.
    const std::pair<std::uint16_t, Bytes> calls[] = {
        {9, cr::Encode(cr::TextArg{id})},
        {12, cr::Encode(cr::TextArg{id})},
        {13, cr::Encode(cr::TextArg{id})},
        {15, cr::Encode(cr::CreatePersistentTaskExArgs{id, kInstant, 2, L"n", L""})},
        {16, cr::Encode(cr::SetPersistentTaskInfoArgs{id, L"n", L""})},
        {17, cr::Encode(cr::SetPersistentTaskSettingsArgs{id, kInstant, settings})},
        {18, cr::Encode(cr::GetPersistentTaskSettingsArgs{id, 0})},
        {19, cr::Encode(cr::TextArg{id})},
        {20, cr::Encode(cr::TextBytesArgs{id, Write(Settings::TaskSchedule{})})},
        {21, cr::Encode(cr::TextArg{id})},
        {22, cr::Encode(cr::TextBytesArgs{id, Write(Settings::TaskRunAsInfo{})})},
        {23, cr::Encode(cr::TextArg{id})},
        {29, cr::Encode(cr::TextArg{id})},
        {30, cr::Encode(cr::TextArg{id})},
        {32, cr::Encode(cr::TextArg{id})},
        {34, cr::Encode(cr::TextArg{id})},
        {35, cr::Encode(cr::TextArg{id})},
        {36, cr::Encode(cr::TextArg{id})},
        {37, cr::Encode(cr::TextArg{id})},
    };
    for (const auto& [procedure, in] : calls)
      EXPECT_EQ(raw.Call(procedure, &context, in), Ok(6)) << procedure;
  }
  EXPECT_EQ(Snapshot(victim), before);
  // A plain word would stay inside the tasks folder, so the snapshot can't reveal it; this checks
  // that no folder was made for it.
  EXPECT_FALSE(std::filesystem::exists(Host(GetTasksFolder()) / "abc"));
}

}  // namespace
}  // namespace VELTA::BL
