// The periodic timer of the running-process cache: the first run after a due
// time, then runs `period` after the end of the previous one, so runs never
// overlap. Destroying it stops it and waits for a running callback.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace system_audit {

class periodic_timer {
 public:
  virtual ~periodic_timer() = default;
  virtual void start(std::function<void()> callback, std::uint32_t due_ms,
                     std::uint32_t period_ms) = 0;
};

// One-shot timer-queue timers of the platform, re-armed after each run; due
// by the platform's injectable clock.
std::unique_ptr<periodic_timer> make_queue_timer();

}  // namespace system_audit
