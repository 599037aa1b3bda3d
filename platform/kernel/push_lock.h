#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "platform/base/win_types.h"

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

// Cache-aware push locks: one push lock per processor (here, per thread
// shard), each on cache lines of its own. A reader takes the one of its
// processor and gives back that one; a writer takes them all, in order.
struct EX_PUSH_LOCK_CACHE_AWARE {
  static constexpr std::size_t kSlots = 16;
  // 128 bytes apart: no two lock words on one cache line, however the whole
  // is aligned.
  struct Slot {
    EX_PUSH_LOCK lock;
    char pad[128 - sizeof(EX_PUSH_LOCK) % 128];
  };
  Slot slots[kSlots];
};
using PEX_PUSH_LOCK_CACHE_AWARE = EX_PUSH_LOCK_CACHE_AWARE*;
// Windows hands these out from the pool (ExAllocateCacheAwarePushLock); the
// substitute's lock lives in storage of the caller's (a driver's global),
// made ready as FltInitializePushLock makes a push lock.
void ExInitializeCacheAwarePushLock(PEX_PUSH_LOCK_CACHE_AWARE lock);
void ExAcquireCacheAwarePushLockExclusive(PEX_PUSH_LOCK_CACHE_AWARE lock);
void ExReleaseCacheAwarePushLockExclusive(PEX_PUSH_LOCK_CACHE_AWARE lock);
// The slot taken, which its release is handed; `flags` as Windows takes them (0).
EX_PUSH_LOCK* ExAcquireCacheAwarePushLockSharedEx(PEX_PUSH_LOCK_CACHE_AWARE lock, ULONG flags);
void ExReleaseCacheAwarePushLockSharedEx(EX_PUSH_LOCK* slot, ULONG flags);

}  // namespace platform::kernel
