#include <boost/signals2.hpp>

#include "dorran/orsaserverproxy.h"

namespace VELTA::Agents {

struct OrsaServerProxy::ActionSignals {
  template <class Action>
  using Signal = boost::signals2::signal<void(const Action&)>;

  Signal<TaskActions::CreateTask> CreateTask;
  Signal<TaskActions::UpdateTask> UpdateTask;
  Signal<TaskActions::DeleteTask> DeleteTask;
  Signal<TaskActions::StartTask> StartTask;
  Signal<TaskActions::StopTask> StopTask;
  Signal<SettingActions::UpdateSettings> UpdateSettings;

  auto& Of(const TaskActions::CreateTask*) { return CreateTask; }
  auto& Of(const TaskActions::UpdateTask*) { return UpdateTask; }
  auto& Of(const TaskActions::DeleteTask*) { return DeleteTask; }
  auto& Of(const TaskActions::StartTask*) { return StartTask; }
  auto& Of(const TaskActions::StopTask*) { return StopTask; }
  auto& Of(const SettingActions::UpdateSettings*) { return UpdateSettings; }
};

std::shared_ptr<OrsaServerProxy::ActionSignals> OrsaServerProxy::MakeActionSignals() {
  return std::make_shared<ActionSignals>();
}

template <class Action>
Signals::Connection OrsaServerProxy::ConnectAction(std::function<void(const Action&)> slot) {
  auto& signal = signals_->Of(static_cast<const Action*>(nullptr));
  return Signals::Connection(
      std::make_shared<boost::signals2::scoped_connection>(signal.connect(std::move(slot))));
}

template <class Action>
bool OrsaServerProxy::RaiseAction(Action action) {
  // The job holds the signals, so a job that outlives a discarding stop
  // still finds them.
  return actions_.Post([signals = signals_, action = std::move(action)] {
    signals->Of(static_cast<const Action*>(nullptr))(action);
  });
}

#define VELTA_PROXY_ACTION(Family, Action)                                                   \
  Signals::Connection OrsaServerProxy::Connect(                                              \
      std::function<void(const Family::Action&)> slot) {                                     \
    return ConnectAction<Family::Action>(std::move(slot));                                   \
  }                                                                                          \
  bool OrsaServerProxy::Raise(Family::Action action) { return RaiseAction(std::move(action)); }
VELTA_PROXY_ACTION(TaskActions, CreateTask)
VELTA_PROXY_ACTION(TaskActions, UpdateTask)
VELTA_PROXY_ACTION(TaskActions, DeleteTask)
VELTA_PROXY_ACTION(TaskActions, StartTask)
VELTA_PROXY_ACTION(TaskActions, StopTask)
VELTA_PROXY_ACTION(SettingActions, UpdateSettings)
#undef VELTA_PROXY_ACTION

}  // namespace VELTA::Agents
