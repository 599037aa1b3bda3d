#include "tool/system/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "platform/base/testing/host_root_test.h"
#include "platform/base/time.h"
#include "platform/threading/sync.h"
#include "platform/threading/thread_pool.h"

namespace tool::system {
namespace {

using namespace std::chrono_literals;

template <class F>
bool Eventually(F f, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (f()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return f();
}

class TimerTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    clock_ = std::make_shared<platform::ManualClock>();
    platform::SetClock(clock_);
  }
  std::shared_ptr<platform::ManualClock> clock_;
};

TEST_F(TimerTest, FirstRunAfterDueTimeThenPeriodAfterEachRunReturned) {
  auto queue = timer_queue::create();
  timer t;
  std::atomic<int> runs{0};
  int context = 7;
  std::atomic<void*> seen{nullptr};
  t.start(
      queue,
      [&](void* ctx) {
        seen = ctx;
        // The run itself takes five seconds of the clock: the period counts from its end.
        clock_->Advance(5000ms);
        ++runs;
      },
      &context, 10000, 60000, platform::threading::WT_EXECUTELONGFUNCTION);

  clock_->Advance(9999ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(runs, 0);
  clock_->Advance(1ms);
  ASSERT_TRUE(Eventually([&] { return runs == 1 && t.armed(); }));
  EXPECT_EQ(seen.load(), &context);

  for (int expected = 2; expected <= 3; ++expected) {
    clock_->Advance(59999ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(runs, expected - 1) << "ran before the period after the previous run's end";
    clock_->Advance(1ms);
    ASSERT_TRUE(Eventually([&] { return runs == expected && t.armed(); }));
  }
  t.stop();
  EXPECT_FALSE(t.armed());
}

TEST_F(TimerTest, StopDuringARunWaitsForItAndLeavesNoTimer) {
  auto queue = timer_queue::create();
  timer t;
  HANDLE release = platform::threading::CreateEvent(true, false);
  std::atomic<int> entered{0};
  std::atomic<int> active{0};
  std::atomic<int> overlap{0};
  std::atomic<bool> finished{false};
  t.start(
      queue,
      [&](void*) {
        if (++active > 1) ++overlap;
        ++entered;
        platform::threading::WaitForSingleObject(release, platform::threading::INFINITE);
        finished = true;
        --active;
      },
      nullptr, 0, 10, platform::threading::WT_EXECUTELONGFUNCTION);
  ASSERT_TRUE(Eventually([&] { return entered == 1; }));
  // The period passes many times over while the run is blocked: no second run starts.
  clock_->Advance(1000ms);
  auto stopper = std::async(std::launch::async, [&] { t.stop(); });
  EXPECT_EQ(stopper.wait_for(30ms), std::future_status::timeout) << "stop must wait for the run";
  platform::threading::SetEvent(release);
  stopper.get();
  EXPECT_TRUE(finished);
  EXPECT_FALSE(t.armed());
  clock_->Advance(60000ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(entered, 1);
  EXPECT_EQ(overlap, 0);
  platform::CloseHandle(release);
}

TEST_F(TimerTest, RestartAfterStopRunsAgain) {
  auto queue = timer_queue::create();
  timer t;
  std::atomic<int> runs{0};
  t.start(
      queue, [&](void*) { ++runs; }, nullptr, 100, 100, 0);
  t.stop();
  clock_->Advance(1000ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(runs, 0);
  t.start(
      queue, [&](void*) { ++runs; }, nullptr, 100, 100, 0);
  clock_->Advance(100ms);
  ASSERT_TRUE(Eventually([&] { return runs == 1 && t.armed(); }));
}

TEST_F(TimerTest, DeletingThroughAnotherQueueThrows) {
  auto first = timer_queue::create();
  auto second = timer_queue::create();
  timer_queue_timer holder;
  holder.create(
      first.handle(), [] {}, 100000, 0, 0);
  try {
    second.delete_timer(holder);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Timer queue timer was created in another queue");
  }
  EXPECT_FALSE(holder.empty());
  first.delete_timer(holder);
  EXPECT_TRUE(holder.empty());
}

TEST_F(TimerTest, CreatingOnADeletedQueueThrows) {
  HANDLE queue = platform::threading::CreateTimerQueue();
  ASSERT_TRUE(platform::threading::DeleteTimerQueueEx(queue, INVALID_HANDLE_VALUE));
  timer_queue_timer holder;
  try {
    holder.create(
        queue, [] {}, 0, 0, 0);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Can't create timer queue timer");
  }
}

}  // namespace
}  // namespace tool::system
