#include "tool/system/concurrency.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace Concurrency {
namespace {

TEST(ConcurrencyTask, WaitRethrowsWhatTheBodyThrew) {
  auto job = task::run(scheduler::process(), [] { throw std::runtime_error("broken"); });
  try {
    job.wait();
    ADD_FAILURE() << "wait returned";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "broken");
  }
  EXPECT_TRUE(job.is_done());
}

TEST(ConcurrencyTask, AJobWithoutARunIsAnInvalidOperation) {
  task job;
  EXPECT_THROW(job.wait(), invalid_operation);
  EXPECT_THROW(job.is_done(), invalid_operation);
}

TEST(ConcurrencyTask, ACancelledJobEndsAndItsWaitReturns) {
  cancellation_token_source source;
  auto token = source.get_token();
  std::mutex mutex;
  std::condition_variable cv;
  bool entered = false;
  std::atomic<int> callbacks{0};
  auto registration = token.register_callback([&] { ++callbacks; });
  auto job = task::run(scheduler::process(), [&] {
    {
      std::lock_guard lock(mutex);
      entered = true;
    }
    cv.notify_all();
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return token.is_canceled(); });
    cancel_current_task();
  });
  {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return entered; });
  }
  EXPECT_FALSE(token.is_canceled());
  {
    std::lock_guard lock(mutex);
    source.cancel();
  }
  cv.notify_all();
  job.wait();
  EXPECT_TRUE(job.is_done());
  EXPECT_EQ(callbacks.load(), 1);
}

TEST(ConcurrencyToken, ADeregisteredCallbackDoesNotRunAndTheDefaultTokenNeverCancels) {
  cancellation_token_source source;
  std::atomic<int> callbacks{0};
  auto token = source.get_token();
  auto registration = token.register_callback([&] { ++callbacks; });
  token.deregister_callback(registration);
  source.cancel();
  EXPECT_TRUE(token.is_canceled());
  EXPECT_EQ(callbacks.load(), 0);
  EXPECT_FALSE(cancellation_token().is_canceled());
}

}  // namespace
}  // namespace Concurrency

namespace Concurrency {
namespace {

TEST(ConcurrencyTaskGroup, ACancelledTokenKeepsEveryJobFromRunning) {
  cancellation_token_source source;
  source.cancel();
  std::atomic<int> ran{0};
  structured_task_group group(source.get_token());
  for (int i = 0; i < 5; ++i) group.run([&] { ++ran; });
  group.wait();
  EXPECT_EQ(ran.load(), 0);
  EXPECT_TRUE(group.is_canceling());
}

TEST(ConcurrencyTaskGroup, WaitRunsEveryJobOfAGroupWithoutToken) {
  std::atomic<int> ran{0};
  structured_task_group group;
  for (int i = 0; i < 20; ++i) group.run([&] { ++ran; });
  group.wait();
  EXPECT_EQ(ran.load(), 20);
  EXPECT_FALSE(group.is_canceling());
}

// One job's failure cancels the group: a running job sees it, a job run
// afterwards never starts, and wait rethrows the failure once.
TEST(ConcurrencyTaskGroup, TheFirstFailureCancelsTheRestAndIsRethrown) {
  std::mutex mutex;
  std::condition_variable cv;
  bool waiter_saw_cancel = false;
  bool entered = false;
  structured_task_group group;
  // The running job polls the group, as a long job checks for a stop.
  group.run([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::unique_lock lock(mutex);
    entered = true;
    cv.notify_all();
    while (!group.is_canceling() && std::chrono::steady_clock::now() < deadline)
      cv.wait_for(lock, std::chrono::milliseconds(5));
    waiter_saw_cancel = group.is_canceling();
  });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return entered; }));
  }
  group.run([] { throw std::runtime_error("stopped"); });
  try {
    group.wait();
    ADD_FAILURE() << "wait returned";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "stopped");
  }
  EXPECT_TRUE(waiter_saw_cancel);
  std::atomic<int> ran{0};
  group.run([&] { ++ran; });
  group.wait();
  EXPECT_EQ(ran.load(), 0);
}

}  // namespace
}  // namespace Concurrency
