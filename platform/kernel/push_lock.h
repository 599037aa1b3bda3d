#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

// Filter Manager push locks: shared or exclusive, released by one call.
//
// One word holds the state (the writer bit and the count of readers): taking
// and releasing an uncontended lock is one atomic change of it. A thread that
// must wait counts itself in `waiters` and sleeps on `changed`; a release
// wakes the sleepers only when there are some.
namespace platform::kernel {

struct EX_PUSH_LOCK {
  static constexpr std::uint32_t kWriter = 1;
  static constexpr std::uint32_t kReader = 2;

  std::atomic<std::uint32_t> state{0};
  std::atomic<std::uint32_t> waiters{0};
  std::mutex mutex;
  std::condition_variable changed;
};

void FltInitializePushLock(EX_PUSH_LOCK* lock);
void FltAcquirePushLockExclusive(EX_PUSH_LOCK* lock);
void FltAcquirePushLockShared(EX_PUSH_LOCK* lock);
void FltReleasePushLock(EX_PUSH_LOCK* lock);
void FltDeletePushLock(EX_PUSH_LOCK* lock);

}  // namespace platform::kernel
