// Schedules and scheduled tasks of the management SDK: the objects through
// which the network agent and a connector exchange when a task runs. Both
// are counted objects; a creating call hands out one reference.
#pragma once

#include "platform/mgmtsdk/qvstd.h"

namespace QVSCH {

// How a schedule starts its task. An empty schedule starts nothing.
enum ScheduleType : long {
  SCH_TYPE_NONE = 0,
  SCH_TYPE_MANUALLY = 1,
};

class Schedule : public QVSTD::QVBase {
 public:
  virtual ScheduleType GetType() const = 0;
  virtual void SetType(ScheduleType type) = 0;
  // A new schedule with the same contents.
  virtual void Clone(Schedule** copy) const = 0;
};

// A task as the agent schedules it: for now only its schedule.
class Task : public QVSTD::QVBase {
 public:
  // Holds its own reference to the schedule (null holds none).
  virtual void SetSchedule(Schedule* schedule) = 0;
  // The held schedule with one added reference, or null for none.
  virtual void GetSchedule(Schedule** schedule) const = 0;
};

}  // namespace QVSCH

// A schedule of type SCH_TYPE_NONE.
void QVSCH_CreateEmptySchedule(QVSCH::Schedule** schedule);
// A task without a schedule.
void QVSCH_CreateTask(QVSCH::Task** task);
