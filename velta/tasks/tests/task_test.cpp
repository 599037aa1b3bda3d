#include "velta/tasks/task.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "logging/testing/capture_sink.h"
#include "velta/tasks/tests/recording_signal_sink.h"
#include "velta/tasks/tests/task_log_capture.h"
#include "platform/base/testing/wait.h"
#include "settings/tasks/task_result_holder.h"
#include "settings/tasks/task_settings_holder.h"
#include "tool/system/error.h"
#include "velta/tasks/task_names.h"

namespace VELTA::BL {
namespace {

// A task whose work the test gives; it runs inside the common frame.
template <class Trait>
class WorkTask final : public TaskImpl<0x1001, Trait> {
 public:
  WorkTask(const TaskCreation& creation, std::function<void(WorkTask&)> work)
      : TaskImpl<0x1001, Trait>(creation), work_(std::move(work)) {}
  void Run() override {
    this->RunFrame([this] { work_(*this); }, {L"done", L"failed"});
  }
  using Task::IsCancellationRequested;
  template <class Holder>
  Holder& SettingsAs() const {
    return this->template SettingsHolderAs<Holder>();
  }
  using Task::SetCompletePercent;
  using Task::ThrowIfCanceled;

 private:
  std::function<void(WorkTask&)> work_;
};

using NormalTask = WorkTask<NormalPriorityTaskTrait>;
using LowTask = WorkTask<LowPriorityTaskTrait>;

struct TaskTest : ::testing::Test {
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  TaskCreation Creation() { return {1, L"p-1", L"r-1", L"test task", nullptr, sink}; }

};

TEST_F(TaskTest, ARunThatSucceedsCommitsCompletedWithTheSuccessComment) {
  NormalTask task(Creation(), [](NormalTask&) {});
  task.Start();
  ASSERT_TRUE(sink->WaitForState(9));
  auto result = task.GetResult();
  EXPECT_EQ(sink->States(), (std::vector<std::pair<int, int>>{{2, 0}, {3, 0}, {9, 0}}));
  EXPECT_EQ(result->GetResult().SystemErrorCode, 0u);
  EXPECT_EQ(result->GetResult().Comment, L"done");
  EXPECT_TRUE(task.IsFinished());
  EXPECT_FALSE(task.Stop());  // ended: nothing more is raised
  EXPECT_EQ(sink->States().size(), 3u);
}

// How each kind of failure ends a run.
struct FailureCase {
  const char* name;
  std::function<void()> fail;
  std::uint32_t error;
  std::wstring comment;
  std::string back_trace;
};

TEST_F(TaskTest, FailuresEndFailedWithReason113AndTheirCodeAndText) {
  const FailureCase cases[] = {
      {"win32", [] { throw error::win32exception(1326, "x", 1, "no logon"); }, 1326, L"failed",
       "winapi error occured at source x(1): error code 1326, no logon"},
      {"standard", [] { throw std::runtime_error("disk gone"); }, 1287, L"exception occured",
       "disk gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink = std::make_shared<RecordingSink>();
    NormalTask task(Creation(), [&](NormalTask&) { c.fail(); });
    task.Start();
    ASSERT_TRUE(sink->WaitForState(8));
    auto result = task.GetResult();
    EXPECT_EQ(sink->States().back(), (std::pair<int, int>{8, 113}));
    EXPECT_EQ(result->GetResult().SystemErrorCode, c.error);
    EXPECT_EQ(result->GetResult().Comment, c.comment);
    EXPECT_EQ(result->GetResult().BackTrace, c.back_trace);
  }
}

TEST_F(TaskTest, ASettingsHolderOfAnotherTypeEndsFailed1287) {
  auto creation = Creation();
  creation.settings = detail::CreateDefaultTaskSettingsHolder(0x1004);  // ExecuteCommand
  NormalTask task(creation, [](NormalTask& self) {
    self.SettingsAs<Settings::TaskSettingsHolder<Settings::RemoveFileSettings>>();
  });
  task.Start();
  ASSERT_TRUE(sink->WaitForState(8));
  auto result = task.GetResult();
  EXPECT_EQ(result->GetResult().SystemErrorCode, 1287u);
  EXPECT_EQ(result->GetResult().Comment, L"exception occured");
  EXPECT_EQ(sink->States().back(), (std::pair<int, int>{8, 113}));
}

TEST_F(TaskTest, StopCancelsTheRunWhichRecordsTheCancellationButNoState) {
  NormalTask task(Creation(), [](NormalTask& self) {
    while (!self.IsCancellationRequested()) std::this_thread::yield();
    self.ThrowIfCanceled();
  });
  task.Start();
  ASSERT_TRUE(sink->WaitForState(3));
  EXPECT_FALSE(task.IsFinished());
  EXPECT_TRUE(task.Stop());
  EXPECT_EQ(sink->States(),
            (std::vector<std::pair<int, int>>{{2, 0}, {3, 0}, {4, 0}, {5, 0}}));
  auto result = task.GetResult();
  EXPECT_EQ(result->GetResult().SystemErrorCode, 1223u);
  EXPECT_EQ(result->GetResult().Comment, L"task execution canceled");
}

TEST_F(TaskTest, ALowPriorityRunIsBoostedBackWhenStoppedBeforeItsCancellationHandler) {
  TakeTaskChannel();
  logging::testing::ScopedCapture log("task");
  LowTask task(Creation(), [](LowTask& self) {
    while (!self.IsCancellationRequested()) std::this_thread::yield();
    self.ThrowIfCanceled();
  });
  task.Start();
  ASSERT_TRUE(sink->WaitForState(3));
  EXPECT_TRUE(task.Stop());
  const auto lines = log->lines();
  auto find = [&](const std::string& part) {
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (lines[i].find(part) != std::string::npos) return i;
    return lines.size();
  };
  const auto boosted = find("500 Task boosted: 1, ptid = p-1, rtid = r-1");
  const auto canceled = find("300 Task execution canceled: ");
  ASSERT_LT(boosted, lines.size());
  ASSERT_LT(canceled, lines.size());
  EXPECT_LT(boosted, canceled);
  EXPECT_LT(find("Task use low priority. Registered cancel callback: ptid = p-1"), boosted);
  EXPECT_LT(find("Starting task: ptid = p-1, rtid = r-1, low priority = true"), boosted);
}

TEST_F(TaskTest, CompletePercentAbove100IsReportedAs99) {
  NormalTask task(Creation(), [](NormalTask& self) {
    self.SetCompletePercent(150);
    self.SetCompletePercent(100);
    self.SetCompletePercent(0);
  });
  task.Start();
  ASSERT_TRUE(sink->WaitForState(9));
  EXPECT_EQ(sink->Percents(), (std::vector<int>{99, 100, 0}));
}

TEST_F(TaskTest, ATaskWithoutAJobIsAnInvalidOperation) {
  NormalTask task(Creation(), [](NormalTask&) {});
  EXPECT_THROW(task.IsFinished(), Concurrency::invalid_operation);
  EXPECT_THROW(task.Stop(), Concurrency::invalid_operation);
}

TEST(TaskNames, StatesTypesCategoriesAndProductErrors) {
  EXPECT_STREQ(TaskStateToString(9), "Completed");
  EXPECT_STREQ(TaskStateToString(10), "Invalid Task State");
  EXPECT_STREQ(TaskTypeToString(0x1008), L"CreateMemoryDump");
  EXPECT_STREQ(TaskTypeToString(0x2002), L"Invalid Task Type");
  const char* categories[] = {"Unknown", "SystemLocal", "UserLocal", "Group", "GroupLocal",
                              "Invalid Task Category"};
  for (int i = 0; i < 6; ++i) EXPECT_STREQ(TaskCategoryToString(i), categories[i]);
  EXPECT_STREQ(TaskCategoryToString(-1), "Invalid Task Category");
  const std::pair<std::uint32_t, std::uint32_t> errors[] = {
      {5, 5},    {6, 87},    {10, 1168}, {11, 1115}, {14, 1223}, {15, 86},
      {21, 13},  {111, 160}, {0, 1287},  {7, 1287},  {0x1000A, 1168}, {0xFFFF, 1287}};
  for (auto [product, win32] : errors) EXPECT_EQ(ProductErrorToWin32(product), win32) << product;
}

}  // namespace
}  // namespace VELTA::BL
