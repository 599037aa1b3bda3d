// The state of the producer's connection to the central server and the
// product events a change of it raises: each state's events once per run of
// failures of one kind.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

namespace VELTA::BL {

class OrsaServerConnectionMonitor {
 public:
  enum State : std::uint16_t {
    kInitial = 0,
    kConnected = 1,
    kServerCertificateRefused = 2,
    kClientCertificateRefused = 3,
    kFailed = 4,
  };
  // Writes product event 85, 86, 87 or 88 (empty address, reason 0).
  using EventWriter = std::function<void(std::uint32_t event_id)>;

  explicit OrsaServerConnectionMonitor(EventWriter writer) : writer_(std::move(writer)) {}

  // Enters the state; entering the state already held raises nothing.
  void SetState(State state);
  State GetState() const { return static_cast<State>(state_.load()); }
  bool IsConnected() const { return GetState() == kConnected; }

 private:
  EventWriter writer_;
  std::atomic<std::uint16_t> state_{kInitial};
};

}  // namespace VELTA::BL
