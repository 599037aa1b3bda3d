// The writer's state lock: every EventWrite takes it, and nearly always finds
// it free. Taking it is one exchange; releasing it is a plain store, so no
// locked instruction follows the event's bytes (one would wait until every
// byte written had reached the cache: std::mutex's release costs as much as
// writing the record).
//
// A thread that finds the lock taken spins a little, then announces itself
// and sleeps on the futex; a releasing thread that sees an announcement wakes
// one sleeper. The release's store and its look at the announcements are not
// ordered against each other, so a releasing thread can miss a sleeper that
// announced itself at that very instant: a sleeper therefore never sleeps
// longer than kNapNs before it looks again, and the miss costs it that much
// at most, never the lock.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace platform::etw {

class EventLock {
 public:
  EventLock() = default;
  EventLock(const EventLock&) = delete;
  EventLock& operator=(const EventLock&) = delete;

  // Inlined into every holder (the compiler left them out of line, a call
  // each way per event); the waits are out of line.
  [[gnu::always_inline]] void lock() {
    if (state_.exchange(1, std::memory_order_acquire) != 0) LockSlow();
  }
  bool try_lock() {
    return state_.load(std::memory_order_relaxed) == 0 &&
           state_.exchange(1, std::memory_order_acquire) == 0;
  }
  [[gnu::always_inline]] void unlock() {
    state_.store(0, std::memory_order_release);
    if (sleepers_.load(std::memory_order_relaxed) != 0) Wake();
  }

 private:
  static constexpr int kSpins = 100;  // as glibc's adaptive mutexes
  static constexpr long kNapNs = 200000;  // 0.2 ms

  [[gnu::noinline]] void Wake() { Futex(FUTEX_WAKE_PRIVATE, 1, nullptr); }
  [[gnu::noinline]] void LockSlow() {
    for (int i = 0; i < kSpins; ++i) {
      Pause();
      if (try_lock()) return;
    }
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    while (state_.exchange(1, std::memory_order_acquire) != 0) {
      timespec nap{0, kNapNs};
      Futex(FUTEX_WAIT_PRIVATE, 1, &nap);
    }
    sleepers_.fetch_sub(1, std::memory_order_relaxed);
  }
  void Futex(int op, int value, const timespec* wait) {
    ::syscall(SYS_futex, reinterpret_cast<int*>(&state_), op, value, wait, nullptr, 0);
  }
  static void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
  }

  static_assert(sizeof(std::atomic<int>) == sizeof(int));
  std::atomic<int> state_{0};  // 1 while held
  std::atomic<int> sleepers_{0};
};

// Holds an EventLock for a scope, as std::lock_guard does, inlined (the
// compiler made lock_guard's destructor a call of its own).
class EventLockHold {
 public:
  [[gnu::always_inline]] explicit EventLockHold(EventLock& lock) : lock_(lock) { lock_.lock(); }
  [[gnu::always_inline]] ~EventLockHold() { lock_.unlock(); }
  EventLockHold(const EventLockHold&) = delete;
  EventLockHold& operator=(const EventLockHold&) = delete;

 private:
  EventLock& lock_;
};

}  // namespace platform::etw
