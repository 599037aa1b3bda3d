#include "platform/kernel/push_lock.h"

#include "platform/base/sharded_shared_mutex.h"

namespace platform::kernel {

namespace {

bool TryShared(EX_PUSH_LOCK* lock) {
  std::uint32_t state = lock->state.load(std::memory_order_relaxed);
  while (!(state & EX_PUSH_LOCK::kWriter)) {
    if (lock->state.compare_exchange_weak(state, state + EX_PUSH_LOCK::kReader,
                                          std::memory_order_seq_cst))
      return true;
  }
  return false;
}

bool TryExclusive(EX_PUSH_LOCK* lock) {
  std::uint32_t free = 0;
  return lock->state.compare_exchange_strong(free, EX_PUSH_LOCK::kWriter,
                                             std::memory_order_seq_cst);
}

// Counts the thread among the waiters, then sleeps until `take` succeeds. A
// release changes the state before it reads the count, and the waiter counts
// itself before it tries: one of the two sees the other.
template <class Take>
void Wait(EX_PUSH_LOCK* lock, Take take) {
  std::unique_lock guard(lock->mutex);
  lock->waiters.fetch_add(1, std::memory_order_seq_cst);
  lock->changed.wait(guard, [&] { return take(lock); });
  lock->waiters.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace

void FltInitializePushLock(EX_PUSH_LOCK* lock) {
  lock->state.store(0);
  lock->waiters.store(0);
}

void FltAcquirePushLockExclusive(EX_PUSH_LOCK* lock) {
  if (!TryExclusive(lock)) Wait(lock, TryExclusive);
}

void FltAcquirePushLockShared(EX_PUSH_LOCK* lock) {
  if (!TryShared(lock)) Wait(lock, TryShared);
}

void FltReleasePushLock(EX_PUSH_LOCK* lock) {
  // While a writer holds the lock no reader can, so the mode is implied.
  std::uint32_t state = lock->state.load(std::memory_order_relaxed);
  for (;;) {
    const std::uint32_t next = (state & EX_PUSH_LOCK::kWriter) ? 0
                               : state >= EX_PUSH_LOCK::kReader ? state - EX_PUSH_LOCK::kReader
                                                                : state;
    if (lock->state.compare_exchange_weak(state, next, std::memory_order_seq_cst)) break;
  }
  if (lock->waiters.load(std::memory_order_seq_cst) != 0) {
    // Taken so that no waiter is between its last try and its sleep.
    { std::lock_guard guard(lock->mutex); }
    lock->changed.notify_all();
  }
}

void FltDeletePushLock(EX_PUSH_LOCK*) {}

void ExInitializeCacheAwarePushLock(PEX_PUSH_LOCK_CACHE_AWARE lock) {
  for (auto& slot : lock->slots) FltInitializePushLock(&slot.lock);
}

void ExAcquireCacheAwarePushLockExclusive(PEX_PUSH_LOCK_CACHE_AWARE lock) {
  for (auto& slot : lock->slots) FltAcquirePushLockExclusive(&slot.lock);
}

void ExReleaseCacheAwarePushLockExclusive(PEX_PUSH_LOCK_CACHE_AWARE lock) {
  for (auto& slot : lock->slots) FltReleasePushLock(&slot.lock);
}

EX_PUSH_LOCK* ExAcquireCacheAwarePushLockSharedEx(PEX_PUSH_LOCK_CACHE_AWARE lock, ULONG) {
  EX_PUSH_LOCK* slot =
      &lock->slots[ShardedSharedMutex::ThreadShard() % EX_PUSH_LOCK_CACHE_AWARE::kSlots].lock;
  FltAcquirePushLockShared(slot);
  return slot;
}

void ExReleaseCacheAwarePushLockSharedEx(EX_PUSH_LOCK* slot, ULONG) {
  FltReleasePushLock(slot);
}

}  // namespace platform::kernel
