/*
 * Holds the process-wide secret protector, the schedule arithmetic, the constructors of the task
 * records and the special reading and writing of the run-as record. A non-empty password goes
 * through the bound protector on its way out and back through it on its way in. The binding
 * therefore has to be in place before such records are read or written, and has to be able to undo
 * what the earlier one did. The macro lines at the end instantiate the serializers that the header
 * declares extern.
 */
#include "settings/tasks/task_info.h"

#include <algorithm>
#include <mutex>

#include "extlib/cctool/include/cctool/serialization/errors.h"
#include "settings/tasks/plain_fields.h"

namespace VELTA::Settings {

namespace {

// Guards g_protector: replacing a shared_ptr while another thread copies it would be a data race.
std::mutex g_protector_mutex;
std::shared_ptr<const TaskSecretProtector> g_protector;

// The fill comes first because clear() alone sets the size to zero and leaves the old bytes in the
// buffer.
void Wipe(ByteVector& bytes) {
  std::fill(bytes.begin(), bytes.end(), std::uint8_t{0});
  bytes.clear();
}

}  // namespace

void SetTaskSecretProtector(std::shared_ptr<const TaskSecretProtector> protector) {
  std::lock_guard lock(g_protector_mutex);
  g_protector = std::move(protector);
}

// Returns its own shared_ptr, so a caller's protector stays alive through its call even if another
// thread binds a new one meanwhile. The lock is not held while the protector works.
std::shared_ptr<const TaskSecretProtector> GetTaskSecretProtector() {
  std::lock_guard lock(g_protector_mutex);
  return g_protector;
}

std::int64_t SchedulePeriodSeconds(const TaskSchedule& schedule) {
  // Widened before the multiplication: 65535 weeks are 39635568000 seconds, which does not fit in
  // 32 bits.
  const std::int64_t units = schedule.UnitCount;
  switch (schedule.Frequency) {
    case TaskScheduleFrequency::Hourly:
      // Six units give 21600 seconds, a run every six hours.
      return units * 3600;
    case TaskScheduleFrequency::Daily:
      return units * 86400;
    case TaskScheduleFrequency::Weekly:
      return units * 604800;
    default:
      return 0;
  }
}

bool ScheduleCanRun(const TaskSchedule& schedule) {
  switch (schedule.Frequency) {
    case TaskScheduleFrequency::Hourly:
    case TaskScheduleFrequency::Daily:
      return schedule.UnitCount != 0;
    // Weekly needs a day bit as well. The default DaysOfWeek of 2 sets bit 1, Monday, and passes.
    case TaskScheduleFrequency::Weekly:
      return schedule.UnitCount != 0 && schedule.DaysOfWeek != 0;
    default:
      // The remaining kinds have no unit count to test, so even NotScheduled gives true. Enable
      // and the activation times are not looked at here either; callers must check them
      // separately.
      return true;
  }
}

// A default-made record carries the current time, not the 0 of the member's initializer.
TaskPersistentInfo::TaskPersistentInfo() : CreationTime(CurrentUnixSeconds()) {}

TaskPersistentInfo::TaskPersistentInfo(std::wstring id, std::int32_t type, std::int32_t category,
                                       std::wstring name)
    : TaskPersistentInfo(std::move(id), type, category, std::move(name), CurrentUnixSeconds()) {}

TaskPersistentInfo::TaskPersistentInfo(std::wstring id, std::int32_t type, std::int32_t category,
                                       std::wstring name, std::int64_t creation_time)
    : PersistentTaskId(std::move(id)),
      Type(type),
      Category(category),
      Name(std::move(name)),
      CreationTime(creation_time) {}

TaskRuntimeInfo::TaskRuntimeInfo(std::wstring persistent_id, std::wstring runtime_id,
                                 std::int32_t current_state, std::int32_t previous_state,
                                 std::uint16_t complete_percent, std::int64_t start_time,
                                 std::int64_t estimated_finish_time)
    : PersistentTaskId(std::move(persistent_id)),
      RuntimeTaskId(std::move(runtime_id)),
      CurrentState(current_state),
      PreviousState(previous_state),
      CompletePercent(complete_percent),
      StartTime(start_time),
      EstimatedFinishTime(estimated_finish_time) {}

TaskHistoricalInfo::TaskHistoricalInfo(std::wstring persistent_id, std::wstring last_runtime_id,
                                       std::int32_t last_final_state, std::int64_t last_start_time,
                                       std::int64_t last_finish_time,
                                       std::int64_t last_completed_time,
                                       std::uint16_t last_complete_percent)
    : PersistentTaskId(std::move(persistent_id)),
      LastRuntimeTaskId(std::move(last_runtime_id)),
      LastFinalState(last_final_state),
      LastStartTime(last_start_time),
      LastFinishTime(last_finish_time),
      LastCompletedTime(last_completed_time),
      LastCompletePercent(last_complete_percent) {}

namespace detail {

template <>
void WriteStruct<Form::Plain, TaskRunAsInfo>(const TaskRunAsInfo& s, IContainer& container) {
  // Works on a separate record, so the caller's keeps its clear password while the protected bytes
  // are written.
  TaskRunAsInfo stored;
  stored.Enable = s.Enable;
  stored.ImpersonationLogin = s.ImpersonationLogin;
  // An empty password stays empty: there is nothing to hide, and readers
  // must see "no password" as such.
  if (!s.ImpersonationPassword.empty()) {
    if (auto protector = GetTaskSecretProtector())
      stored.ImpersonationPassword = protector->Protect(s.ImpersonationPassword);
    else
      stored.ImpersonationPassword = s.ImpersonationPassword;
  }
  // The fields go out through the plain helper because WriteStruct for this type would call this
  // same function again.
  tasks::WritePlainStruct(stored, container);
  Wipe(stored.ImpersonationPassword);
}

template <>
void ReadStruct<Form::Plain, TaskRunAsInfo>(TaskRunAsInfo& s, const IContainer& container) {
  // Fills the fields as stored; until the step below, the password is still in its protected form.
  tasks::ReadPlainStruct(s, container);
  if (!s.ImpersonationPassword.empty()) {
    if (auto protector = GetTaskSecretProtector()) {
      // Moved out first, so that the input of Unprotect and the field receiving its result are
      // separate vectors.
      ByteVector stored = std::move(s.ImpersonationPassword);
      s.ImpersonationPassword = protector->Unprotect(stored);
    }
  }
}

}  // namespace detail

// The empty first argument makes these instantiation definitions. A record added to the header's
// extern list needs its line here too, or its users will not link.
VELTA_TASK_RECORD_FORMS(, TaskRunAsInfo);
VELTA_TASK_RECORD_FORMS(, TaskSchedule);
VELTA_TASK_RECORD_FORMS(, TaskPersistentInfo);
VELTA_TASK_RECORD_FORMS(, TaskRuntimeInfo);
VELTA_TASK_RECORD_FORMS(, TaskHistoricalInfo);
VELTA_TASK_RECORD_FORMS(, TaskInfo);
VELTA_TASK_RECORD_FORMS(, TaskInfoList);
VELTA_TASK_RECORD_FORMS(, TaskRuntimeInfoList);

}  // namespace VELTA::Settings
