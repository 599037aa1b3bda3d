#include "velta/broker/batch_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "logging/testing/capture_sink.h"
#include "platform/base/testing/wait.h"
#include "velta/broker/log.h"
#include "velta/broker/tests/test_events.h"

namespace VELTA::BL::testing {
namespace {

using platform::testing::WaitUntil;

// The batches a queue handed out, by their event numbers.
struct Recorder {
  std::mutex mutex;
  std::vector<std::vector<int>> batches;
  static void Callback(void* self, telemetry::EventBatch& batch, const std::atomic<bool>*) {
    auto& r = *static_cast<Recorder*>(self);
    std::vector<int> numbers;
    for (const auto& e : batch) numbers.push_back(static_cast<NumberedEvent&>(*e).number);
    std::lock_guard lock(r.mutex);
    r.batches.push_back(std::move(numbers));
  }
  std::vector<std::vector<int>> Batches() {
    std::lock_guard lock(mutex);
    return batches;
  }
  std::size_t Events() {
    std::lock_guard lock(mutex);
    std::size_t n = 0;
    for (const auto& b : batches) n += b.size();
    return n;
  }
};

TEST(BatchQueueTest, BatchesLeaveInOrderAtMostAThresholdAtATime) {
  Recorder recorder;
  telemetry::BatchQueue queue(512, 20000);
  // Pushed faster than any drain: the first signal is pending when the wait
  // starts, 512 leave at it and 512 at the signal the backlog gives; the
  // rest waits for the period.
  for (int i = 0; i < 1500; ++i) queue.Push(Numbered(i));
  queue.Start(&Recorder::Callback, &recorder, 0x14);
  ASSERT_TRUE(WaitUntil([&] { return recorder.Events() >= 1024; }));
  queue.SetPeriod(50);
  queue.Start(&Recorder::Callback, &recorder, 0x14);
  ASSERT_TRUE(WaitUntil([&] { return recorder.Events() == 1500; }));
  queue.Stop();
  std::vector<std::size_t> sizes;
  int next = 0;
  for (const auto& batch : recorder.Batches()) {
    if (batch.empty()) continue;
    sizes.push_back(batch.size());
    for (int n : batch) EXPECT_EQ(n, next++);
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{512, 512, 476}));
}

TEST(BatchQueueTest, AnEmptyPeriodRunsTheCallbackOnlyWhenFireWhenEmptyIsSet) {
  for (bool fire : {false, true}) {
    Recorder recorder;
    telemetry::BatchQueue queue(512, 20);
    queue.SetFireWhenEmpty(fire);
    queue.Start(&Recorder::Callback, &recorder, 0x14);
    if (fire) {
      ASSERT_TRUE(WaitUntil([&] { return recorder.Batches().size() >= 2; }));
      EXPECT_TRUE(recorder.Batches().front().empty());
    } else {
      // A pushed event at the period shows the wait ran; nothing came before it.
      queue.Push(Numbered(7));
      ASSERT_TRUE(WaitUntil([&] { return recorder.Events() == 1; }));
      EXPECT_EQ(recorder.Batches(), (std::vector<std::vector<int>>{{7}}));
    }
    queue.Stop();
  }
}

TEST(BatchQueueTest, PushAfterStopAndBeyondTheCapacityIsRefused) {
  telemetry::BatchQueue queue(4, 20000);
  EXPECT_EQ(queue.Capacity(), 65536u);
  queue.SetThreshold(2048);
  EXPECT_EQ(queue.Capacity(), 64u * 2048);
  queue.SetThreshold(4);
  // Never started: nothing drains, so the list fills to its limit.
  for (std::size_t i = 0; i < queue.Capacity(); ++i) ASSERT_EQ(queue.Push(Numbered(1)), i + 1);
  EXPECT_EQ(queue.Push(Numbered(2)), 0u);
  queue.Stop();
  telemetry::BatchQueue stopped(4, 20000);
  stopped.Stop();
  EXPECT_EQ(stopped.Push(Numbered(3)), 0u);
}

// Events refused at the limit are counted, not logged one by one: a drain
// writes one line for all the drops since the last one, and none when there
// were none, however many events a full queue refuses.
TEST(BatchQueueTest, DropsAtTheLimitGiveOneLinePerDrain) {
  broker_log::logger();
  logging::testing::ScopedCapture capture("broker");
  Recorder recorder;
  telemetry::BatchQueue queue(4, 600000);
  const std::size_t capacity = queue.Capacity();
  for (std::size_t i = 0; i < capacity; ++i) ASSERT_NE(queue.Push(Numbered(1)), 0u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(queue.Push(Numbered(2)), 0u);
  EXPECT_EQ(capture->Count("dropped"), 0u) << "nothing logged at the push";
  // The drains of the backlog: the first one reports the 1,000, the others nothing.
  queue.Start(&Recorder::Callback, &recorder, 0x14);
  ASSERT_TRUE(WaitUntil([&] { return recorder.Events() == capacity; }));
  EXPECT_EQ(capture->Count("300 BatchQueue: 1000 event(s) dropped, the queue holds its limit of " +
                           std::to_string(capacity)),
            1u);
  EXPECT_EQ(capture->Count("dropped"), 1u);
  queue.Stop();
}

TEST(BatchQueueTest, ABacklogLeavesWithoutWaitingForPeriods) {
  Recorder recorder;
  telemetry::BatchQueue queue(10, 600000);
  for (int i = 0; i < 95; ++i) queue.Push(Numbered(i));
  // One signal is pending; each drain signals again while a threshold remains.
  queue.Start(&Recorder::Callback, &recorder, 0x14);
  ASSERT_TRUE(WaitUntil([&] { return recorder.Events() >= 90; }));
  queue.Stop();
  EXPECT_EQ(recorder.Batches().size(), 9u);
}

TEST(BatchQueueTest, AThresholdChangedAfterThePushesStillSizesEveryBatch) {
  // The events wait in runs of the threshold they were pushed under; a drain
  // under another threshold takes the head of a longer run or joins shorter
  // ones, oldest first either way.
  struct Case {
    std::uint32_t pushed_under;
    std::uint32_t drained_under;
    std::vector<std::size_t> sizes;
  };
  const Case cases[] = {
      {10, 4, {4, 4, 4, 4, 4, 4, 4, 4, 3}},
      {4, 10, {10, 10, 10, 5}},
      {7, 7, {7, 7, 7, 7, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.pushed_under << " -> " << c.drained_under);
    Recorder recorder;
    telemetry::BatchQueue queue(c.pushed_under, 50);
    for (int i = 0; i < 35; ++i)
      ASSERT_EQ(queue.Push(Numbered(i)), static_cast<std::size_t>(i + 1));
    queue.SetThreshold(c.drained_under);
    queue.Start(&Recorder::Callback, &recorder, 0x14);
    ASSERT_TRUE(WaitUntil([&] { return recorder.Events() == 35; }));
    queue.Stop();
    std::vector<std::size_t> sizes;
    int next = 0;
    for (const auto& batch : recorder.Batches()) {
      sizes.push_back(batch.size());
      for (int n : batch) EXPECT_EQ(n, next++);
    }
    EXPECT_EQ(sizes, c.sizes);
  }
}

// What the spill takes: nothing of a young list within the threshold,
// everything once the oldest is old enough or more than a batch waits, and
// nothing while a drain holds a batch its callback has not accounted for.
TEST(BatchQueueTest, OverdueEventsAreTakenWholeButNeverPastABatchInHand) {
  using std::chrono::milliseconds;
  telemetry::BatchQueue queue(3, 20000);
  EXPECT_TRUE(queue.TakeOverdue(milliseconds(0)).empty());
  EXPECT_EQ(queue.OldestAge(), milliseconds(0));
  for (int i = 0; i < 3; ++i) queue.Push(Numbered(i));
  EXPECT_TRUE(queue.TakeOverdue(milliseconds(60000)).empty());
  ASSERT_TRUE(WaitUntil([&] { return queue.OldestAge() >= milliseconds(20); }));
  auto numbers = [](const telemetry::EventBatch& batch) {
    std::vector<int> out;
    for (const auto& e : batch) out.push_back(static_cast<NumberedEvent&>(*e).number);
    return out;
  };
  EXPECT_EQ(numbers(queue.TakeOverdue(milliseconds(20))), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(queue.OldestAge(), milliseconds(0));
  // More than the threshold: taken however young.
  for (int i = 3; i < 7; ++i) queue.Push(Numbered(i));
  EXPECT_EQ(numbers(queue.TakeOverdue(milliseconds(60000))), (std::vector<int>{3, 4, 5, 6}));

  // A drain's callback that has not said Handed: the spill waits for it.
  struct Hand {
    telemetry::BatchQueue* queue;
    std::vector<int> taken_while_held;
    bool done = false;
    std::mutex mutex;
  } hand{&queue, {}, false, {}};
  for (int i = 7; i < 10; ++i) queue.Push(Numbered(i));
  queue.Start(
      [](void* self, telemetry::EventBatch& batch, const std::atomic<bool>*) {
        auto& h = *static_cast<Hand*>(self);
        if (batch.empty()) return;
        h.queue->Push(Numbered(100));
        h.queue->Push(Numbered(101));
        h.queue->Push(Numbered(102));
        h.queue->Push(Numbered(103));
        const auto taken = h.queue->TakeOverdue(std::chrono::milliseconds(0));
        h.queue->Handed();
        const auto after = h.queue->TakeOverdue(std::chrono::milliseconds(0));
        std::lock_guard lock(h.mutex);
        h.taken_while_held.push_back(static_cast<int>(taken.size()));
        h.taken_while_held.push_back(static_cast<int>(after.size()));
        h.done = true;
      },
      &hand, 0x14);
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(hand.mutex);
    return hand.done;
  }));
  queue.Stop();
  std::lock_guard lock(hand.mutex);
  EXPECT_EQ(hand.taken_while_held, (std::vector<int>{0, 4}));
}

TEST(BatchQueueTest, PushesRacingTheDrainsLeaveInFullBatchesOnly) {
  // Four sources push while the drains run; the period never elapses. One
  // signal per threshold reached: a drain never wakes for the few events
  // pushed while the previous one ran, so none is left behind a short batch
  // to wait for the period.
  constexpr int kSources = 4;
  constexpr int kPerSource = 800;
  constexpr std::uint32_t kThreshold = 64;
  Recorder recorder;
  telemetry::BatchQueue queue(kThreshold, 600000);
  queue.Start(&Recorder::Callback, &recorder, 0x14);
  std::vector<std::thread> sources;
  for (int s = 0; s < kSources; ++s) {
    sources.emplace_back([&queue, s] {
      for (int i = 0; i < kPerSource; ++i) queue.Push(Numbered(s * kPerSource + i));
    });
  }
  for (auto& source : sources) source.join();
  ASSERT_TRUE(WaitUntil([&] { return recorder.Events() == kSources * kPerSource; }));
  queue.Stop();
  std::vector<int> seen;
  for (const auto& batch : recorder.Batches()) {
    EXPECT_EQ(batch.size(), kThreshold);
    seen.insert(seen.end(), batch.begin(), batch.end());
  }
  std::sort(seen.begin(), seen.end());
  for (int i = 0; i < kSources * kPerSource; ++i) ASSERT_EQ(seen[i], i);
}

}  // namespace
}  // namespace VELTA::BL::testing
