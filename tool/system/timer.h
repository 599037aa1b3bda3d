// The periodic-operation primitive of the service: a callback run on a timer
// queue after a due time and then a period after the end of each run. Runs of
// one timer never overlap, and stop waits for a run in progress.
//
// The namespace is tool::system: a global namespace "system" would clash with
// the C library's system().
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "platform/base/handle.h"
#include "platform/base/win_types.h"

namespace tool::system {

class timer_queue_timer;

// A timer-queue handle; an owned queue is deleted with its destructor, which
// waits for every running callback.
class timer_queue {
 public:
  timer_queue() = default;
  timer_queue(HANDLE queue, bool owned) : queue_(queue), owned_(owned) {}
  // A new queue of the thread pool, owned.
  static timer_queue create();
  ~timer_queue();
  timer_queue(timer_queue&& other) noexcept;
  timer_queue& operator=(timer_queue&& other) noexcept;
  timer_queue(const timer_queue&) = delete;
  timer_queue& operator=(const timer_queue&) = delete;

  HANDLE handle() const { return queue_; }
  bool owned() const { return owned_; }

  // Deletes a timer made in this queue, waiting for its running callback.
  // A timer of another queue throws "Timer queue timer was created in another queue".
  void delete_timer(timer_queue_timer& timer) const;

 private:
  HANDLE queue_ = nullptr;
  bool owned_ = false;
};

// One timer-queue timer: its queue and its handle.
class timer_queue_timer {
 public:
  timer_queue_timer() = default;
  ~timer_queue_timer() { remove(); }
  timer_queue_timer(timer_queue_timer&& other) noexcept;
  timer_queue_timer& operator=(timer_queue_timer&& other) noexcept;
  timer_queue_timer(const timer_queue_timer&) = delete;
  timer_queue_timer& operator=(const timer_queue_timer&) = delete;

  // CreateTimerQueueTimer on queue; throws "Can't create timer queue timer".
  void create(HANDLE queue, std::function<void()> routine, DWORD due_ms, DWORD period_ms,
              ULONG flags);
  // Deletes the timer, waiting for a running callback; nothing without a timer.
  void remove();
  // Deletes the timer without waiting (from inside its own callback).
  void remove_no_wait();

  bool empty() const { return timer_ == nullptr; }
  HANDLE queue() const { return queue_; }
  HANDLE handle() const { return timer_; }
  void swap(timer_queue_timer& other) noexcept;

 private:
  HANDLE queue_ = nullptr;
  HANDLE timer_ = nullptr;
};

class timer {
 public:
  using callback_type = std::function<void(void* context)>;

  timer() = default;
  ~timer();
  timer(const timer&) = delete;
  timer& operator=(const timer&) = delete;

  // Stores everything and arms the timer: the first run after due_ms, then
  // period_ms after the end of each run (0: one run only).
  void start(const timer_queue& queue, callback_type callback, void* context, DWORD due_ms,
             DWORD period_ms, ULONG flags);
  // Takes the timer out and deletes it, waiting for a running callback.
  void stop();
  // Whether a next run is armed (waits for a run in progress).
  bool armed();

 private:
  void arm(DWORD due_ms);
  void fire();

  std::recursive_mutex mutex_;
  HANDLE queue_ = nullptr;
  timer_queue_timer holder_;
  callback_type callback_;
  void* context_ = nullptr;
  DWORD due_ms_ = 0;
  DWORD period_ms_ = 0;
  ULONG flags_ = 0;
  std::atomic<bool> stopping_{false};
};

}  // namespace tool::system
