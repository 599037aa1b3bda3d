// The result events of the managed-detection tasks and of the isolation and
// prevention switches: one immutable class per task and result, named
// VELTA::Messages::MDR::task::<task>::<result>, and the untrusted task list.
// The task results carry the cloud's task id and a status fixed by the class
// (revealed takes 7, 8 or 9 from its creator).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "velta/messages/event.h"

namespace VELTA::Messages::MDR::task {

using Md5 = std::array<std::uint8_t, 16>;

// The codes by which the cloud task list and the cloud channel name the tasks.
inline constexpr std::int32_t kGetFile = 1;
inline constexpr std::int32_t kIsolateHost = 2;
inline constexpr std::int32_t kRevealHost = 3;
inline constexpr std::int32_t kRemoveRegistry = 4;
inline constexpr std::int32_t kDumpMemory = 5;
inline constexpr std::int32_t kIsolateHostEdr = 9;
inline constexpr std::int32_t kPreventEdr = 10;

// Statuses of the task results.
inline constexpr std::int32_t kCompleted = 0;
inline constexpr std::int32_t kNotFound = 1;
inline constexpr std::int32_t kFileTooLarge = 2;
inline constexpr std::int32_t kTimeout = 3;
inline constexpr std::int32_t kAccepted = 4;
inline constexpr std::int32_t kInvalidParameters = 5;
inline constexpr std::int32_t kFailed = 6;
inline constexpr std::int32_t kSuperseded = 10;

template <class C, std::int32_t Status>
class TaskResult : public telemetry::events::Event<C> {
 public:
  explicit TaskResult(std::string id) : task_id(std::move(id)) {}
  const std::string task_id;
  const std::int32_t status = Status;
};

// Results with an optional reason.
template <class C, std::int32_t Status>
class OptionalErrorResult : public TaskResult<C, Status> {
 public:
  explicit OptionalErrorResult(std::string id, std::optional<std::string> reason = std::nullopt)
      : TaskResult<C, Status>(std::move(id)), error(std::move(reason)) {}
  const std::optional<std::string> error;
};

template <class C>
class FailedResult : public TaskResult<C, kFailed> {
 public:
  FailedResult(std::string id, std::string reason)
      : TaskResult<C, kFailed>(std::move(id)), error(std::move(reason)) {}
  const std::string error;
};

// The results every task of the types 1-5 has.
#define VELTA_MDR_COMMON_RESULTS                                                                  \
  class accepted : public TaskResult<accepted, kAccepted> {                                       \
   public:                                                                                        \
    using TaskResult::TaskResult;                                                                 \
  };                                                                                              \
  class timeout : public TaskResult<timeout, kTimeout> {                                          \
   public:                                                                                        \
    using TaskResult::TaskResult;                                                                 \
  };                                                                                              \
  class invalid_parameters : public OptionalErrorResult<invalid_parameters, kInvalidParameters> { \
   public:                                                                                        \
    using OptionalErrorResult::OptionalErrorResult;                                               \
  };                                                                                              \
  class failed : public FailedResult<failed> {                                                    \
   public:                                                                                        \
    using FailedResult::FailedResult;                                                             \
  }

namespace get_file {
VELTA_MDR_COMMON_RESULTS;
class completed : public TaskResult<completed, kCompleted> {
 public:
  completed(std::string id, std::optional<std::string> reason, std::uint64_t bytes,
            const Md5& digest)
      : TaskResult(std::move(id)), error(std::move(reason)), size(bytes), md5(digest) {}
  const std::optional<std::string> error;
  const std::uint64_t size;
  const Md5 md5;
};
class file_not_found : public OptionalErrorResult<file_not_found, kNotFound> {
 public:
  using OptionalErrorResult::OptionalErrorResult;
};
class file_too_large : public TaskResult<file_too_large, kFileTooLarge> {
 public:
  file_too_large(std::string id, std::optional<std::string> reason, std::uint64_t bytes,
                 std::optional<Md5> digest)
      : TaskResult(std::move(id)), error(std::move(reason)), size(bytes), md5(digest) {}
  const std::optional<std::string> error;
  const std::uint64_t size;
  const std::optional<Md5> md5;
};
}  // namespace get_file

namespace isolate_host {
VELTA_MDR_COMMON_RESULTS;
class completed : public TaskResult<completed, kCompleted> {
 public:
  using TaskResult::TaskResult;
};
class superseded : public TaskResult<superseded, kSuperseded> {
 public:
  superseded(std::string id, std::string related)
      : TaskResult(std::move(id)), related_task_id(std::move(related)) {}
  const std::string related_task_id;
};
// status 7 or 8: the isolation ended by its time-out; 9: ended otherwise.
class revealed : public telemetry::events::Event<revealed> {
 public:
  // std::invalid_argument "invalid revival status provided" outside 7-9.
  revealed(std::string id, std::int32_t revival_status);
  const std::string task_id;
  const std::int32_t status;
};
}  // namespace isolate_host

namespace reveal_host {
VELTA_MDR_COMMON_RESULTS;
class completed : public TaskResult<completed, kCompleted> {
 public:
  completed(std::string id, std::optional<std::string> related)
      : TaskResult(std::move(id)), related_task_id(std::move(related)) {}
  const std::optional<std::string> related_task_id;
};
class not_isolated : public TaskResult<not_isolated, kNotFound> {
 public:
  using TaskResult::TaskResult;
};
}  // namespace reveal_host

namespace remove_registry {
VELTA_MDR_COMMON_RESULTS;
class completed : public TaskResult<completed, kCompleted> {
 public:
  using TaskResult::TaskResult;
};
class path_not_found : public TaskResult<path_not_found, kNotFound> {
 public:
  using TaskResult::TaskResult;
};
}  // namespace remove_registry

namespace dump_memory {
VELTA_MDR_COMMON_RESULTS;
class completed : public TaskResult<completed, kCompleted> {
 public:
  completed(std::string id, std::uint64_t bytes, const Md5& digest)
      : TaskResult(std::move(id)), size(bytes), md5(digest) {}
  const std::uint64_t size;
  const Md5 md5;
};
class file_too_large : public TaskResult<file_too_large, kFileTooLarge> {
 public:
  file_too_large(std::string id, std::uint64_t bytes) : TaskResult(std::move(id)), size(bytes) {}
  const std::uint64_t size;
};
class process_not_found : public TaskResult<process_not_found, kNotFound> {
 public:
  using TaskResult::TaskResult;
};
}  // namespace dump_memory

#undef VELTA_MDR_COMMON_RESULTS

// The switches of isolation and prevention, without a task. `settings` is the
// JSON text of the section in force.
template <class C>
class SettingsApplied : public telemetry::events::Event<C> {
 public:
  explicit SettingsApplied(std::string text) : settings(std::move(text)) {}
  const std::string settings;
};
template <class C>
class SettingsTurnedOff : public telemetry::events::Event<C> {
 public:
  SettingsTurnedOff(std::string text, bool timed_out)
      : settings(std::move(text)), by_timeout(timed_out) {}
  const std::string settings;
  const bool by_timeout;
};

namespace isolate_host_edr {
class applied : public SettingsApplied<applied> {
 public:
  using SettingsApplied::SettingsApplied;
};
class turned_off : public SettingsTurnedOff<turned_off> {
 public:
  using SettingsTurnedOff::SettingsTurnedOff;
};
}  // namespace isolate_host_edr

namespace prevent_edr {
class applied : public SettingsApplied<applied> {
 public:
  using SettingsApplied::SettingsApplied;
};
class turned_off : public SettingsTurnedOff<turned_off> {
 public:
  using SettingsTurnedOff::SettingsTurnedOff;
};
}  // namespace prevent_edr

// The task list failed its signature check.
class untrusted : public telemetry::events::Event<untrusted> {
 public:
  untrusted(const Md5& digest, std::optional<std::string> reason)
      : md5(digest), error(std::move(reason)) {}
  const std::int32_t status = 1;
  const Md5 md5;
  const std::optional<std::string> error;
};

// The accepted, timeout and invalid_parameters results of a task type code
// (1-5); std::invalid_argument "accepted: unsupported task type", "timeout:
// unsupported task type" or "invalid parameters: unsupported task type" for
// any other code.
std::shared_ptr<telemetry::events::BaseEvent> MakeAccepted(std::int32_t type, std::string id);
std::shared_ptr<telemetry::events::BaseEvent> MakeTimeout(std::int32_t type, std::string id);
std::shared_ptr<telemetry::events::BaseEvent> MakeInvalidParameters(std::int32_t type,
                                                                    std::string id,
                                                                    std::string error);

}  // namespace VELTA::Messages::MDR::task
