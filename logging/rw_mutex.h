// The reader/writer lock of channels and configurations. Writers have
// precedence: a reader waits while a writer holds or awaits the lock, so a
// configuration change is not starved by a stream of records.
#pragma once

#include <condition_variable>
#include <mutex>

namespace logging::detail {

class rw_mutex {
 public:
  void lock_shared();
  void unlock_shared();
  void lock();
  void unlock();

 private:
  std::mutex mutex_;
  std::condition_variable readers_cv_;
  std::condition_variable writers_cv_;
  int active_readers_ = 0;
  int waiting_writers_ = 0;
  bool writer_active_ = false;
};

// Scoped guards; locking a guard twice or unlocking it when it does not hold
// the lock is a programming error reported as std::runtime_error.
class read_guard {
 public:
  explicit read_guard(rw_mutex& m) : mutex_(m) { lock(); }
  ~read_guard() {
    if (locked_) mutex_.unlock_shared();
  }
  read_guard(const read_guard&) = delete;
  read_guard& operator=(const read_guard&) = delete;
  void lock();
  void unlock();

 private:
  rw_mutex& mutex_;
  bool locked_ = false;
};

class write_guard {
 public:
  explicit write_guard(rw_mutex& m) : mutex_(m) { lock(); }
  ~write_guard() {
    if (locked_) mutex_.unlock();
  }
  write_guard(const write_guard&) = delete;
  write_guard& operator=(const write_guard&) = delete;
  void lock();
  void unlock();

 private:
  rw_mutex& mutex_;
  bool locked_ = false;
};

}  // namespace logging::detail
