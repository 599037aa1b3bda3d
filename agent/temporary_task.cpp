/*
 * Runs one task in the service from preparation to printed result. The prepare call yields the
 * task id, a synchronizer filters trace events by that id, and the tracer feeds it while the
 * command waits. The waits combine two sources: the event signal, and regular status queries that
 * end the wait when the service gives no good answer. Afterwards the result is fetched, parsed,
 * removed from the service and printed, in that order.
 */
#include "agent/temporary_task.h"

#include <memory>

#include "agent/agent_log.h"
#include "agent/console.h"
#include "agent/result_codes.h"
#include "extlib/cctool/include/cctool/serialization/stl_dtree.h"
#include "extlib/cctool/include/cctool/util/uuid_wrapper.h"
#include "platform/base/process_info.h"
#include "platform/base/text.h"
#include "platform/threading/sync.h"
#include "settings/tasks/task_info.h"
#include "tool/etw/event.h"
#include "tool/etw/extractor.h"
#include "tool/etw/provider_list.h"
#include "tool/etw/tdhxp.h"
#include "velta/detail/settings_signals.h"

namespace VELTA::Shell::Tasks {

namespace rc = ResultCodes;
using agent::Hex;
using BL::TaskStateName;

namespace {

constexpr USHORT kTaskStateChanged = 4;
constexpr std::int16_t kUnknownTask = 102;
constexpr wchar_t kSessionName[] = L"VELTA-7586D046-929F-47AD-8404-704F7BAF8D0E";
constexpr wchar_t kProductProvider[] = L"Lumetrica-Security-Velta";
// The interval of the guard of the wait without limit.
constexpr DWORD kGuardIntervalMs = 1000;

// Follows the task on the product session. That session is the service's
// while the service runs: the connector and the server agent consume it too,
// so it is only joined then, never stopped or replaced; the tracer starts one
// of its own only when none runs. Stops the tracer on every way out.
class TracerRun {
 public:
  explicit TracerRun(std::shared_ptr<TaskSynchronizer> synchronizer)
      : tracer_(kSessionName, etw::tracer_mode::both) {
    const std::wstring path = ProductManifestPath();
    AGENT_LOG(400) << "load manifest: '" << platform::WideToUtf8(path) << "'";
    // The manifest is loaded first because the provider's UUID is looked up by name in the list
    // just below.
    etw::provider_list::instance().load_from_manifest(path);
    etw::subscription subscription(
        etw::provider_list::instance().find_provider_uuid(kProductProvider));
    subscription.level = 5;
    // The subscription shares ownership of the synchronizer, so events have a live receiver while
    // the tracer holds it.
    subscription.consumers.push_back(std::move(synchronizer));
    tracer_.turn_on(subscription);
    tracer_.start_or_join();
    if (!tracer_.owns_session()) {
      AGENT_LOG(400) << "product trace session joined";
    }
  }
  ~TracerRun() {
    // A failed stop is only logged, since an exception leaving a destructor would end the program.
    try {
      tracer_.turn_off();
    } catch (const std::exception& e) {
      AGENT_LOG(200) << "Unable to stop trace: " << e.what();
    }
  }
  TracerRun(const TracerRun&) = delete;
  TracerRun& operator=(const TracerRun&) = delete;

 private:
  etw::tracer tracer_;
};

}  // namespace

std::wstring ProductManifestPath() {
  std::wstring path = platform::GetModuleFileName();
  const auto slash = path.find_last_of(L"\\/");
  // The separator is kept: "C:\P\a.exe" gives "C:\P\". Without a separator the path becomes empty
  // and the manifest name is relative.
  path = slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
  return path + (TdhXP::loader::instance().legacy() ? L"veltaetw.man.bin" : L"veltaetw.man");
}

TaskSynchronizer::TaskSynchronizer(const std::wstring& task_id) {
  cctool::uuid_wrapper::from_string(task_id, task_);
  done_.create(true, false);
}

TaskSynchronizer::~TaskSynchronizer() = default;

std::wstring TaskSynchronizer::TaskIdText() const {
  return platform::FormatGuid(task_, platform::GuidFormat::kPlainLower);
}

void TaskSynchronizer::OnEvent(const EVENT_RECORD& record) {
  // The session also carries events of other tasks; the activity id picks out this one's.
  if (!(record.EventHeader.ActivityId == task_)) return;
  if (record.EventHeader.EventDescriptor.Id != kTaskStateChanged) return;
  try {
    etw::event e(record);
    etw::extractor x(e);
    const auto state = static_cast<std::int32_t>(x.extract<std::uint32_t>(L"taskState"));
    // Stored before the event is set, so a waiter woken by a final state reads that state from
    // LastState.
    state_.exchange(state);
    AGENT_LOG(400) << "Task state: " << TaskStateName(state) << ", state=" << state;
    if (IsFinalTaskState(state)) done_.set();
  } catch (const std::exception& e) {
    AGENT_LOG(200) << "Unable to read task state event: " << e.what();
  }
}

// A time-out and a failed wait both give false, so false means only that no final state was
// signalled.
bool TaskSynchronizer::Wait(DWORD milliseconds) {
  return platform::threading::WaitForSingleObject(done_.get(), milliseconds) ==
         platform::threading::WAIT_OBJECT_0;
}

std::int16_t TaskSynchronizer::QueryRuntimeState(SystemMonitorAgentController& controller,
                                                 bool log_state) {
  std::vector<std::uint8_t> bytes;
  const std::int16_t status = controller.GetTaskRuntimeInfo(TaskIdText(), bytes);
  // Returned without a log record, unlike other failures: a task the service no longer knows is an
  // expected way for a wait to end.
  if (status == kUnknownTask) return status;
  if (status != 0) {
    AGENT_LOG(200) << "Query task runtime info failed: status=" << Hex(status);
    return status;
  }
  // The answer is decoded only for the log. Without logging the status alone matters, and a
  // malformed answer goes unnoticed.
  if (log_state) {
    Settings::TaskRuntimeInfo info;
    Settings::Deserialize(info, *cctool::Serialization::StlDTree::CreateContainer(bytes));
    AGENT_LOG(400) << "Current state=" << TaskStateName(info.CurrentState);
  }
  return 0;
}

void TaskSynchronizer::WaitWithPolling(SystemMonitorAgentController& controller,
                                       DWORD interval_ms) {
  // Each round waits up to the interval for the signal, then queries. With 1000 a final event ends
  // the wait at once, while a vanished task is noticed after about a second.
  while (!Wait(interval_ms))
    if (QueryRuntimeState(controller, true) != 0) break;
  // After an early break this is merely the last state an event reported, or 0 if none arrived.
  AGENT_LOG(400) << "Final state=" << TaskStateName(LastState());
}

void TaskSynchronizer::WaitUntilFinal(SystemMonitorAgentController& controller) {
  AGENT_LOG(400) << "task was scheduled: wait INFINITE\n";
  // The guard ends the wait when the service no longer knows the task, and
  // when it cannot be asked at all: the result fetch then reports the failure.
  while (!Wait(kGuardIntervalMs))
    if (QueryRuntimeState(controller, false) != 0) break;
}

// Returns the exit code of print, of KeepTaskResult or of a refused service call. Other exceptions
// from the checked calls, the tracer or the callbacks pass to the caller.
int RunTemporaryTask(SystemMonitorAgentController& controller, const TemporaryTaskRequest& request,
                     const ParseResult& parse, const PrintResult& print) {
  const std::wstring task_id =
      request.impersonate
          ? controller.PrepareTemporaryTaskImpersonateStartChecked(
                request.type, 2, request.name, request.description, request.settings)
          : controller.PrepareTemporaryTaskStartChecked(request.type, 2, request.name,
                                                        request.description, request.settings);
  auto synchronizer = std::make_shared<TaskSynchronizer>(task_id);
  // Following begins before the task is started, so that the state events of a very short task are
  // not missed. The tracer lives until the function returns.
  const TracerRun tracer(synchronizer);
  controller.StartTaskChecked(task_id);
  if (request.wait == TaskWait::Custom) {
    // custom_wait must be set for this mode; calling an empty std::function throws
    // std::bad_function_call.
    request.custom_wait(*synchronizer);
  } else if (request.wait == TaskWait::Polling) {
    AGENT_LOG(400) << "task was scheduled: wait=" << 1000;
    synchronizer->WaitWithPolling(controller, 1000);
  } else {
    synchronizer->WaitUntilFinal(controller);
  }

  // The service answers the run's historical information first, then the
  // serialized result.
  std::vector<std::uint8_t> history;
  std::vector<std::uint8_t> result;
  if (const std::int16_t status = controller.GetTaskResultByPersistentId(task_id, history, result);
      status != 0) {
    agent::PrintMessage("unable to get task result error=" + std::to_string(status));
    return rc::UnexpectedError;
  }
  try {
    // Parsing comes before the removal, so a result that cannot be read is still held by the
    // service.
    parse(result, history);
  } catch (const KeepTaskResult& keep) {
    // Skips both the removal and print.
    return keep.code;
  }
  // A refused removal ends the command before print, even though the result was already parsed.
  if (const std::int16_t status = controller.RemoveResultByPersistentId(task_id); status != 0) {
    agent::PrintMessage("unable to remove task result error=" + std::to_string(status));
    return rc::UnexpectedError;
  }
  return print();
}

}  // namespace VELTA::Shell::Tasks
