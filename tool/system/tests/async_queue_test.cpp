#include "tool/system/async_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/base/testing/wait.h"

namespace winapi {
namespace {

using platform::testing::WaitUntil;

struct Item {
  int n;
};

TEST(AsyncQueueTest, ItemsFromManyThreadsAreHandledOneAtATimeInPushOrderPerThread) {
  async_queue<Item> queue;
  std::mutex mutex;
  std::vector<int> seen;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  queue.start([&](const std::shared_ptr<Item>& item) {
    if (running.fetch_add(1) != 0) overlapped = true;
    {
      std::lock_guard lock(mutex);
      seen.push_back(item->n);
    }
    running.fetch_sub(1);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 250; ++i) queue.push(std::make_shared<Item>(Item{t * 1000 + i}));
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mutex);
    return seen.size() == 1000;
  }));
  EXPECT_FALSE(overlapped.load());
  std::vector<int> last(4, -1);
  for (int n : seen) {
    EXPECT_GT(n % 1000, last[n / 1000]) << n;
    last[n / 1000] = n % 1000;
  }
  queue.stop(true);
}

TEST(AsyncQueueTest, StopWaitsForTheRunningDrainThenDropsOrHandlesTheRest) {
  for (bool drop : {true, false}) {
    async_queue<Item> queue;
    std::atomic<bool> release{false};
    std::atomic<int> handled{0};
    std::atomic<bool> inside{false};
    queue.start([&](const std::shared_ptr<Item>& item) {
      if (item->n < 0) return;  // a probe
      if (item->n == 0) {
        inside = true;
        while (!release.load()) std::this_thread::yield();
      }
      ++handled;
    });
    queue.push(std::make_shared<Item>(Item{0}));
    ASSERT_TRUE(WaitUntil([&] { return inside.load(); }));
    queue.push(std::make_shared<Item>(Item{1}));
    queue.push(std::make_shared<Item>(Item{2}));
    std::atomic<int> at_stop{-1};
    std::thread stopper([&] {
      queue.stop(drop);
      at_stop = handled.load();
    });
    // Once the stop has begun a push is refused; only then the drain ends.
    ASSERT_TRUE(WaitUntil([&] { return queue.push(std::make_shared<Item>(Item{-1})) == 0; }));
    release = true;
    stopper.join();
    // The running item had finished when the stop returned.
    EXPECT_GE(at_stop.load(), 1);
    EXPECT_EQ(handled.load(), drop ? 1 : 3) << drop;
    EXPECT_EQ(queue.push(std::make_shared<Item>(Item{3})), 0u);
    EXPECT_EQ(queue.size(), 0u);
  }
}

TEST(AsyncQueueTest, ADroppingStopDiscardsWhatTheRunningDrainTookAndHasNotHandled) {
  async_queue<Item> queue;
  std::atomic<int> blocked{-1};
  std::atomic<bool> release{false};
  std::vector<int> handled;
  std::mutex mutex;
  queue.start([&](const std::shared_ptr<Item>& item) {
    {
      std::lock_guard lock(mutex);
      handled.push_back(item->n);
    }
    if (item->n == 0 || item->n == 10) {
      blocked = item->n;
      while (blocked.load() == item->n && !release.load()) std::this_thread::yield();
    }
  });
  // While 0 runs, 10, 11 and 12 wait; the next drain takes all three.
  queue.push(std::make_shared<Item>(Item{0}));
  ASSERT_TRUE(WaitUntil([&] { return blocked.load() == 0; }));
  for (int n : {10, 11, 12}) queue.push(std::make_shared<Item>(Item{n}));
  blocked = -1;
  ASSERT_TRUE(WaitUntil([&] { return blocked.load() == 10; }));
  std::thread stopper([&] { queue.stop(true); });
  ASSERT_TRUE(WaitUntil([&] { return queue.push(std::make_shared<Item>(Item{-1})) == 0; }));
  release = true;
  stopper.join();
  std::lock_guard lock(mutex);
  EXPECT_EQ(handled, (std::vector<int>{0, 10}));
}

// A drain works until its list is empty, which under load takes long: while
// one queue's handler runs, another queue's pushes are still handled (the
// drain holds no thread that the other waits need).
TEST(AsyncQueueTest, ALongDrainDoesNotHoldUpAnotherQueue) {
  async_queue<Item> slow;
  async_queue<Item> other;
  std::atomic<bool> inside{false};
  std::atomic<bool> other_handled{false};
  std::atomic<bool> saw_other{false};
  slow.start([&](const std::shared_ptr<Item>&) {
    inside = true;
    saw_other = WaitUntil([&] { return other_handled.load(); }, std::chrono::seconds(5));
  });
  other.start([&](const std::shared_ptr<Item>&) { other_handled = true; });
  slow.push(std::make_shared<Item>(Item{0}));
  ASSERT_TRUE(WaitUntil([&] { return inside.load(); }));
  other.push(std::make_shared<Item>(Item{1}));
  // The stop waits for the slow handler, which waits for the other queue.
  slow.stop(true);
  other.stop(true);
  EXPECT_TRUE(saw_other.load());
  EXPECT_TRUE(other_handled.load());
}

// An item can join only the last one waiting: never one a drain has taken,
// never after a stop; the joined parts are handled with their item, in push
// order, and a dropping stop is seen by the handler of a long item.
TEST(AsyncQueueTest, AnItemJoinsOnlyTheLastWaitingItem) {
  struct Parts {
    std::vector<int> n;
  };
  async_queue<Parts> queue;
  std::atomic<bool> release{false};
  std::atomic<bool> inside{false};
  std::atomic<bool> saw_dropping{false};
  std::mutex mutex;
  std::vector<std::vector<int>> handled;
  queue.start([&](const std::shared_ptr<Parts>& item) {
    {
      std::lock_guard lock(mutex);
      handled.push_back(item->n);
    }
    if (item->n.front() == 0) {
      inside = true;
      while (!release.load()) std::this_thread::yield();
    }
    if (item->n.front() == 9) {
      inside = true;
      ASSERT_TRUE(WaitUntil([&] { return queue.dropping(); }));
      saw_dropping = true;
    }
  });
  const auto join = [&](int n) {
    return queue.join_last([n](Parts& last) {
      last.n.push_back(n);
      return true;
    });
  };
  EXPECT_FALSE(join(1));
  queue.push(std::make_shared<Parts>(Parts{{0}}));
  ASSERT_TRUE(WaitUntil([&] { return inside.load(); }));
  // 0 is taken: 1 cannot join it.
  EXPECT_FALSE(join(1));
  queue.push(std::make_shared<Parts>(Parts{{1}}));
  EXPECT_TRUE(join(2));
  EXPECT_TRUE(join(3));
  EXPECT_FALSE(queue.join_last([](Parts&) { return false; }));
  queue.push(std::make_shared<Parts>(Parts{{4}}));
  EXPECT_TRUE(join(5));
  EXPECT_EQ(queue.size(), 2u);
  inside = false;
  release = true;
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mutex);
    return handled.size() == 3;
  }));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(handled, (std::vector<std::vector<int>>{{0}, {1, 2, 3}, {4, 5}}));
  }
  queue.push(std::make_shared<Parts>(Parts{{9}}));
  ASSERT_TRUE(WaitUntil([&] { return inside.load(); }));
  EXPECT_FALSE(queue.dropping());
  queue.stop(true);
  EXPECT_TRUE(saw_dropping.load());
  EXPECT_FALSE(join(10));
}

}  // namespace
}  // namespace winapi
