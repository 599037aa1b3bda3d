#include "tool/system/timer.h"

#include <stdexcept>
#include <utility>

#include "platform/threading/thread_pool.h"

namespace tool::system {

namespace pt = platform::threading;

timer_queue timer_queue::create() {
  HANDLE queue = pt::CreateTimerQueue();
  if (queue == nullptr) throw std::runtime_error("Can't create timer queue");
  return timer_queue(queue, true);
}

timer_queue::~timer_queue() {
  if (owned_ && queue_ != nullptr) pt::DeleteTimerQueueEx(queue_, INVALID_HANDLE_VALUE);
}

timer_queue::timer_queue(timer_queue&& other) noexcept
    : queue_(std::exchange(other.queue_, nullptr)), owned_(std::exchange(other.owned_, false)) {}

timer_queue& timer_queue::operator=(timer_queue&& other) noexcept {
  if (this != &other) {
    if (owned_ && queue_ != nullptr) pt::DeleteTimerQueueEx(queue_, INVALID_HANDLE_VALUE);
    queue_ = std::exchange(other.queue_, nullptr);
    owned_ = std::exchange(other.owned_, false);
  }
  return *this;
}

void timer_queue::delete_timer(timer_queue_timer& timer) const {
  if (timer.empty()) return;
  if (timer.queue() != queue_)
    throw std::runtime_error("Timer queue timer was created in another queue");
  timer.remove();
}

timer_queue_timer::timer_queue_timer(timer_queue_timer&& other) noexcept
    : queue_(std::exchange(other.queue_, nullptr)), timer_(std::exchange(other.timer_, nullptr)) {}

timer_queue_timer& timer_queue_timer::operator=(timer_queue_timer&& other) noexcept {
  if (this != &other) {
    remove();
    queue_ = std::exchange(other.queue_, nullptr);
    timer_ = std::exchange(other.timer_, nullptr);
  }
  return *this;
}

void timer_queue_timer::create(HANDLE queue, std::function<void()> routine, DWORD due_ms,
                               DWORD period_ms, ULONG flags) {
  HANDLE created = nullptr;
  if (!pt::CreateTimerQueueTimer(
          &created, queue, [routine = std::move(routine)](bool) { routine(); }, due_ms, period_ms,
          flags))
    throw std::runtime_error("Can't create timer queue timer");
  remove();
  queue_ = queue;
  timer_ = created;
}

void timer_queue_timer::remove() {
  if (timer_ != nullptr) pt::DeleteTimerQueueTimer(queue_, timer_, INVALID_HANDLE_VALUE);
  queue_ = nullptr;
  timer_ = nullptr;
}

void timer_queue_timer::remove_no_wait() {
  if (timer_ != nullptr) pt::DeleteTimerQueueTimer(queue_, timer_, nullptr);
  queue_ = nullptr;
  timer_ = nullptr;
}

void timer_queue_timer::swap(timer_queue_timer& other) noexcept {
  std::swap(queue_, other.queue_);
  std::swap(timer_, other.timer_);
}

timer::~timer() {
  stop();
  std::lock_guard lock(mutex_);
  holder_.remove();
}

void timer::start(const timer_queue& queue, callback_type callback, void* context, DWORD due_ms,
                  DWORD period_ms, ULONG flags) {
  std::lock_guard lock(mutex_);
  stopping_ = false;
  queue_ = queue.handle();
  callback_ = std::move(callback);
  context_ = context;
  due_ms_ = due_ms;
  period_ms_ = period_ms;
  flags_ = flags;
  arm(due_ms);
}

void timer::stop() {
  stopping_ = true;
  timer_queue_timer taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(holder_);
  }
  // Outside the mutex: a waiting delete must not hold what a firing needs.
  taken.remove();
}

bool timer::armed() {
  std::lock_guard lock(mutex_);
  return !holder_.empty();
}

void timer::arm(DWORD due_ms) {
  // One-shot: the next run is armed only once this one has returned, so the
  // period counts from the end of a run and runs never overlap.
  timer_queue_timer next;
  next.create(
      queue_, [this] { fire(); }, due_ms, 0, flags_ | pt::WT_SET_MAX_THREADPOOL_THREADS(1024));
  next.swap(holder_);
  next.remove();
}

void timer::fire() {
  std::lock_guard lock(mutex_);
  bool rearm = false;
  if (!holder_.empty()) {
    // This is the fired timer itself: its delete cannot wait for its own run.
    holder_.remove_no_wait();
    rearm = true;
  }
  if (stopping_) return;
  if (callback_) callback_(context_);
  if (rearm && period_ms_ != 0 && !stopping_) arm(period_ms_);
}

}  // namespace tool::system
