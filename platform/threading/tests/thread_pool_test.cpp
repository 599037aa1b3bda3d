/*
 * Exercises the pool's three kinds of callback: queued work, registered waits and timers.
 * Callbacks report through atomics or a promise, and the test thread polls these, since the calls
 * run on other threads. Where a time-out or timer must be exact, a manual clock is moved by hand;
 * short real pauses then show that nothing fires without a reason. The last test runs a separate
 * program, because it concerns the teardown of statics at process exit.
 */
#include "platform/threading/thread_pool.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include "platform/base/testing/host_root_test.h"
#include "platform/base/time.h"
#include "platform/threading/sync.h"

namespace platform::threading {
namespace {

using namespace std::chrono_literals;

class ThreadPoolTest : public platform::testing::HostRootTest {};

struct PoolScopedHandle {
  HANDLE h;
  ~PoolScopedHandle() { CloseHandle(h); }
};

// Polls a condition for up to five seconds (only a failing test waits that long).
template <class F>
bool Eventually(F f) {
  // 1000 rounds of 5 ms make the five seconds; the call after the loop gives the condition one
  // last chance.
  for (int i = 0; i < 1000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

TEST_F(ThreadPoolTest, WorkItemRunsOnAnotherThread) {
  std::promise<std::thread::id> ran;
  ASSERT_TRUE(QueueUserWorkItem([&] { ran.set_value(std::this_thread::get_id()); }));
  auto f = ran.get_future();
  ASSERT_EQ(f.wait_for(2s), std::future_status::ready);
  EXPECT_NE(f.get(), std::this_thread::get_id());
}

TEST_F(ThreadPoolTest, RegisteredWaitFiresOncePerSignal) {
  PoolScopedHandle event{CreateEvent(false, false)};
  std::atomic<int> calls{0};
  std::atomic<int> timeouts{0};
  HANDLE wait = nullptr;
  ASSERT_TRUE(RegisterWaitForSingleObject(
      &wait, event.h, [&](bool timed_out) { (timed_out ? timeouts : calls)++; }, INFINITE, 0));
  SetEvent(event.h);
  // The first call must be seen before the event is set again. Two sets before the wait thread
  // looks would leave one auto-reset signal, and so only one call.
  ASSERT_TRUE(Eventually([&] { return calls == 1; }));
  SetEvent(event.h);
  ASSERT_TRUE(Eventually([&] { return calls == 2; }));
  ASSERT_TRUE(UnregisterWaitEx(wait, INVALID_HANDLE_VALUE));
  SetEvent(event.h);
  // There is no condition to poll for a call that must not come, so a fixed pause gives a wrong
  // one time to show up.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(timeouts, 0);
}

TEST_F(ThreadPoolTest, RegisteredWaitTimesOutOnTheInjectedClock) {
  auto clock = std::make_shared<ManualClock>();
  SetClock(clock);
  PoolScopedHandle event{CreateEvent(true, false)};
  std::atomic<int> timeouts{0};
  HANDLE wait = nullptr;
  ASSERT_TRUE(RegisterWaitForSingleObject(
      &wait, event.h, [&](bool timed_out) { timeouts += timed_out ? 1 : 100; }, 60000,
      WT_EXECUTEONLYONCE));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(timeouts, 0);
  // The wait fires when the elapsed time equals the time-out, so exactly 60 s is enough. A call
  // with timed_out false would add 100 and could not pass for the expected 1.
  clock->Advance(60s);
  ASSERT_TRUE(Eventually([&] { return timeouts == 1; }));
  clock->Advance(60s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(timeouts, 1) << "WT_EXECUTEONLYONCE fires one time";
  UnregisterWaitEx(wait, INVALID_HANDLE_VALUE);
}

TEST_F(ThreadPoolTest, UnregisterWaitsForRunningCallback) {
  PoolScopedHandle event{CreateEvent(false, false)};
  PoolScopedHandle release{CreateEvent(true, false)};
  std::atomic<bool> entered{false};
  std::atomic<bool> finished{false};
  HANDLE wait = nullptr;
  ASSERT_TRUE(RegisterWaitForSingleObject(
      &wait, event.h,
      [&](bool) {
        entered = true;
        WaitForSingleObject(release.h, INFINITE);
        finished = true;
      },
      INFINITE, 0));
  SetEvent(event.h);
  ASSERT_TRUE(Eventually([&] { return entered.load(); }));
  // Unregistering blocks until the callback returns, and the callback waits for release, which
  // this thread sets below. Done on this thread, it would never come back.
  auto unregister =
      std::async(std::launch::async, [&] { return UnregisterWaitEx(wait, INVALID_HANDLE_VALUE); });
  EXPECT_EQ(unregister.wait_for(30ms), std::future_status::timeout)
      << "unregister must wait for the callback";
  SetEvent(release.h);
  EXPECT_TRUE(unregister.get());
  EXPECT_TRUE(finished);
}

TEST_F(ThreadPoolTest, TimerFiresByTheInjectedClockAndRepeats) {
  auto clock = std::make_shared<ManualClock>();
  SetClock(clock);
  HANDLE queue = CreateTimerQueue();
  std::atomic<int> fired{0};
  HANDLE timer = nullptr;
  ASSERT_TRUE(CreateTimerQueueTimer(
      &timer, queue, [&](bool) { ++fired; }, 1000, 500, 0));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(fired, 0);
  clock->Advance(1000ms);
  ASSERT_TRUE(Eventually([&] { return fired == 1; }));
  // The next due time is counted from the tick at which the timer fired: due at 1000, it fires
  // there and is set to 1500, so 500 ms more brings the second call. Both steps at once would give
  // a single call at 1500, which is why the first is awaited.
  clock->Advance(500ms);
  ASSERT_TRUE(Eventually([&] { return fired == 2; }));
  ASSERT_TRUE(DeleteTimerQueueTimer(queue, timer, INVALID_HANDLE_VALUE));
  // Ten periods pass, so a timer still in the queue would have fired again.
  clock->Advance(5000ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(fired, 2);
  ASSERT_TRUE(DeleteTimerQueueEx(queue, INVALID_HANDLE_VALUE));
}

TEST_F(ThreadPoolTest, DeletingATimerWaitsForItsRunningCallback) {
  PoolScopedHandle release{CreateEvent(true, false)};
  std::atomic<bool> entered{false};
  std::atomic<bool> finished{false};
  HANDLE timer = nullptr;
  // The null queue means the default one, and the deletion below must name the same. Due time 0
  // makes the timer fire on the service's first pass, and period 0 makes it fire once.
  ASSERT_TRUE(CreateTimerQueueTimer(
      &timer, nullptr,
      [&](bool) {
        entered = true;
        WaitForSingleObject(release.h, INFINITE);
        finished = true;
      },
      0, 0, 0));
  ASSERT_TRUE(Eventually([&] { return entered.load(); }));
  auto deleter = std::async(std::launch::async, [&] {
    return DeleteTimerQueueTimer(nullptr, timer, INVALID_HANDLE_VALUE);
  });
  EXPECT_EQ(deleter.wait_for(30ms), std::future_status::timeout)
      << "delete must wait for the callback";
  SetEvent(release.h);
  EXPECT_TRUE(deleter.get());
  EXPECT_TRUE(finished);
}

// A process-wide object made before the first timer is released after the
// pool's statics at exit; deleting its timer and queue then stays sound, as
// the system's pool allows until the process ends.
TEST(TimerQueueAtExit, AnOwnerReleasedAfterThePoolDeletesItsQueue) {
  const int status = std::system(EXIT_PROBE_PATH " > /dev/null 2>&1");
  ASSERT_TRUE(WIFEXITED(status));
  // The probe exits with 1 or 2 when it cannot create its queue or timer, and with 3 when deleting
  // the queue at exit fails.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace platform::threading
