// The reader/writer lock of channels and configurations. Writers have
// precedence: a reader waits while a writer holds or awaits the lock, so a
// configuration change is not starved by a stream of records.
//
// Every record takes the lock shared, so readers without a writer around touch
// only one atomic word: concurrent records then contend on the sink's own lock
// alone. The mutex and condition variables serve writers and the readers they
// hold back.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace logging::detail {

class rw_mutex {
 public:
  void lock_shared();
  void unlock_shared();
  void lock();
  void unlock();
  // True while a writer holds or awaits the lock, so that new readers wait.
  bool writer_pending() const { return (state_.load() & kWriter) != 0; }

 private:
  // Set while a writer holds or awaits the lock; new readers then wait.
  static constexpr std::uint32_t kWriter = 0x80000000u;
  bool try_enter_reader();

  // The active reader count, plus kWriter.
  std::atomic<std::uint32_t> state_{0};
  std::mutex mutex_;
  std::condition_variable readers_cv_;
  std::condition_variable writers_cv_;
  // Under mutex_.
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
