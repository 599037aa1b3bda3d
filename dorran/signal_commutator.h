// The hub of dorran's product-event signals: five signals and a work queue
// whose one thread-pool thread raises them, one job at a time in posting
// order, so that the thread that hands in an event never runs subscribers.
// boost::signals2 stays in the source files (dorran/signal_set.h).
#pragma once

#include <functional>
#include <memory>

#include "dorran/product_events.h"

namespace VELTA::Agents {
// SettingsChanged, PolicyActivated, ProductStarted, ProductStopped,
// TaskStateChanged, in this member order (signal_commutator.cpp).
struct SystemMonitorAgentSignals;
}  // namespace VELTA::Agents

namespace VELTA::Signals {

// One subscription; disconnects when the last copy goes.
class Connection {
 public:
  Connection() = default;
  explicit Connection(std::shared_ptr<void> scoped) : scoped_(std::move(scoped)) {}
  void disconnect() { scoped_.reset(); }
  bool connected() const { return scoped_ != nullptr; }

 private:
  std::shared_ptr<void> scoped_;
};

template <class Signals>
class SignalCommutator;

template <>
class SignalCommutator<Agents::SystemMonitorAgentSignals> {
 public:
  SignalCommutator();
  // Cancels the queue's wait and waits for a running job, drops the queued
  // ones, then the signals go.
  virtual ~SignalCommutator();
  SignalCommutator(const SignalCommutator&) = delete;
  SignalCommutator& operator=(const SignalCommutator&) = delete;

  [[nodiscard]] Connection Connect(std::function<void(const Events::SettingsChanged&)> slot);
  [[nodiscard]] Connection Connect(std::function<void(const Events::PolicyActivated&)> slot);
  [[nodiscard]] Connection Connect(std::function<void(const Events::ProductStarted&)> slot);
  [[nodiscard]] Connection Connect(std::function<void(const Events::ProductStopped&)> slot);
  [[nodiscard]] Connection Connect(std::function<void(const Events::TaskStateChanged&)> slot);

  // Posts a job that raises the signal with a copy of the record; the
  // subscribers connected when the job runs receive it. False once the hub
  // is going: the queue takes no more jobs.
  bool Raise(const Events::SettingsChanged& event);
  bool Raise(const Events::PolicyActivated& event);
  bool Raise(const Events::ProductStarted& event);
  bool Raise(const Events::ProductStopped& event);
  bool Raise(const Events::TaskStateChanged& event);

 private:
  struct Hub;
  std::unique_ptr<Hub> hub_;
};

}  // namespace VELTA::Signals
