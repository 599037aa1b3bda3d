#include "platform/mgmtsdk/qvsch.h"

#include "platform/mgmtsdk/qverr.h"

namespace QVSCH {
namespace {

constexpr char kModule[] = "QVSCH";
constexpr long kErrorBadArgument = 5;

void CheckOut(const void* out, const char* argument) {
  if (out == nullptr) {
    QVERR_throwError(kModule, kErrorBadArgument, __FILE__, __LINE__, L"null out pointer", argument);
  }
}

class ScheduleImpl : public Schedule {
 public:
  ScheduleType GetType() const override { return type_; }
  void SetType(ScheduleType type) override { type_ = type; }
  void Clone(Schedule** copy) const override {
    CheckOut(copy, "copy");
    auto* schedule = new QVSTD::RcClassImpl<ScheduleImpl>();
    schedule->type_ = type_;
    *copy = schedule;
  }

 private:
  ScheduleType type_ = SCH_TYPE_NONE;
};

class TaskImpl : public Task {
 public:
  void SetSchedule(Schedule* schedule) override {
    schedule_ = QVSTD::AutoPtr<Schedule>::Share(schedule);
  }
  void GetSchedule(Schedule** schedule) const override {
    CheckOut(schedule, "schedule");
    *schedule = QVSTD::AutoPtr<Schedule>::Share(schedule_.get()).release();
  }

 private:
  QVSTD::AutoPtr<Schedule> schedule_;
};

}  // namespace
}  // namespace QVSCH

void QVSCH_CreateEmptySchedule(QVSCH::Schedule** schedule) {
  QVSCH::CheckOut(schedule, "schedule");
  *schedule = new QVSTD::RcClassImpl<QVSCH::ScheduleImpl>();
}

void QVSCH_CreateTask(QVSCH::Task** task) {
  QVSCH::CheckOut(task, "task");
  *task = new QVSTD::RcClassImpl<QVSCH::TaskImpl>();
}
