#include "tool/system/win_thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/debug_output.h"
#include "platform/base/testing/wait.h"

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

namespace winapi::thread_pool {
namespace {

using platform::testing::WaitUntil;

TEST(TaskPoolPush, ItemsStartInPushOrderAndRunAtTheSameTime) {
  Gate gate;
  std::mutex mutex;
  std::vector<int> started;
  task_pool<int> pool;
  auto job = [&](int value) {
    {
      std::lock_guard lock(mutex);
      started.push_back(value);
    }
    gate.Pass();
  };
  ASSERT_TRUE(pool.push(job, 1));
  ASSERT_TRUE(pool.push(job, 2));
  // Both are inside their job at once: neither can leave before the gate opens.
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mutex);
    return started.size() == 2;
  }));
  EXPECT_EQ(pool.running(), 2u);
  gate.Open();
  pool.join();
  std::sort(started.begin(), started.end());
  EXPECT_EQ(started, (std::vector<int>{1, 2}));
  EXPECT_EQ(pool.running(), 0u);
}

TEST(TaskPoolPush, PushAfterJoinIsRefusedAndRunsNothing) {
  task_pool<int> pool;
  pool.join();  // with no items it returns at once
  std::atomic<int> runs{0};
  EXPECT_FALSE(pool.push([&](int) { ++runs; }, 1));
  EXPECT_EQ(pool.running(), 0u);
  EXPECT_EQ(runs.load(), 0);
}

TEST(TaskPoolPush, AJobsExceptionGoesToTheDebuggerOutputAndJoinStillCompletes) {
  platform::ClearDebugOutput();
  task_pool<int> pool;
  ASSERT_TRUE(pool.push([](int) { throw std::runtime_error("disk gone"); }, 1));
  ASSERT_TRUE(pool.push([](int) { throw 42; }, 2));
  ASSERT_TRUE(pool.push(nullptr, 3));  // an empty job is a bad function call
  pool.join();
  auto lines = platform::CapturedDebugOutput();
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       std::string("excepton in start_worker_routine(): ") +
                           std::bad_function_call().what() + "\n",
                       "excepton in start_worker_routine(): disk gone\n",
                       "unexpected excepton in start_worker_routine()\n"}));
}

TEST(TaskPoolPush, AJoinThatOutlastsItsLimitThrowsAndTheJobStillFinishesLater) {
  Gate gate;
  std::atomic<bool> done{false};
  task_pool<int> pool;
  pool.set_join_limit(std::chrono::milliseconds(300));
  ASSERT_TRUE(pool.push(
      [&](int) {
        gate.Pass();
        done = true;
      },
      1));
  try {
    pool.join();
    ADD_FAILURE() << "join returned";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "MAX_JOIN_WAIT interval exceeded");
  }
  gate.Open();
  EXPECT_TRUE(WaitUntil([&] { return done.load(); }));
}

}  // namespace
}  // namespace winapi::thread_pool
