#include "platform/kernel/push_lock.h"

namespace platform::kernel {

void FltInitializePushLock(EX_PUSH_LOCK* lock) {
  std::lock_guard guard(lock->mutex);
  lock->readers = 0;
  lock->writer = false;
}

void FltAcquirePushLockExclusive(EX_PUSH_LOCK* lock) {
  std::unique_lock guard(lock->mutex);
  lock->changed.wait(guard, [lock] { return !lock->writer && lock->readers == 0; });
  lock->writer = true;
}

void FltAcquirePushLockShared(EX_PUSH_LOCK* lock) {
  std::unique_lock guard(lock->mutex);
  lock->changed.wait(guard, [lock] { return !lock->writer; });
  ++lock->readers;
}

void FltReleasePushLock(EX_PUSH_LOCK* lock) {
  {
    std::lock_guard guard(lock->mutex);
    // While a writer holds the lock no reader can, so the mode is implied.
    if (lock->writer) {
      lock->writer = false;
    } else if (lock->readers > 0) {
      --lock->readers;
    }
  }
  lock->changed.notify_all();
}

void FltDeletePushLock(EX_PUSH_LOCK*) {}

}  // namespace platform::kernel
