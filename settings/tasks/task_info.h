// The records that describe a response task besides its settings and result:
// who it is, under which account it runs, when it starts, how its current run
// goes and how its last run ended, and the lists of them the control
// interface hands out.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>

#include "settings/serialization/conventions.h"

namespace VELTA::Settings {

// Keeps the run-as password out of files in the clear: the writer of
// TaskRunAsInfo stores Protect(password), the reader gives back
// Unprotect(stored). The settings store binds the machine's data protection
// here; without a binding the bytes pass unchanged.
class TaskSecretProtector {
 public:
  virtual ~TaskSecretProtector() = default;
  virtual ByteVector Protect(const ByteVector& clear) const = 0;
  virtual ByteVector Unprotect(const ByteVector& stored) const = 0;
};

// Binds the protector for the whole process (nullptr: pass-through).
void SetTaskSecretProtector(std::shared_ptr<const TaskSecretProtector> protector);
std::shared_ptr<const TaskSecretProtector> GetTaskSecretProtector();

struct TaskRunAsInfo {
  bool Enable = false;
  std::wstring ImpersonationLogin;
  // A secret: never logged; stored through the bound protector.
  ByteVector ImpersonationPassword;
};

enum class TaskScheduleFrequency : std::int32_t {
  NotScheduled = 0,
  Hourly = 1,
  Daily = 2,
  Weekly = 3,
  AtApplicationStart = 4,
  AfterUpdate = 5,
  Once = 6,
};

struct TaskSchedule {
  bool Enable = false;
  std::int64_t ActivateTime = 0;
  bool EnableDeactivate = false;
  std::int64_t DeactivateTime = 0;
  TaskScheduleFrequency Frequency = TaskScheduleFrequency::NotScheduled;
  std::uint16_t UnitCount = 1;
  std::uint8_t DaysOfWeek = 2;  // bit n = week day n, 0 = Sunday
  std::uint32_t StartTime = 0;
  bool EnableDurationLimit = false;
  std::uint32_t DurationLimit = 60;  // minutes
  bool EnableSuspend = false;
  std::uint32_t SuspendFrom = 0;  // seconds after local midnight
  std::uint32_t SuspendTill = 0;
  bool RunMissedTasks = false;
  bool EnableRandomizationPeriod = false;
  std::uint16_t RandomizationPeriod = 60;  // seconds
};

// Period of a periodic schedule in seconds; 0 for the kinds without one and
// for a periodic schedule of zero units.
std::int64_t SchedulePeriodSeconds(const TaskSchedule& schedule);

// False for a periodic schedule that never fires: hourly, daily or weekly with
// UnitCount 0, or weekly without a day. Such a schedule is read and kept like
// any other (the task stays listed); the scheduler never starts it.
bool ScheduleCanRun(const TaskSchedule& schedule);

struct TaskPersistentInfo {
  std::wstring PersistentTaskId;
  std::int32_t Type = 0;
  std::int32_t Category = 0;
  std::wstring Name;
  std::wstring Alias;
  std::wstring Description;
  std::int64_t CreationTime = 0;

  TaskPersistentInfo();
  TaskPersistentInfo(std::wstring id, std::int32_t type, std::int32_t category, std::wstring name);
  TaskPersistentInfo(std::wstring id, std::int32_t type, std::int32_t category, std::wstring name,
                     std::int64_t creation_time);
};

struct TaskRuntimeInfo {
  std::wstring PersistentTaskId;
  std::wstring RuntimeTaskId;
  std::int32_t CurrentState = 0;
  std::int32_t PreviousState = 0;
  std::uint16_t CompletePercent = 0;
  std::int64_t StartTime = -1;
  std::int64_t EstimatedFinishTime = -1;

  TaskRuntimeInfo() = default;
  TaskRuntimeInfo(std::wstring persistent_id, std::wstring runtime_id, std::int32_t current_state,
                  std::int32_t previous_state, std::uint16_t complete_percent,
                  std::int64_t start_time, std::int64_t estimated_finish_time);
};

struct TaskHistoricalInfo {
  std::wstring PersistentTaskId;
  std::wstring LastRuntimeTaskId;
  std::int32_t LastFinalState = 0;
  std::int64_t LastStartTime = -1;
  std::int64_t LastFinishTime = -1;
  std::int64_t LastCompletedTime = -1;
  std::uint16_t LastCompletePercent = 0;

  TaskHistoricalInfo() = default;
  TaskHistoricalInfo(std::wstring persistent_id, std::wstring last_runtime_id,
                     std::int32_t last_final_state, std::int64_t last_start_time,
                     std::int64_t last_finish_time, std::int64_t last_completed_time,
                     std::uint16_t last_complete_percent);
};

struct TaskInfo {
  TaskPersistentInfo PersistentInfo;
  TaskRuntimeInfo RuntimeInfo;
  TaskHistoricalInfo HistoricalInfo;
  TaskSchedule ActualSchedule;
};

struct TaskInfoList {
  RecordList<TaskInfo> Items;
};

struct TaskRuntimeInfoList {
  RecordList<TaskRuntimeInfo> Items;
};

struct TaskSchemaDefaults : SchemaDefaults {
  static constexpr SerializerFamily kFamily = SerializerFamily::Tasks;
  static constexpr std::uint16_t kMinor = 0;
};

template <>
struct Schema<TaskRunAsInfo> : TaskSchemaDefaults {
  static constexpr auto Fields() {
    using S = TaskRunAsInfo;
    return std::tuple{MakeField(1, L"Enable", 0, &S::Enable),
                      MakeField(2, L"ImpersonationLogin", 0, &S::ImpersonationLogin),
                      MakeField(3, L"ImpersonationPassword", 0, &S::ImpersonationPassword)};
  }
};

template <>
struct Schema<TaskSchedule> : TaskSchemaDefaults {
  static constexpr auto Fields() {
    using S = TaskSchedule;
    return std::tuple{MakeField(1, L"Enable", 0, &S::Enable),
                      MakeField(2, L"ActivateTime", 0, &S::ActivateTime),
                      MakeField(3, L"EnableDeactivate", 0, &S::EnableDeactivate),
                      MakeField(4, L"DeactivateTime", 0, &S::DeactivateTime),
                      MakeField(5, L"Frequency", 0, &S::Frequency),
                      MakeField(6, L"UnitCount", 0, &S::UnitCount),
                      MakeField(7, L"DaysOfWeek", 0, &S::DaysOfWeek),
                      MakeField(8, L"StartTime", 0, &S::StartTime),
                      MakeField(9, L"EnableDurationLimit", 0, &S::EnableDurationLimit),
                      MakeField(10, L"DurationLimit", 0, &S::DurationLimit),
                      MakeField(11, L"EnableSuspend", 0, &S::EnableSuspend),
                      MakeField(12, L"SuspendFrom", 0, &S::SuspendFrom),
                      MakeField(13, L"SuspendTill", 0, &S::SuspendTill),
                      MakeField(14, L"RunMissedTasks", 0, &S::RunMissedTasks),
                      MakeField(15, L"EnableRandomizationPeriod", 0, &S::EnableRandomizationPeriod),
                      MakeField(16, L"RandomizationPeriod", 0, &S::RandomizationPeriod)};
  }
};

template <>
struct Schema<TaskPersistentInfo> : TaskSchemaDefaults {
  static constexpr auto Fields() {
    using S = TaskPersistentInfo;
    return std::tuple{MakeField(1, L"PersistentTaskId", 0, &S::PersistentTaskId),
                      MakeField(2, L"Type", 0, &S::Type),
                      MakeField(3, L"Category", 0, &S::Category),
                      MakeField(4, L"Name", 0, &S::Name),
                      MakeField(5, L"Alias", 0, &S::Alias),
                      MakeField(6, L"Description", 0, &S::Description),
                      MakeField(7, L"CreationTime", 0, &S::CreationTime)};
  }
};

template <>
struct Schema<TaskRuntimeInfo> : TaskSchemaDefaults {
  static constexpr auto Fields() {
    using S = TaskRuntimeInfo;
    return std::tuple{MakeField(1, L"PersistentTaskId", 0, &S::PersistentTaskId),
                      MakeField(2, L"RuntimeTaskId", 0, &S::RuntimeTaskId),
                      MakeField(3, L"CurrentState", 0, &S::CurrentState),
                      MakeField(4, L"PreviousState", 0, &S::PreviousState),
                      MakeField(5, L"CompletePercent", 0, &S::CompletePercent),
                      MakeField(6, L"StartTime", 0, &S::StartTime),
                      MakeField(7, L"EstimatedFinishTime", 0, &S::EstimatedFinishTime)};
  }
};

template <>
struct Schema<TaskHistoricalInfo> : TaskSchemaDefaults {
  static constexpr auto Fields() {
    using S = TaskHistoricalInfo;
    return std::tuple{MakeField(1, L"PersistentTaskId", 0, &S::PersistentTaskId),
                      MakeField(2, L"LastRuntimeTaskId", 0, &S::LastRuntimeTaskId),
                      MakeField(3, L"LastFinalState", 0, &S::LastFinalState),
                      MakeField(4, L"LastStartTime", 0, &S::LastStartTime),
                      MakeField(5, L"LastFinishTime", 0, &S::LastFinishTime),
                      MakeField(6, L"LastCompletedTime", 0, &S::LastCompletedTime),
                      MakeField(7, L"LastCompletePercent", 0, &S::LastCompletePercent)};
  }
};

template <>
struct Schema<TaskInfo> : TaskSchemaDefaults {
  static constexpr auto Fields() {
    using S = TaskInfo;
    return std::tuple{MakeField(1, L"PersistentInfo", 0, &S::PersistentInfo),
                      MakeField(2, L"RuntimeInfo", 0, &S::RuntimeInfo),
                      MakeField(3, L"HistoricalInfo", 0, &S::HistoricalInfo),
                      MakeField(4, L"ActualSchedule", 0, &S::ActualSchedule)};
  }
};

template <>
struct Schema<TaskInfoList> : TaskSchemaDefaults {
  static constexpr auto Fields() {
    return std::tuple{MakeField(1, L"Items", 0, &TaskInfoList::Items)};
  }
};

template <>
struct Schema<TaskRuntimeInfoList> : TaskSchemaDefaults {
  static constexpr auto Fields() {
    return std::tuple{MakeField(1, L"Items", 0, &TaskRuntimeInfoList::Items)};
  }
};

namespace detail {
// The run-as record goes through the secret protector.
template <>
void WriteStruct<Form::Plain, TaskRunAsInfo>(const TaskRunAsInfo& s, IContainer& container);
template <>
void ReadStruct<Form::Plain, TaskRunAsInfo>(TaskRunAsInfo& s, const IContainer& container);
}  // namespace detail

#define VELTA_TASK_RECORD_FORMS(PREFIX, R)                  \
  PREFIX template void Serialize<R>(const R&, IContainer&); \
  PREFIX template void Deserialize<R>(R&, const IContainer&)

VELTA_TASK_RECORD_FORMS(extern, TaskRunAsInfo);
VELTA_TASK_RECORD_FORMS(extern, TaskSchedule);
VELTA_TASK_RECORD_FORMS(extern, TaskPersistentInfo);
VELTA_TASK_RECORD_FORMS(extern, TaskRuntimeInfo);
VELTA_TASK_RECORD_FORMS(extern, TaskHistoricalInfo);
VELTA_TASK_RECORD_FORMS(extern, TaskInfo);
VELTA_TASK_RECORD_FORMS(extern, TaskInfoList);
VELTA_TASK_RECORD_FORMS(extern, TaskRuntimeInfoList);

}  // namespace VELTA::Settings
