#include "tool/system_audit/cleanup_timer.h"

#include <condition_variable>
#include <mutex>

#include "platform/base/handle.h"
#include "platform/threading/thread_pool.h"

namespace system_audit {

namespace {

class queue_timer : public periodic_timer {
 public:
  queue_timer() : queue_(platform::threading::CreateTimerQueue()) {}

  ~queue_timer() override {
    HANDLE timer = nullptr;
    {
      std::unique_lock lock(mutex_);
      stopping_ = true;
      timer = timer_;
      timer_ = nullptr;
    }
    if (timer) platform::threading::DeleteTimerQueueTimer(queue_, timer, INVALID_HANDLE_VALUE);
    {
      std::unique_lock lock(mutex_);
      idle_.wait(lock, [this] { return running_ == 0; });
    }
    platform::threading::DeleteTimerQueueEx(queue_, INVALID_HANDLE_VALUE);
  }

  void start(std::function<void()> callback, std::uint32_t due_ms,
             std::uint32_t period_ms) override {
    std::lock_guard lock(mutex_);
    callback_ = std::move(callback);
    period_ms_ = period_ms;
    arm_locked(due_ms);
  }

 private:
  void arm_locked(std::uint32_t due_ms) {
    if (stopping_) return;
    HANDLE timer = nullptr;
    if (platform::threading::CreateTimerQueueTimer(
            &timer, queue_, [this](bool) { fire(); }, due_ms, 0, 0))
      timer_ = timer;
  }

  void fire() {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      ++running_;
      // The fired one-shot timer goes; the next one is made after the run.
      if (timer_) platform::threading::DeleteTimerQueueTimer(queue_, timer_, nullptr);
      timer_ = nullptr;
    }
    callback_();
    std::lock_guard lock(mutex_);
    --running_;
    arm_locked(period_ms_);
    idle_.notify_all();
  }

  HANDLE queue_;
  std::mutex mutex_;
  std::condition_variable idle_;
  std::function<void()> callback_;
  std::uint32_t period_ms_ = 0;
  HANDLE timer_ = nullptr;
  int running_ = 0;
  bool stopping_ = false;
};

}  // namespace

std::unique_ptr<periodic_timer> make_queue_timer() {
  return std::make_unique<queue_timer>();
}

}  // namespace system_audit
