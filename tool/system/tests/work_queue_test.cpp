#include "tool/system/work_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <vector>

namespace {

using namespace std::chrono_literals;

template <class F>
bool Eventually(F f) {
  for (int i = 0; i < 1000 && !f(); ++i) std::this_thread::sleep_for(5ms);
  return f();
}

// Records which jobs ran, on which thread, and whether two ever overlapped.
struct Recorder {
  std::mutex mutex;
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::thread::id thread;

  WorkQueue::Job Job(int n) {
    return [this, n] {
      if (running.fetch_add(1) != 0) overlapped = true;
      std::this_thread::sleep_for(100us);
      {
        std::lock_guard lock(mutex);
        order.push_back(n);
        thread = std::this_thread::get_id();
      }
      running.fetch_sub(1);
    };
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return order.size();
  }
};

TEST(WorkQueue, JobsFromSeveralThreadsRunOneAtATimeInPostingOrder) {
  Recorder rec;
  WorkQueue queue;
  ASSERT_TRUE(queue.start());
  // Each producer's jobs keep their relative order; a global ticket fixes the posting order.
  std::mutex post_mutex;
  std::vector<int> posted;
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < 50; ++i) {
        std::lock_guard lock(post_mutex);
        const int ticket = p * 1000 + i;
        posted.push_back(ticket);
        ASSERT_TRUE(queue.Post(rec.Job(ticket)));
      }
    });
  }
  for (auto& t : producers) t.join();
  ASSERT_TRUE(Eventually([&] { return rec.count() == 200; }));
  std::lock_guard lock(rec.mutex);
  EXPECT_EQ(rec.order, posted);
  EXPECT_FALSE(rec.overlapped);
  EXPECT_NE(rec.thread, std::this_thread::get_id());
}

TEST(WorkQueue, JobPostedFromAJobRunsAfterTheWaitingOnes) {
  Recorder rec;
  WorkQueue queue;
  queue.start();
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  queue.Post([&, opened] {
    opened.wait();
    queue.Post(rec.Job(99));
  });
  queue.Post(rec.Job(1));
  queue.Post(rec.Job(2));
  gate.set_value();
  ASSERT_TRUE(Eventually([&] { return rec.count() == 3; }));
  EXPECT_EQ(rec.order, (std::vector<int>{1, 2, 99}));
}

TEST(WorkQueue, CustomHandlerGetsTheContext) {
  std::atomic<int> sum{0};
  WorkQueue queue;
  queue.start(
      [](void* context, WorkQueue::Job& job) {
        ++*static_cast<std::atomic<int>*>(context);
        job();
      },
      &sum);
  std::atomic<int> ran{0};
  queue.Post([&] { ++ran; });
  ASSERT_TRUE(Eventually([&] { return ran == 1; }));
  EXPECT_EQ(sum, 1);
}

TEST(WorkQueue, StopDrainRunsWaitingJobsAndJoins) {
  Recorder rec;
  WorkQueue queue;
  queue.start();
  for (int i = 0; i < 20; ++i) queue.Post(rec.Job(i));
  queue.stop(WorkQueue::StopMode::kDrain);
  EXPECT_EQ(rec.count(), 20u);
  EXPECT_EQ(rec.running, 0);
  EXPECT_FALSE(queue.Post(rec.Job(100))) << "a post after stop is reported";
}

TEST(WorkQueue, StopDiscardDropsWaitingJobsButWaitsForTheRunningOne) {
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> first_done{false};
  std::atomic<int> others{0};
  WorkQueue queue;
  queue.start();
  queue.Post([&, released] {
    entered.set_value();
    released.wait();
    first_done = true;
  });
  for (int i = 0; i < 5; ++i) queue.Post([&] { ++others; });
  entered.get_future().wait();
  auto stopper = std::async(std::launch::async, [&] { queue.stop(WorkQueue::StopMode::kDiscard); });
  // The job is released only once the stop has dropped the waiting ones.
  EXPECT_TRUE(Eventually([&] { return queue.stopped() && queue.size() == 0; }));
  EXPECT_EQ(stopper.wait_for(0ms), std::future_status::timeout) << "stop waits for the running job";
  release.set_value();
  stopper.get();
  EXPECT_TRUE(first_done);
  EXPECT_EQ(others, 0);
  EXPECT_EQ(queue.size(), 0u);
}

TEST(WorkQueue, DestructionWaitsForTheRunningJob) {
  std::atomic<bool> done{false};
  std::promise<void> entered;
  {
    WorkQueue queue;
    queue.start();
    queue.Post([&] {
      entered.set_value();
      std::this_thread::sleep_for(50ms);
      done = true;
    });
    entered.get_future().wait();
  }
  EXPECT_TRUE(done);
}

TEST(WorkQueue, PostsBeforeStartRunOnceStarted) {
  Recorder rec;
  WorkQueue queue;
  EXPECT_TRUE(queue.Post(rec.Job(1)));
  EXPECT_TRUE(queue.Post(rec.Job(2)));
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(rec.count(), 0u);
  queue.start();
  ASSERT_TRUE(Eventually([&] { return rec.count() == 2; }));
}

TEST(WorkQueue, AThrowingJobDoesNotStopTheQueue) {
  std::atomic<int> ran{0};
  WorkQueue queue;
  queue.start();
  queue.Post([] { throw std::runtime_error("job failed"); });
  queue.Post([&] { ++ran; });
  ASSERT_TRUE(Eventually([&] { return ran == 1; }));
}

}  // namespace
