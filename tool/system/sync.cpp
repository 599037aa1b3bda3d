/*
 * Implements the locks so that rw_mutex passes ownership on directly: unlock() updates the
 * counters on behalf of the threads it wakes, and those own the lock as soon as their semaphore
 * lets them through, with no second check. The guards only record whether they hold their lock.
 */
#include "tool/system/sync.h"

#include <stdexcept>

namespace tool::sync {

scoped_lock::scoped_lock(critical_section& section) : section_(&section) {
  lock();
}

scoped_lock::~scoped_lock() {
  if (held_) section_->unlock();
}

void scoped_lock::lock() {
  if (held_) throw std::runtime_error("mutex has been already locked");
  section_->lock();
  held_ = true;
}

void scoped_lock::unlock() {
  if (!held_) throw std::runtime_error("mutex has been already unlocked");
  section_->unlock();
  held_ = false;
}

rw_mutex::rw_mutex() = default;

void rw_mutex::lock_shared() {
  {
    std::lock_guard guard(counters_mutex_);
    // A waiting writer holds back new readers even while others are inside, so a thread holding
    // the lock shared must not ask for it again: it and the writer would wait for each other.
    if (waiting_writers_ == 0 && state_ >= 0) {
      ++state_;
      return;
    }
    ++waiting_readers_;
  }
  // The waiter is already counted, and the semaphore keeps a release made before this line is
  // reached, so no wake-up is lost.
  readers_.acquire();
}

void rw_mutex::lock() {
  {
    std::lock_guard guard(counters_mutex_);
    if (state_ == 0) {
      state_ = -1;
      return;
    }
    ++waiting_writers_;
  }
  writers_.acquire();
}

void rw_mutex::unlock() {
  std::ptrdiff_t wake_readers = 0;
  bool wake_writer = false;
  {
    std::lock_guard guard(counters_mutex_);
    // One unlock serves both modes, and the state tells which is leaving.
    if (state_ > 0) {
      --state_;
    } else if (state_ == -1) {
      state_ = 0;
    }
    if (state_ == 0) {
      if (waiting_writers_ > 0) {
        state_ = -1;
        --waiting_writers_;
        wake_writer = true;
      } else if (waiting_readers_ > 0) {
        // With three readers waiting, a leaving writer takes the state from -1 through 0 to 3 and
        // releases three permits.
        state_ = waiting_readers_;
        wake_readers = waiting_readers_;
        waiting_readers_ = 0;
      }
    }
  }
  // Released after the counters are left, so a woken thread never waits on them.
  if (wake_writer) writers_.release();
  if (wake_readers > 0) readers_.release(wake_readers);
}

rw_mutex::counters rw_mutex::snapshot() const {
  std::lock_guard guard(counters_mutex_);
  return {waiting_readers_, waiting_writers_, state_};
}

rw_scoped_lock::~rw_scoped_lock() {
  if (state_ != 0) mutex_->unlock();
}

void rw_scoped_lock::lock_shared() {
  if (state_ != 0) throw std::runtime_error("rw_mutex has been already locked");
  mutex_->lock_shared();
  state_ = 1;
}

void rw_scoped_lock::lock_exclusive() {
  if (state_ != 0) throw std::runtime_error("rw_mutex has been already locked");
  mutex_->lock();
  state_ = 2;
}

void rw_scoped_lock::unlock() {
  if (state_ == 0) throw std::runtime_error("rw_mutex has been already unlocked");
  mutex_->unlock();
  state_ = 0;
}

}  // namespace tool::sync
