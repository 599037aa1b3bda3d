#include "connector/periodic_operation.h"

#include <stdexcept>
#include <utility>

#include "platform/threading/thread_pool.h"

namespace VELTA::CVN {
namespace threading = platform::threading;

PeriodicOperation::PeriodicOperation(HANDLE queue) : queue_(queue) {}

PeriodicOperation::~PeriodicOperation() {
  Stop();
}

HANDLE PeriodicOperation::CreateTimer() {
  HANDLE timer = nullptr;
  // One-shot: each run arms the next one itself.
  if (!threading::CreateTimerQueueTimer(
          &timer, queue_, [this](bool) { OnTimer(); }, due_ms_, 0,
          threading::WT_EXECUTEONLYONCE | threading::WT_EXECUTELONGFUNCTION | flags_)) {
    throw std::runtime_error("Can't create timer queue timer");
  }
  return timer;
}

void PeriodicOperation::DeleteTimer(HANDLE timer, bool wait) {
  if (timer == nullptr) return;
  threading::DeleteTimerQueueTimer(queue_, timer, wait ? INVALID_HANDLE_VALUE : nullptr);
}

void PeriodicOperation::Start(std::function<void()> run, DWORD due_ms) {
  HANDLE previous = nullptr;
  {
    std::lock_guard lock(mutex_);
    run_ = std::move(run);
    due_ms_ = due_ms;
    flags_ = 0;
    HANDLE timer = CreateTimer();
    previous = std::exchange(timer_, timer);
  }
  DeleteTimer(previous, true);
}

void PeriodicOperation::Stop() {
  HANDLE timer = nullptr;
  {
    std::lock_guard lock(mutex_);
    timer = std::exchange(timer_, nullptr);
  }
  DeleteTimer(timer, true);
}

void PeriodicOperation::OnTimer() {
  std::lock_guard lock(mutex_);
  const bool armed = timer_ != nullptr;
  // The run in progress is this timer's own: delete it without waiting.
  if (armed) DeleteTimer(std::exchange(timer_, nullptr), false);
  if (run_) run_();
  if (armed) timer_ = CreateTimer();
}

}  // namespace VELTA::CVN
