#include "platform/mgmtsdk/qvsch.h"

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>

#include "platform/mgmtsdk/qverr.h"

namespace {

using QVSTD::AutoPtr;

TEST(QvschSchedule, AnEmptyScheduleStartsNothingAndCopiesItsType) {
  AutoPtr<QVSCH::Schedule> schedule;
  QVSCH_CreateEmptySchedule(schedule.out());
  ASSERT_TRUE(schedule);
  EXPECT_EQ(schedule->GetType(), QVSCH::SCH_TYPE_NONE);
  schedule->SetType(QVSCH::SCH_TYPE_MANUALLY);
  AutoPtr<QVSCH::Schedule> copy;
  schedule->Clone(copy.out());
  ASSERT_TRUE(copy);
  EXPECT_NE(copy.get(), schedule.get());
  EXPECT_EQ(copy->GetType(), QVSCH::SCH_TYPE_MANUALLY);
  // The copy is its own object.
  copy->SetType(QVSCH::SCH_TYPE_NONE);
  EXPECT_EQ(schedule->GetType(), QVSCH::SCH_TYPE_MANUALLY);
}

TEST(QvschTask, HoldsItsOwnReferenceToTheScheduleItIsGiven) {
  AutoPtr<QVSCH::Task> task;
  QVSCH_CreateTask(task.out());
  ASSERT_TRUE(task);
  AutoPtr<QVSCH::Schedule> none;
  task->GetSchedule(none.out());
  EXPECT_FALSE(none);

  QVSCH::Schedule* schedule = nullptr;
  QVSCH_CreateEmptySchedule(&schedule);
  task->SetSchedule(schedule);
  // The creator's reference goes; the task's keeps the schedule alive.
  EXPECT_EQ(schedule->Release(), 1);
  AutoPtr<QVSCH::Schedule> held;
  task->GetSchedule(held.out());
  EXPECT_EQ(held.get(), schedule);
  EXPECT_EQ(held->GetType(), QVSCH::SCH_TYPE_NONE);
  // One for the task, one for `held`, one for this call.
  EXPECT_EQ(held->AddRef(), 3);
  held->Release();

  task->SetSchedule(nullptr);
  AutoPtr<QVSCH::Schedule> cleared;
  task->GetSchedule(cleared.out());
  EXPECT_FALSE(cleared);
  EXPECT_EQ(held->AddRef(), 2);  // the task dropped its reference
  held->Release();
}

TEST(QvschObjects, NullOutPointersRaiseTheSdkError) {
  for (const auto& call : std::initializer_list<std::function<void()>>{
           [] { QVSCH_CreateEmptySchedule(nullptr); },
           [] { QVSCH_CreateTask(nullptr); },
       }) {
    try {
      call();
      ADD_FAILURE() << "no error";
    } catch (QVERR::Error* error) {
      EXPECT_EQ(error->module(), "QVSCH");
      error->Release();
    }
  }
}

}  // namespace
