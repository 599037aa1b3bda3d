// The writer's state lock: one holder at a time, and a thread that had to
// sleep for it gets it once it is free.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/etw/event_lock.h"

namespace platform::etw {
namespace {

TEST(EtwEventLock, OneHolderAtATimeWhetherWaitersSpinOrSleep) {
  EventLock lock;
  long counter = 0;  // plain: only the lock keeps the increments whole
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  constexpr int kThreads = 4;
  constexpr int kRounds = 100000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        std::lock_guard hold(lock);
        if (inside.fetch_add(1) != 0) overlap = true;
        ++counter;
        // Now and then a long hold, so that the others give up spinning and sleep.
        if ((i + t) % 5000 == 0) {
          const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(300);
          while (std::chrono::steady_clock::now() < until) {
          }
        }
        inside.fetch_sub(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(overlap);
  EXPECT_EQ(counter, long{kThreads} * kRounds);
}

TEST(EtwEventLock, TryLockFailsWhileHeldAndASleeperGetsItWhenFreed) {
  EventLock lock;
  lock.lock();
  EXPECT_FALSE(lock.try_lock());
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    std::lock_guard hold(lock);
    got = true;
  });
  // Held long past the waiter's spinning: it sleeps on the lock.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
  while (std::chrono::steady_clock::now() < until) {
  }
  EXPECT_FALSE(got);
  lock.unlock();
  waiter.join();
  EXPECT_TRUE(got);
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
}

}  // namespace
}  // namespace platform::etw
