#include "logging/rw_mutex.h"

#include <stdexcept>

namespace logging::detail {

void rw_mutex::lock_shared() {
  std::unique_lock lock(mutex_);
  readers_cv_.wait(lock, [&] { return !writer_active_ && waiting_writers_ == 0; });
  ++active_readers_;
}

void rw_mutex::unlock_shared() {
  std::unique_lock lock(mutex_);
  if (--active_readers_ == 0 && waiting_writers_ > 0) writers_cv_.notify_one();
}

void rw_mutex::lock() {
  std::unique_lock lock(mutex_);
  ++waiting_writers_;
  writers_cv_.wait(lock, [&] { return !writer_active_ && active_readers_ == 0; });
  --waiting_writers_;
  writer_active_ = true;
}

void rw_mutex::unlock() {
  std::unique_lock lock(mutex_);
  writer_active_ = false;
  // Waiting writers go first, one at a time; readers only when none is left.
  if (waiting_writers_ > 0) {
    writers_cv_.notify_one();
  } else {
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
