// Temporary tasks: work that only the main service's task manager does, run
// on the command's behalf and followed through the product's task-state
// events until it reaches a final state.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "extlib/cctool/include/cctool/serialization/stl_dtree.h"
#include "ipcclient/systemmonitoragentcontroller.h"
#include "platform/base/guid.h"
#include "settings/serialization/conventions.h"
#include "settings/tasks/task_result.h"
#include "tool/etw/tracer.h"
#include "tool/system/winapi_event.h"

namespace VELTA::Shell::Tasks {

// Links the task-state events of one task with the waiting command.
class TaskSynchronizer : public etw::consumer {
 public:
  // The task id text; an empty or malformed one raises the UUID error.
  explicit TaskSynchronizer(const std::wstring& task_id);
  ~TaskSynchronizer() override;

  // Event 4 of the task's activity: the state is kept, a final one signals.
  void OnEvent(const EVENT_RECORD& record) override;

  // True when a final state was reported within the time-out (INFINITE allowed).
  bool Wait(DWORD milliseconds);
  // Waits for a final state, asking the service for the task's runtime
  // information at each interval; also ends when the service no longer knows
  // the task or its runtime information cannot be read.
  void WaitWithPolling(SystemMonitorAgentController& controller, DWORD interval_ms);
  // Waits for a final state; ends as well when the service no longer knows
  // the task or cannot be asked about it (a stopped service among them), so
  // that lost events cannot hold it forever; the result fetch then reports.
  void WaitUntilFinal(SystemMonitorAgentController& controller);

  std::int32_t LastState() const { return state_.load(); }
  const GUID& TaskGuid() const { return task_; }
  std::wstring TaskIdText() const;

 private:
  // 0 the task is known (the state logged when `log_state`), 102 unknown,
  // another value a failure (logged).
  std::int16_t QueryRuntimeState(SystemMonitorAgentController& controller, bool log_state);

  GUID task_{};
  std::atomic<std::int32_t> state_{0};
  winapi::event done_;
};

inline bool IsFinalTaskState(std::int32_t state) {
  return state == 5 || state == 8 || state == 9;
}

enum class TaskWait { Infinite, Polling, Custom };

struct TemporaryTaskRequest {
  std::int32_t type = 0;
  std::wstring name;
  std::wstring description;
  std::vector<std::uint8_t> settings;  // the serialized task settings
  bool impersonate = false;            // procedure 11 instead of 10
  TaskWait wait = TaskWait::Infinite;
  // The command's own wait (TaskWait::Custom), once the task was started.
  std::function<void(TaskSynchronizer&)> custom_wait;
};

// Thrown by a ParseResult that ends the command at once: the result stays in
// the service and the command's exit code is `code`.
struct KeepTaskResult {
  int code;
};

// Reads the serialized result and the run's historical information before
// they are removed.
using ParseResult = std::function<void(const std::vector<std::uint8_t>& result,
                                       const std::vector<std::uint8_t>& history)>;
// Prints what was parsed; its value is the command's exit code.
using PrintResult = std::function<int()>;

// The whole procedure after registration: prepare, follow, start, wait, fetch,
// remove, print. "unable to get task result error=" or "unable to remove task
// result error=" with the status and exit code 2 when the service refuses.
int RunTemporaryTask(SystemMonitorAgentController& controller, const TemporaryTaskRequest& request,
                     const ParseResult& parse, const PrintResult& print);

// A task's settings record in the binary form the prepare request carries.
template <class T>
std::vector<std::uint8_t> TaskRecordBlob(const T& record) {
  auto container = cctool::Serialization::StlDTree::CreateContainer();
  Settings::Serialize(record, *container);
  std::vector<std::uint8_t> bytes;
  cctool::Serialization::GetBinary(*container, bytes, false);
  return bytes;
}
// A task's result record from the bytes of the result request; a blob that
// does not decode or a version the reader refuses raises their errors.
template <class T>
T ReadTaskRecord(const std::vector<std::uint8_t>& bytes) {
  T record;
  Settings::Deserialize(record, *cctool::Serialization::StlDTree::CreateContainer(bytes));
  return record;
}

// RunTemporaryTask for a task whose result is one record: `print` gets the
// record once the service's copy is removed; its value is the exit code.
template <class Result, class Print>
int RunRecordTask(SystemMonitorAgentController& controller, const TemporaryTaskRequest& request,
                  Print print) {
  Result result;
  return RunTemporaryTask(
      controller, request,
      [&](const std::vector<std::uint8_t>& bytes, const std::vector<std::uint8_t>&) {
        result = ReadTaskRecord<Result>(bytes);
      },
      [&] { return static_cast<int>(print(std::as_const(result))); });
}

// The product's event manifest beside the program ("veltaetw.man", or the
// binary form on systems without TDH).
std::wstring ProductManifestPath();

}  // namespace VELTA::Shell::Tasks
