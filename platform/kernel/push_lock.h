#pragma once

#include <condition_variable>
#include <mutex>

// Filter Manager push locks: shared or exclusive, released by one call.
namespace platform::kernel {

struct EX_PUSH_LOCK {
  std::mutex mutex;
  std::condition_variable changed;
  int readers = 0;
  bool writer = false;
};

void FltInitializePushLock(EX_PUSH_LOCK* lock);
void FltAcquirePushLockExclusive(EX_PUSH_LOCK* lock);
void FltAcquirePushLockShared(EX_PUSH_LOCK* lock);
void FltReleasePushLock(EX_PUSH_LOCK* lock);
void FltDeletePushLock(EX_PUSH_LOCK* lock);

}  // namespace platform::kernel
