#include "connector/tasks_synchronizer.h"

#include <gtest/gtest.h>

#include <functional>

#include "connector/event_notifier_proxy.h"
#include "connector/section_bridges.h"
#include "connector/task_record_conversion.h"
#include "cvn/source/connector/tests/main_service_testing.h"
#include "cvn/source/connector/tests/task_sync_testing.h"
#include "platform/base/testing/wait.h"

namespace VELTA::CVN {
namespace {

using testing::ExpectSdkError;

constexpr wchar_t kStoppableTask[] = L"5b8d1e22-3c5f-4a71-9b2c-1d3e4f5a6b71";
constexpr wchar_t kInstantTask[] = L"5b8d1e22-3c5f-4a71-9b2c-1d3e4f5a6b72";
constexpr wchar_t kUnknownTask[] = L"5b8d1e22-3c5f-4a71-9b2c-1d3e4f5a6b7f";
constexpr std::int32_t kStoppableType = 0x1004;  // runs until stopped
constexpr std::int32_t kInstantType = 0x1001;    // completes at once

class TasksSynchronizerTest : public testing::MainServiceConnectorTest {
 protected:
  void SetUp() override {
    MainServiceConnectorTest::SetUp();
    QVSTD::QVBaseQI* found = nullptr;
    connector_->GetTasksSynchronizer(&found);
    ASSERT_NE(found, nullptr);
    sync_ = static_cast<QVCONN::TasksSynchronizer*>(found);
    connector_->core().proxy()->SetCallback(callback_.get());
  }
  void TearDown() override {
    if (sync_ != nullptr) sync_->Release();
    connector_->core().proxy()->ReleaseCallback();
    MainServiceConnectorTest::TearDown();
  }

  long Status(const wchar_t* id) {
    long state = -1;
    Facade::ParamsPtr data;
    QVSTD::precise_time_t time;
    sync_->GetTaskStatus(id, &state, data.out(), &time);
    EXPECT_TRUE(data);
    EXPECT_GT(time.seconds, 0);
    return state;
  }
  long Completion(const wchar_t* id) {
    long percent = -1;
    QVSTD::precise_time_t time;
    sync_->GetTaskCompletion(id, &percent, &time);
    EXPECT_GT(time.seconds, 0);
    return percent;
  }
  Settings::TaskHistoricalInfo History(const wchar_t* id) {
    Settings::TaskInfo info;
    EXPECT_TRUE(ProductTask(id, info));
    return info.HistoricalInfo;
  }

  QVSTD::AutoPtr<QVSTD::RcClassImpl<testing::RecordingCallback>> callback_ = testing::NewCallback();
  QVCONN::TasksSynchronizer* sync_ = nullptr;
};

TEST_F(TasksSynchronizerTest, StartsAndStopsATaskOfTheService) {
  ASSERT_EQ(client_.CreatePersistentTaskEx(kStoppableTask, kStoppableType, 2, L"runs"), 0);
  EXPECT_EQ(Status(kStoppableTask), 7);

  sync_->SendTaskAction(kStoppableTask, 5);
  ASSERT_TRUE(platform::testing::WaitUntil([&] { return Status(kStoppableTask) == 1; }));
  EXPECT_EQ(Completion(kStoppableTask), 0);
  EXPECT_EQ(capture_.sink().count("500 Task prepared to start: rtid="), 1u);
  EXPECT_EQ(capture_.sink().count("500 Try convert to RZ status " +
                                  platform::WideToUtf8(kStoppableTask) + " nState 1"),
            1u);

  sync_->SendTaskAction(kStoppableTask, 0);
  ASSERT_TRUE(platform::testing::WaitUntil([&] { return Status(kStoppableTask) == 7; }));
  EXPECT_EQ(History(kStoppableTask).LastFinalState, 5);
  EXPECT_EQ(capture_.sink().count("200 Task rtid = "), 1u);
  EXPECT_EQ(capture_.sink().count("Can't stop task"), 0u);
  // The agent learns of the run from the product's events, not from here.
  EXPECT_EQ(callback_->calls_with(L"task state"), 0u);
}

// A completed run reports 4 only while the task manager still holds it; the
// fixture's short release period could end that before a poll under load saw it.
class CompletedTaskTest : public TasksSynchronizerTest {
 protected:
  CompletedTaskTest() { release_period_ = std::chrono::minutes(10); }
};

TEST_F(CompletedTaskTest, ACompletedTaskReportsFour) {
  ASSERT_EQ(client_.CreatePersistentTaskEx(kInstantTask, kInstantType, 2, L"instant"), 0);
  sync_->SendTaskAction(kInstantTask, 5);
  ASSERT_TRUE(platform::testing::WaitUntil([&] { return Status(kInstantTask) == 4; }));
}

TEST_F(TasksSynchronizerTest, ATaskThatIsNotRunningIsReportedStoppedToTheAgentAtOnce) {
  ASSERT_EQ(client_.CreatePersistentTaskEx(kStoppableTask, kStoppableType, 2, L"idle"), 0);
  sync_->SendTaskAction(kStoppableTask, 0);
  sync_->SendTaskAction(kUnknownTask, 0);
  EXPECT_EQ(callback_->calls(), (std::vector<std::wstring>{
                                    std::wstring(L"task state ") + kStoppableTask + L" 7 no data",
                                    std::wstring(L"task state ") + kUnknownTask + L" 7 no data"}));
  EXPECT_EQ(capture_.sink().count("200 Task is not running: rtid is empty"), 1u);
  EXPECT_EQ(capture_.sink().count("200 Task is not available"), 1u);
}

TEST_F(TasksSynchronizerTest, AnUnknownTaskReadsAsInactiveAndCannotStart) {
  EXPECT_EQ(Status(kUnknownTask), 7);
  EXPECT_EQ(Completion(kUnknownTask), 0);
  EXPECT_EQ(
      capture_.sink().count("200 Can't get task info: ptid=" + platform::WideToUtf8(kUnknownTask)),
      2u);
  ExpectSdkError([&] { sync_->SendTaskAction(kUnknownTask, 5); }, 1186, "");
  EXPECT_EQ(capture_.sink().count("200 Can't prepare task to start. Error code: "), 1u);
  EXPECT_EQ(capture_.sink().count("Task prepared to start"), 0u);
}

// The central server's tasks are the product's business: the management
// server can neither start nor stop one, whichever account the connector has.
TEST_F(TasksSynchronizerTest, ACentralServerTaskIsUnknownToStartAndStop) {
  decltype(client_) product;
  ASSERT_EQ(product.RegisterTrustedClient(), 0);
  ASSERT_EQ(product.CreatePersistentTaskEx(kStoppableTask, kStoppableType, 4, L"central"), 0);
  ExpectSdkError([&] { sync_->SendTaskAction(kStoppableTask, 5); }, 1186, "");
  EXPECT_EQ(capture_.sink().count("Task prepared to start"), 0u);
  EXPECT_EQ(Status(kStoppableTask), 7);

  std::wstring rtid;
  ASSERT_EQ(product.PreparePersistentTaskStart(kStoppableTask, rtid), 0);
  ASSERT_EQ(product.StartTask(rtid), 0);
  ASSERT_TRUE(platform::testing::WaitUntil([&] { return Status(kStoppableTask) == 1; }));
  sync_->SendTaskAction(kStoppableTask, 0);
  EXPECT_EQ(callback_->calls(), (std::vector<std::wstring>{std::wstring(L"task state ") +
                                                           kStoppableTask + L" 7 no data"}));
  EXPECT_EQ(capture_.sink().count("Task rtid = "), 0u);
  EXPECT_EQ(Status(kStoppableTask), 1);
  ASSERT_EQ(product.StopTask(rtid), 0);
  ASSERT_TRUE(platform::testing::WaitUntil([&] { return Status(kStoppableTask) == 7; }));
}

TEST_F(TasksSynchronizerTest, OtherActionsAndMissingIdsDoNothing) {
  ASSERT_EQ(client_.CreatePersistentTaskEx(kStoppableTask, kStoppableType, 2, L"idle"), 0);
  sync_->SendTaskAction(kStoppableTask, 3);
  EXPECT_EQ(capture_.sink().count("500 Try to send Action 3 to task :" +
                                  platform::WideToUtf8(kStoppableTask)),
            1u);
  EXPECT_EQ(Status(kStoppableTask), 7);
  EXPECT_TRUE(callback_->calls().empty());

  const std::size_t reads = capture_.sink().count("Try to get status");
  long value = 0;
  QVSTD::precise_time_t time;
  for (const wchar_t* id : {static_cast<const wchar_t*>(nullptr), L""}) {
    ExpectSdkError([&] { sync_->GetTaskStatus(id, &value, nullptr, &time); }, 1187, "szwTaskId");
    ExpectSdkError([&] { sync_->GetTaskCompletion(id, &value, &time); }, 1187, "szwTaskId");
    ExpectSdkError([&] { sync_->SendTaskAction(id, 5); }, 1187, "szwTaskId");
  }
  EXPECT_EQ(capture_.sink().count("Try to get status"), reads);
}

TEST(AgentTaskState, FollowsTheProductState) {
  const std::vector<long> expected = {7, 7, 7, 1, 1, 7, 1, 1, 4, 4, 7, 7};
  for (std::int32_t state = 0; state < static_cast<std::int32_t>(expected.size()); ++state) {
    EXPECT_EQ(ToAgentTaskState(state), expected[static_cast<std::size_t>(state)]) << state;
  }
  EXPECT_EQ(ToAgentTaskState(-1), 7);
}

TEST(AgentTaskState, StoppedIncompleteNeedsAStoppedRunBetweenOneAndNinetyNinePercent) {
  struct Case {
    std::int32_t current;
    std::int32_t last_final;
    std::uint16_t percent;
    bool expected;
  };
  const std::vector<Case> cases = {
      {5, 5, 40, true},   {0, 5, 1, true},   {5, 5, 99, true},  {5, 5, 0, false},
      {5, 5, 100, false}, {3, 5, 40, false}, {9, 5, 40, false}, {5, 9, 40, false},
  };
  for (const Case& c : cases) {
    Settings::TaskInfo info;
    info.RuntimeInfo.CurrentState = c.current;
    info.HistoricalInfo.LastFinalState = c.last_final;
    info.HistoricalInfo.LastCompletePercent = c.percent;
    EXPECT_EQ(IsStoppedIncomplete(info), c.expected)
        << c.current << " " << c.last_final << " " << c.percent;
  }
}

// Answers the real service does not give on demand.
class ScriptedTasks : public testing::FakeTasks {
 public:
  std::int16_t PreparePersistentTaskStart(const std::wstring&, std::wstring& rtid) override {
    rtid = L"rt-1";
    return 0;
  }
  std::int16_t StartTask(const std::wstring& rtid) override {
    started.push_back(rtid);
    return start_status;
  }
  std::int16_t StopTask(const std::wstring&) override { return stop_status; }

  std::vector<std::wstring> started;
  std::int16_t start_status = 0;
  std::int16_t stop_status = 0;
};

class TasksSynchronizerFaultTest : public ::testing::Test {
 protected:
  class Owner : public QVSTD::QVBaseQI {
   public:
    long AddRef() override { return 2; }
    long Release() override { return 1; }
    bool QueryInterface(const char*, void** object) override {
      *object = nullptr;
      return false;
    }
  };

  void StoreTask(const wchar_t* id, int category, std::int32_t state, std::int32_t last_final,
                 std::uint16_t percent, const wchar_t* rtid = L"") {
    Settings::TaskInfo info;
    info.PersistentInfo = Settings::TaskPersistentInfo(id, 0x1006, category, L"scan");
    info.RuntimeInfo.RuntimeTaskId = rtid;
    info.RuntimeInfo.CurrentState = state;
    info.RuntimeInfo.CompletePercent = percent;
    info.HistoricalInfo.LastFinalState = last_final;
    info.HistoricalInfo.LastCompletePercent = percent;
    tasks_->infos[id] = Facade::WriteToBlob(info);
  }

  testing::ScopedCapture capture_;
  Owner owner_;
  std::shared_ptr<ScriptedTasks> tasks_ = std::make_shared<ScriptedTasks>();
  std::shared_ptr<EventNotifierProxy> notifier_ =
      std::make_shared<EventNotifierProxy>(TracerProvider());
  TasksSynchronizer sync_{owner_, TracerProvider(), notifier_, tasks_};
};

TEST_F(TasksSynchronizerFaultTest, AGroupTaskStoppedPartWayIsLoggedAndStillInactive) {
  StoreTask(L"group", 3, 5, 5, 40);
  StoreTask(L"local", 2, 5, 5, 40);
  long state = 0;
  sync_.GetTaskStatus(L"group", &state, nullptr, nullptr);
  EXPECT_EQ(state, 7);
  sync_.GetTaskStatus(L"local", &state, nullptr, nullptr);
  EXPECT_EQ(state, 7);
  EXPECT_EQ(capture_.sink().count("500 'scan' [group] task was completed not completely."), 1u);
  EXPECT_EQ(capture_.sink().count("task was completed not completely"), 1u);
}

TEST_F(TasksSynchronizerFaultTest, RefusedStartRaisesAndRefusedStopIsOnlyLogged) {
  tasks_->start_status = 6;
  try {
    sync_.SendTaskAction(L"t", 5);
    ADD_FAILURE();
  } catch (QVERR::Error* error) {
    EXPECT_EQ(error->code(), 1199);
    error->Release();
  }
  EXPECT_EQ(tasks_->started, std::vector<std::wstring>{L"rt-1"});
  EXPECT_EQ(capture_.sink().count("200 Can'start task. Error code: 6"), 1u);

  StoreTask(L"running", 2, 3, 0, 10, L"rt-2");
  tasks_->stop_status = 4;
  sync_.SendTaskAction(L"running", 0);
  EXPECT_EQ(capture_.sink().count("200 Can't stop task. Error code: 4"), 1u);
}

TEST_F(TasksSynchronizerFaultTest, AnUnreachableServiceFailsEachOperationItsOwnWay) {
  StoreTask(L"t", 2, 3, 0, 10, L"rt");
  long percent = 0;
  sync_.GetTaskCompletion(L"t", &percent, nullptr);
  EXPECT_EQ(percent, 10);
  EXPECT_EQ(capture_.sink().count("500 Try to get complete percent=10%"), 1u);

  tasks_->unreachable = true;
  for (const auto& call : std::vector<std::function<void()>>{
           [&] { sync_.GetTaskCompletion(L"t", &percent, nullptr); },
           [&] { sync_.SendTaskAction(L"t", 0); },
       }) {
    try {
      call();
      ADD_FAILURE();
    } catch (QVERR::Error* error) {
      EXPECT_EQ(error->code(), 1199);
      error->Release();
    }
  }
  EXPECT_EQ(capture_.sink().count(
                "200 Common error occured :TasksSynchronizerImp::GetTaskCompletionmain service "
                "unreachable"),
            1u);
  EXPECT_EQ(capture_.sink().count("200 Common error occured main service unreachable"), 1u);
  // The status read lets nothing out either.
  long state = 0;
  ExpectSdkError([&] { sync_.GetTaskStatus(L"t", &state, nullptr, nullptr); }, 1199, "");
  EXPECT_EQ(capture_.sink().count("200 Common error occured :TasksSynchronizerImp::GetTaskStatus: "
                                  "main service unreachable"),
            1u);
}

TEST_F(TasksSynchronizerFaultTest, WhatIsNoStandardExceptionStillAnswers1199) {
  StoreTask(L"t", 2, 3, 0, 10, L"rt");
  tasks_->throw_other = true;
  long value = 0;
  ExpectSdkError([&] { sync_.GetTaskStatus(L"t", &value, nullptr, nullptr); }, 1199, "");
  ExpectSdkError([&] { sync_.GetTaskCompletion(L"t", &value, nullptr); }, 1199, "");
  for (long action : {0L, 5L}) {
    ExpectSdkError([&] { sync_.SendTaskAction(L"t", action); }, 1199, "");
  }
  EXPECT_EQ(capture_.sink().count("unknown exception"), 4u);
}

}  // namespace
}  // namespace VELTA::CVN
