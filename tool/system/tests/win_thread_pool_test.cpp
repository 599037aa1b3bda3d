#include "tool/system/win_thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace winapi::thread_pool {
namespace {

struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  void Open() {
    std::lock_guard lock(mutex);
    open = true;
    cv.notify_all();
  }
  void Pass() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [this] { return open; });
  }
};

TEST(TaskPool, JoinWaitsForRunningTasksAndLaterSubmissionsDoNothing) {
  Gate gate;
  std::atomic<int> sum{0};
  task_pool<int> pool([&](int& value) {
    gate.Pass();
    sum += value;
  });
  pool.submit(1);
  pool.submit(2);
  pool.submit(4);
  EXPECT_EQ(pool.running(), 3u);
  std::atomic<bool> joined{false};
  std::thread joiner([&] {
    pool.join();
    joined = true;
  });
  EXPECT_FALSE(joined.load());
  gate.Open();
  joiner.join();
  EXPECT_EQ(sum.load(), 7);
  EXPECT_EQ(pool.running(), 0u);
  pool.submit(8);  // the pool is stopping
  pool.join();
  EXPECT_EQ(sum.load(), 7);
}

TEST(TaskPool, AThrowingTaskIsCountedOut) {
  task_pool<int> pool([](int&) { throw std::runtime_error("task failed"); });
  pool.submit(1);
  pool.join();
  EXPECT_EQ(pool.running(), 0u);
}

}  // namespace
}  // namespace winapi::thread_pool
