// The timer the service and the gate agent use for all timed work: the first
// run the due time after start, every later run the period after the previous
// run returned. Runs never overlap, and stop waits for a run in progress.
#pragma once

#include <functional>
#include <memory>

#include "platform/base/win_types.h"

namespace tool::system {
class timer;
class timer_queue;
}  // namespace tool::system

namespace VELTA::Shared::system {

class periodic_timer {
 public:
  using callback_type = void (*)(void* context);

  periodic_timer();
  ~periodic_timer();
  periodic_timer(const periodic_timer&) = delete;
  periodic_timer& operator=(const periodic_timer&) = delete;

  // Arms a disarmed timer on the queue (the default queue when its handle is
  // null); callers that restart a timer stop it first.
  void start(const tool::system::timer_queue& queue, callback_type callback, void* context,
             DWORD due_ms, DWORD period_ms);
  // Disarms, waiting for a running callback; nothing on a disarmed timer.
  void stop();

 private:
  std::unique_ptr<tool::system::timer> timer_;
};

// The process default timer queue.
const tool::system::timer_queue& default_timer_queue();

}  // namespace VELTA::Shared::system
