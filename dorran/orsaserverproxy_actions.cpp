#include "dorran/orsaserverproxy.h"
#include "dorran/signal_set.h"

namespace VELTA::Agents {

struct OrsaServerProxy::ActionSignals
    : Signals::SignalSet<TaskActions::CreateTask, TaskActions::UpdateTask, TaskActions::DeleteTask,
                         TaskActions::StartTask, TaskActions::StopTask,
                         SettingActions::UpdateSettings> {};

std::shared_ptr<OrsaServerProxy::ActionSignals> OrsaServerProxy::MakeActionSignals() {
  return std::make_shared<ActionSignals>();
}

template <class Action>
Signals::Connection OrsaServerProxy::ConnectAction(std::function<void(const Action&)> slot) {
  return signals_->Connect<Action>(std::move(slot));
}

template <class Action>
bool OrsaServerProxy::RaiseAction(Action action) {
  // The job holds the signals, so a job that outlives a discarding stop
  // still finds them.
  return actions_.Post([signals = signals_, action = std::move(action)] { (*signals)(action); });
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
