#include "platform/base/sharded_shared_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {
namespace {

// Every reader holds the shared side at once, more readers than shards
// included: none waits for another.
TEST(ShardedSharedMutexTest, ReadersOfAnyNumberHoldTheSharedSideTogether) {
  for (std::size_t readers : {std::size_t{2}, ShardedSharedMutex::kShards + 3}) {
    ShardedSharedMutex mutex;
    std::mutex m;
    std::condition_variable cv;
    std::size_t holding = 0;
    std::atomic<std::size_t> saw_all{0};
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < readers; ++i) {
      threads.emplace_back([&] {
        std::shared_lock shared(mutex);
        std::unique_lock lock(m);
        ++holding;
        cv.notify_all();
        if (cv.wait_for(lock, std::chrono::seconds(30), [&] { return holding == readers; }))
          ++saw_all;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(saw_all.load(), readers);
  }
}

// A writer changes two values that readers must always see equal, and a
// second writer must never see the first one's half-done change.
TEST(ShardedSharedMutexTest, TheExclusiveSideShutsOutReadersAndWriters) {
  ShardedSharedMutex mutex;
  long a = 0, b = 0;
  std::atomic<bool> stop{false};
  std::atomic<long> torn{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < 6; ++r) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        std::shared_lock shared(mutex);
        if (a != b) ++torn;
      }
    });
  }
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        std::unique_lock exclusive(mutex);
        if (a != b) ++torn;
        ++a;
        ++b;
      }
    });
  }
  threads[6].join();
  threads[7].join();
  stop = true;
  for (int r = 0; r < 6; ++r) threads[r].join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(a, 40000);
}

// Whichever thread holds the shared side, and whichever shard it has, no
// other thread takes the exclusive side; the shared side stays open to all.
TEST(ShardedSharedMutexTest, AReaderOnAnyShardKeepsWritersOut) {
  ShardedSharedMutex mutex;
  for (std::size_t i = 0; i < ShardedSharedMutex::kShards + 1; ++i) {
    std::thread([&] {
      std::shared_lock shared(mutex);
      bool exclusive = true, other_reader = false;
      std::thread([&] {
        exclusive = mutex.try_lock();
        if (exclusive) mutex.unlock();
        other_reader = mutex.try_lock_shared();
        if (other_reader) mutex.unlock_shared();
      }).join();
      EXPECT_FALSE(exclusive);
      EXPECT_TRUE(other_reader);
    }).join();
  }
  EXPECT_TRUE(mutex.try_lock());
  mutex.unlock();
}

}  // namespace
}  // namespace platform
