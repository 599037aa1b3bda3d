// Locks of the main service's control side: a guard over a critical section,
// a reader-writer lock that lets writers go first, and its guard.
#pragma once

#include <cstdint>
#include <mutex>
#include <semaphore>

namespace tool::sync {

// A Windows critical section: recursive, owned by one thread at a time.
using critical_section = std::recursive_mutex;

// Holds a critical section for the guard's life, or between lock and unlock.
class scoped_lock {
 public:
  // Enters the critical section at once.
  explicit scoped_lock(critical_section& section);
  ~scoped_lock();
  scoped_lock(const scoped_lock&) = delete;
  scoped_lock& operator=(const scoped_lock&) = delete;

  // std::runtime_error "mutex has been already locked" when the guard holds it.
  void lock();
  // std::runtime_error "mutex has been already unlocked" when it does not.
  void unlock();

 private:
  critical_section* section_;
  bool held_ = false;
};

// Writers first: a reader never passes a waiting writer, a leaving writer
// hands the lock to one waiting writer before any reader, and all readers
// that waited enter together.
class rw_mutex {
 public:
  rw_mutex();
  rw_mutex(const rw_mutex&) = delete;
  rw_mutex& operator=(const rw_mutex&) = delete;

  void lock_shared();
  void lock();
  void unlock();

  // A snapshot of the counters, for tests that wait for a hand-off.
  struct counters {
    std::int32_t waiting_readers;
    std::int32_t waiting_writers;
    std::int32_t state;  // readers inside, -1 a writer, 0 free
  };
  counters snapshot() const;

 private:
  static constexpr std::ptrdiff_t kMaxCount = 0x7FFFFFFF;
  std::int32_t waiting_readers_ = 0;
  std::int32_t waiting_writers_ = 0;
  std::int32_t state_ = 0;
  std::counting_semaphore<kMaxCount> readers_{0};
  std::counting_semaphore<kMaxCount> writers_{0};
  mutable std::mutex counters_mutex_;
};

// Holds a rw_mutex shared or exclusively; the destructor lets it go.
class rw_scoped_lock {
 public:
  explicit rw_scoped_lock(rw_mutex& mutex) : mutex_(&mutex) {}
  ~rw_scoped_lock();
  rw_scoped_lock(const rw_scoped_lock&) = delete;
  rw_scoped_lock& operator=(const rw_scoped_lock&) = delete;

  // std::runtime_error "rw_mutex has been already locked" when held.
  void lock_shared();
  void lock_exclusive();
  // std::runtime_error "rw_mutex has been already unlocked" when not held.
  void unlock();

 private:
  rw_mutex* mutex_;
  int state_ = 0;  // 0 not held, 1 shared, 2 exclusive
};

}  // namespace tool::sync
