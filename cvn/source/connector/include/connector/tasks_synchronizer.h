// The tasks synchroniser ("QVCONN::TasksSynchronizer"): the network agent
// reads the state and the completion of the main service's persistent tasks
// and starts and stops them, addressing each by its persistent task id. The
// state of a started or stopped task reaches the agent later through the
// product's task state events.
#pragma once

#include <cstdint>
#include <memory>

#include "connector/facade.h"
#include "connector/tracer_provider.h"
#include "platform/mgmtsdk/qvconn.h"
#include "settings/tasks/task_info.h"

namespace VELTA::CVN {

// The agent's task state codes.
inline constexpr long kAgentTaskRunning = 1;
inline constexpr long kAgentTaskFinished = 4;
inline constexpr long kAgentTaskInactive = 7;

// The agent's code of a product task state: running (Started, Stopping,
// Reloading, Recovering) 1, Failed and Completed 4, anything else 7.
long ToAgentTaskState(std::int32_t product_state);
// The task does not run, and its last run was stopped part-way (1 to 99 %).
bool IsStoppedIncomplete(const Settings::TaskInfo& info);

class TasksSynchronizer : public QVCONN::TasksSynchronizer, public TracerProvider {
 public:
  static constexpr long kActionStop = 0;
  static constexpr long kActionStart = 5;

  TasksSynchronizer(QVSTD::QVBaseQI& owner, const TracerProvider& tracer,
                    std::shared_ptr<Facade::ApplicationEventNotifier> notifier,
                    std::shared_ptr<Facade::TasksManager> tasks);
  ~TasksSynchronizer() override = default;
  TasksSynchronizer(const TasksSynchronizer&) = delete;
  TasksSynchronizer& operator=(const TasksSynchronizer&) = delete;

  long AddRef() override { return owner_.AddRef(); }
  long Release() override { return owner_.Release(); }
  bool QueryInterface(const char* name, void** object) override {
    return owner_.QueryInterface(name, object);
  }

  void GetTaskStatus(const wchar_t* szwTaskId, long* state, QVPAR::Params** data,
                     QVSTD::precise_time_t* time) override;
  void GetTaskCompletion(const wchar_t* szwTaskId, long* percent,
                         QVSTD::precise_time_t* time) override;
  void SendTaskAction(const wchar_t* szwTaskId, long action) override;

 private:
  void StopTask(const std::wstring& id);
  void StartTask(const std::wstring& id);

  QVSTD::QVBaseQI& owner_;
  std::shared_ptr<Facade::ApplicationEventNotifier> notifier_;
  std::shared_ptr<Facade::TasksManager> tasks_;
};

}  // namespace VELTA::CVN
