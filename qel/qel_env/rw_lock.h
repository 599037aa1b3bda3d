// ozu::ReaderWriterLock: shared readers, one writer, writers first. A failed
// acquire throws ozu::ResultCodeException from "ozu\system\sync\lock_traits"
// line 59.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "component/ozu/result_code.h"

namespace ozu {

class ReaderWriterLock {
 public:
  ReaderWriterLock() = default;
  ReaderWriterLock(const ReaderWriterLock&) = delete;
  ReaderWriterLock& operator=(const ReaderWriterLock&) = delete;

  void LockShared();
  void LockExclusive();
  void Unlock();

  // What an acquire does with a wait's result: 0 goes on, anything else
  // throws (0x80010106 for an abandoned wait).
  static void CheckWait(result_t code);

  // What waits, for tests that order threads by it.
  std::int64_t WaitingReaders();
  std::int64_t WaitingWriters();

 private:
  // A counting semaphore (initial count 0, at most 0x7FFFFFFF).
  struct Semaphore {
    std::mutex mutex;
    std::condition_variable cv;
    std::int64_t count = 0;
    result_t Wait();
    result_t Release(std::int64_t n);
  };

  std::mutex section_;
  Semaphore readers_;
  Semaphore writers_;
  std::int64_t waiting_readers_ = 0;
  std::int64_t waiting_writers_ = 0;
  std::int64_t state_ = 0;  // readers holding it, -1 for a writer, 0 free
  std::uint64_t owner_ = ~std::uint64_t{0};
};

class SharedLock {
 public:
  explicit SharedLock(ReaderWriterLock& lock) : lock_(lock) { lock_.LockShared(); }
  ~SharedLock() { lock_.Unlock(); }
  SharedLock(const SharedLock&) = delete;
  SharedLock& operator=(const SharedLock&) = delete;

 private:
  ReaderWriterLock& lock_;
};

class ExclusiveLock {
 public:
  explicit ExclusiveLock(ReaderWriterLock& lock) : lock_(lock) { lock_.LockExclusive(); }
  ~ExclusiveLock() { lock_.Unlock(); }
  ExclusiveLock(const ExclusiveLock&) = delete;
  ExclusiveLock& operator=(const ExclusiveLock&) = delete;

 private:
  ReaderWriterLock& lock_;
};

}  // namespace ozu
