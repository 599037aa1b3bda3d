#include "logging/rw_mutex.h"

#include <stdexcept>

namespace logging::detail {

bool rw_mutex::try_enter_reader() {
  std::uint32_t s = state_.load(std::memory_order_relaxed);
  while (!(s & kWriter)) {
    if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire,
                                     std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

void rw_mutex::lock_shared() {
  if (try_enter_reader()) return;
  // A writer holds or awaits the lock; it clears kWriter under the mutex and
  // then wakes the readers, so the wait cannot miss it.
  std::unique_lock lock(mutex_);
  readers_cv_.wait(lock, [&] { return try_enter_reader(); });
}

void rw_mutex::unlock_shared() {
  const std::uint32_t left = state_.fetch_sub(1, std::memory_order_release) - 1;
  // The last reader out wakes the writer waiting for it. The writer tests the
  // count under the mutex before it sleeps, so taking the mutex here orders
  // this wake-up after its test.
  if (left == kWriter) {
    std::lock_guard lock(mutex_);
    writers_cv_.notify_all();
  }
}

void rw_mutex::lock() {
  std::unique_lock lock(mutex_);
  ++waiting_writers_;
  // From here on no new reader enters.
  state_.fetch_or(kWriter, std::memory_order_relaxed);
  writers_cv_.wait(lock, [&] {
    return !writer_active_ && (state_.load(std::memory_order_acquire) & ~kWriter) == 0;
  });
  --waiting_writers_;
  writer_active_ = true;
}

void rw_mutex::unlock() {
  std::unique_lock lock(mutex_);
  writer_active_ = false;
  // Waiting writers go first, one at a time; readers only when none is left.
  if (waiting_writers_ > 0) {
    writers_cv_.notify_all();
  } else {
    state_.fetch_and(~kWriter, std::memory_order_release);
    readers_cv_.notify_all();
  }
}

void read_guard::lock() {
  if (locked_) throw std::runtime_error("rw_mutex has been already locked");
  mutex_.lock_shared();
  locked_ = true;
}

void read_guard::unlock() {
  if (!locked_) throw std::runtime_error("rw_mutex has been already unlocked");
  mutex_.unlock_shared();
  locked_ = false;
}

void write_guard::lock() {
  if (locked_) throw std::runtime_error("rw_mutex has been already locked");
  mutex_.lock();
  locked_ = true;
}

void write_guard::unlock() {
  if (!locked_) throw std::runtime_error("rw_mutex has been already unlocked");
  mutex_.unlock();
  locked_ = false;
}

}  // namespace logging::detail
