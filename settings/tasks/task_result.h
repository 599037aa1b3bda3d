// The common task result record and the envelope every task result is
// written in: "__VersionInfo" of the result, the record under key 1
// "TaskResult", then the result's own keys from 2 upwards.
//
// A result class derives from TaskResult and describes its own keys with
// ResultSchema<R> (same shape as Schema<S>, without the "TaskResult" key):
//   template <> struct ResultSchema<MyResult> : TaskResultSchema<0> {
//     static constexpr auto Fields() { return std::tuple{MakeField(2, L"Items", 0,
//     &MyResult::Items)}; }
//   };
// Optional: a static AfterRead(R&, const VersionInfo&) run once all keys are read.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "settings/serialization/conventions.h"
#include "settings/tasks/int32_array.h"
#include "settings/tasks/task_info.h"

namespace VELTA::Settings {

struct TaskResult {
  std::uint32_t TaskType = 0;
  std::uint32_t SystemErrorCode = 0;
  std::wstring Comment;
  std::string BackTrace;
};

inline constexpr Tag kTaskResultTag{1, L"TaskResult"};

template <>
struct Schema<TaskResult> : TaskSchemaDefaults {
  static constexpr auto Fields() {
    using S = TaskResult;
    return std::tuple{MakeField(1, L"TaskType", 0, &S::TaskType),
                      MakeField(2, L"SystemErrorCode", 0, &S::SystemErrorCode),
                      MakeField(3, L"Comment", 0, &S::Comment),
                      MakeField(4, L"BackTrace", 0, &S::BackTrace)};
  }
};

template <class R>
struct ResultSchema;

template <std::uint16_t Minor>
struct TaskResultSchema : TaskSchemaDefaults {
  static constexpr std::uint16_t kMinor = Minor;
};

template <class R>
concept DescribedResult = std::is_base_of_v<TaskResult, R> && requires {
  ResultSchema<R>::kMinor;
  ResultSchema<R>::Fields();
};

template <DescribedResult R>
void Serialize(const R& result, IContainer& container) {
  using Rs = ResultSchema<R>;
  WriteVersionInfo(container, VersionInfo{Rs::kMajor, Rs::kMinor});
  Serialize(static_cast<const TaskResult&>(result), *container.CreateContainer(kTaskResultTag));
  std::apply(
      [&](const auto&... field) {
        (detail::WriteField<Form::Plain>(container, field.tag(), result.*(field.member)), ...);
      },
      Rs::Fields());
}

// Reads into a copy and moves it into place only when the whole result read,
// like every other reader of the settings family.
template <DescribedResult R>
void Deserialize(R& result, const IContainer& container) {
  using Rs = ResultSchema<R>;
  const VersionInfo version = ReadVersionInfo(container);
  CheckVersion(version, Rs::kMajor, Rs::kFamily);
  R fresh(result);
  detail::ReadStruct<Form::Plain>(static_cast<TaskResult&>(fresh),
                                  *container.GetContainer(kTaskResultTag));
  std::apply(
      [&](const auto&... field) {
        ((version.minor >= field.since
              ? detail::ReadField<Form::Plain>(container, field.tag(), fresh.*(field.member))
              : void()),
         ...);
      },
      Rs::Fields());
  if constexpr (requires { Rs::AfterRead(fresh, version); }) Rs::AfterRead(fresh, version);
  result = std::move(fresh);
}

VELTA_TASK_RECORD_FORMS(extern, TaskResult);

}  // namespace VELTA::Settings
