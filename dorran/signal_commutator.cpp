#include "dorran/signal_commutator.h"

#include <boost/signals2.hpp>

#include "dorran/dorran_log.h"
#include "platform/threading/thread_pool.h"
#include "tool/system/work_queue.h"

namespace VELTA::Agents {

struct SystemMonitorAgentSignals {
  template <class Event>
  using Signal = boost::signals2::signal<void(const Event&)>;

  Signal<Events::SettingsChanged> SettingsChanged;
  Signal<Events::PolicyActivated> PolicyActivated;
  Signal<Events::ProductStarted> ProductStarted;
  Signal<Events::ProductStopped> ProductStopped;
  Signal<Events::TaskStateChanged> TaskStateChanged;

  auto& Of(const Events::SettingsChanged*) { return SettingsChanged; }
  auto& Of(const Events::PolicyActivated*) { return PolicyActivated; }
  auto& Of(const Events::ProductStarted*) { return ProductStarted; }
  auto& Of(const Events::ProductStopped*) { return ProductStopped; }
  auto& Of(const Events::TaskStateChanged*) { return TaskStateChanged; }
};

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
    auto& signal = signals.Of(static_cast<const Event*>(nullptr));
    return Connection(
        std::make_shared<boost::signals2::scoped_connection>(signal.connect(std::move(slot))));
  }
  template <class Event>
  bool Raise(const Event& event) {
    auto& signal = signals.Of(static_cast<const Event*>(nullptr));
    return queue.Post([&signal, copy = event] { signal(copy); });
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
