#include "tool/system/concurrency.h"

#include <gtest/gtest.h>

#include <atomic>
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
