#include "dorran/signal_commutator.h"

#include "dorran/dorran_log.h"
#include "dorran/signal_set.h"
#include "platform/threading/thread_pool.h"
#include "tool/system/work_queue.h"

namespace VELTA::Agents {

struct SystemMonitorAgentSignals
    : Signals::SignalSet<Events::SettingsChanged, Events::PolicyActivated, Events::ProductStarted,
                         Events::ProductStopped, Events::TaskStateChanged> {};

}  // namespace VELTA::Agents

namespace VELTA::Signals {

namespace {

// A subscriber's failure must not end the service from the queue's thread:
// it is logged and the next job runs.
void RunJob(void*, WorkQueue::Job& job) {
  try {
    job();
  } catch (const std::exception& e) {
    dorran::Log(200, std::string("ETW: signal handler failed: ") + e.what());
  } catch (...) {
    dorran::Log(200, "ETW: signal handler failed: unknown exception");
  }
}

}  // namespace

struct SignalCommutator<Agents::SystemMonitorAgentSignals>::Hub {
  Agents::SystemMonitorAgentSignals signals;
  WorkQueue queue;  // after the signals: it goes first

  template <class Event>
  Connection Connect(std::function<void(const Event&)> slot) {
    return signals.Connect<Event>(std::move(slot));
  }
  template <class Event>
  bool Raise(const Event& event) {
    return queue.Post([this, copy = event] { signals(copy); });
  }
};

SignalCommutator<Agents::SystemMonitorAgentSignals>::SignalCommutator()
    : hub_(std::make_unique<Hub>()) {
  hub_->queue.start(&RunJob, this, platform::threading::WT_EXECUTELONGFUNCTION);
}

SignalCommutator<Agents::SystemMonitorAgentSignals>::~SignalCommutator() {
  hub_->queue.stop(WorkQueue::StopMode::kDiscard);
}

#define VELTA_COMMUTATOR_EVENT(Event)                                                           \
  Connection SignalCommutator<Agents::SystemMonitorAgentSignals>::Connect(                      \
      std::function<void(const Events::Event&)> slot) {                                         \
    return hub_->Connect<Events::Event>(std::move(slot));                                       \
  }                                                                                             \
  bool SignalCommutator<Agents::SystemMonitorAgentSignals>::Raise(const Events::Event& event) { \
    return hub_->Raise(event);                                                                  \
  }
VELTA_COMMUTATOR_EVENT(SettingsChanged)
VELTA_COMMUTATOR_EVENT(PolicyActivated)
VELTA_COMMUTATOR_EVENT(ProductStarted)
VELTA_COMMUTATOR_EVENT(ProductStopped)
VELTA_COMMUTATOR_EVENT(TaskStateChanged)
#undef VELTA_COMMUTATOR_EVENT

}  // namespace VELTA::Signals
