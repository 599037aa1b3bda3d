// The queued handler base on the real thread pool: copies, counters, the
// bound, arrival order, one drain at a time, stop with clearing and the
// statistics lines.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "logging/testing/capture_sink.h"
#include "platform/base/testing/host_root_test.h"
#include "tool/etw/tracer.h"
#include "velta/handlers/async_handler.h"
#include "velta/handlers/tests/queued_handler_fixture.h"

namespace VELTA::BL {

// A handler whose processing waits for permits, so a test decides when the
// drain moves on.
class GatedTestHandler : public etw::consumer, public AsyncHandler<GatedTestHandler> {
 public:
  // The bound test below offers exactly this many events to fill the queue, so the two numbers
  // have to change together.
  GatedTestHandler() : AsyncHandler<GatedTestHandler>(10000) {}
  // Stop is called here because mutex_, changed_ and seen_ are destroyed before a base destructor
  // runs, and a drain still inside HandleEvent uses them.
  ~GatedTestHandler() override { Stop(); }

  void OnEvent(const EVENT_RECORD& record) override { Enqueue(record); }
  // An event with the skipped id is counted as received and dropped and does not get to
  // HandleEvent: the first test offers ids 1, 7, 2 and 3 and expects Received 4 and Dropped 1.
  bool NeedToSkip(const EVENT_RECORD& record) {
    return record.EventHeader.EventDescriptor.Id == kSkippedId;
  }
  // No process is known to this handler, which is why the statistics line expected below says
  // upid=0.
  std::shared_ptr<system_audit::runtime_process_info> QueryProcess(const EVENT_RECORD&) {
    return nullptr;
  }
  // Announces its entry, sleeps until there is a permit, uses it up and records what the queued
  // copy looks like. A test can thus tell a drain that holds an event from one that has finished
  // with it.
  void HandleEvent(AsyncQueueItem& item) {
    std::unique_lock lock(mutex_);
    ++entered_;
    // The wait below releases mutex_, so a second drain running at the same time would get in
    // while inside_ is still 1 and be caught here.
    if (inside_ != 0) overlapped_ = true;
    ++inside_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return permits_ > 0; });
    --permits_;
    const EVENT_RECORD& r = *item.record;
    Seen seen;
    seen.id = r.EventHeader.EventDescriptor.Id;
    // The payload has to lie in the same block, right behind the record. A pointer left at the
    // sender's buffer would dangle, as that buffer is gone once Offer returns.
    seen.user_data_past_record =
        static_cast<const std::uint8_t*>(r.UserData) ==
        reinterpret_cast<const std::uint8_t*>(item.record.get()) + sizeof(EVENT_RECORD);
    seen.extended_cleared = r.ExtendedDataCount == 0 && r.ExtendedData == nullptr;
    const auto* bytes = static_cast<const std::uint8_t*>(r.UserData);
    seen.data.assign(bytes, bytes + r.UserDataLength);
    seen_.push_back(std::move(seen));
    --inside_;
    changed_.notify_all();
  }

  // Permits add up and each handled event uses one. A grant of 1 << 20 (1048576) is far more than
  // a test queues, so the drain then runs without stopping.
  void Permit(int count) {
    std::lock_guard lock(mutex_);
    permits_ += count;
    changed_.notify_all();
  }
  bool WaitEntered(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return entered_ >= count; });
  }
  // With inside_ at 0 no event is being recorded, but the drain may still have to free the last
  // copy; the bound test waits for that separately.
  bool WaitSeen(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20),
                             [&] { return seen_.size() >= count && inside_ == 0; });
  }

  struct Seen {
    std::uint16_t id = 0;
    bool user_data_past_record = false;
    bool extended_cleared = false;
    std::vector<std::uint8_t> data;
  };
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  bool overlapped() {
    std::lock_guard lock(mutex_);
    return overlapped_;
  }

  static constexpr std::uint16_t kSkippedId = 7;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int permits_ = 0;
  int entered_ = 0;
  int inside_ = 0;
  bool overlapped_ = false;
  std::vector<Seen> seen_;
};

namespace {

// UserData points into the data member of the same object, so a copied RawEvent would still point
// at the vector of its source. Hand it on by reference.
struct RawEvent {
  explicit RawEvent(std::uint16_t id, std::vector<std::uint8_t> payload = {}) : data(payload) {
    record.EventHeader.EventDescriptor.Id = id;
    record.UserData = data.empty() ? nullptr : data.data();
    record.UserDataLength = static_cast<USHORT>(data.size());
    // Two extended items and a pointer that leads to no real item: the queued copy must come out
    // with a count of 0 and a null pointer.
    record.ExtendedDataCount = 2;
    record.ExtendedData = reinterpret_cast<EVENT_HEADER_EXTENDED_DATA_ITEM*>(&record);
  }
  std::vector<std::uint8_t> data;
  EVENT_RECORD record{};
};

class AsyncHandlerTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    handler_ = std::make_unique<GatedTestHandler>();
    detail::QueueStatisticsLog();
    capture_ = std::make_unique<logging::testing::ScopedCapture>("evtstt");
  }
  // The permits come first because destroying the handler calls Stop, which waits for the running
  // drain; a drain held in HandleEvent would never return. The null check serves the test that
  // destroys the handler itself.
  void TearDown() override {
    if (handler_) handler_->Permit(1 << 20);
    handler_.reset();
    capture_.reset();
    HostRootTest::TearDown();
  }
  void Offer(std::uint16_t id, std::vector<std::uint8_t> payload = {}) {
    RawEvent event(id, std::move(payload));
    handler_->OnEvent(event.record);
  }
  const AsyncHandlerCore& Stats() { return handler_->Statistics(); }

  std::unique_ptr<GatedTestHandler> handler_;
  std::unique_ptr<logging::testing::ScopedCapture> capture_;
};

TEST_F(AsyncHandlerTest, CopiesAreHandledOneAtATimeInArrivalOrderAndTheCountersBalance) {
  handler_->Permit(1 << 20);
  Offer(1, {1, 2, 3});
  Offer(GatedTestHandler::kSkippedId, {9, 9});
  Offer(2, {});
  Offer(3, std::vector<std::uint8_t>(300, 0xAB));
  ASSERT_TRUE(handler_->WaitSeen(3));

  const auto seen = handler_->seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].id, 1);
  EXPECT_EQ(seen[1].id, 2);
  EXPECT_EQ(seen[2].id, 3);
  EXPECT_EQ(seen[0].data, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_TRUE(seen[1].data.empty());
  EXPECT_EQ(seen[2].data, std::vector<std::uint8_t>(300, 0xAB));
  for (const auto& s : seen) {
    EXPECT_TRUE(s.user_data_past_record);
    EXPECT_TRUE(s.extended_cleared);
  }
  EXPECT_FALSE(handler_->overlapped());
  EXPECT_EQ(Stats().Received(), 4u);
  EXPECT_EQ(Stats().Dropped(), 1u);
  EXPECT_EQ(Stats().Processed(), Stats().Received() - Stats().Dropped());
  EXPECT_EQ(Stats().QueueBytes(), 0u);
}

TEST_F(AsyncHandlerTest, AtTheBoundTheNextEventIsCountedAndDroppedUntilTheDrainTakesOne) {
  Offer(100);  // taken by the drain, held there
  ASSERT_TRUE(handler_->WaitEntered(1));
  for (int i = 0; i < 10000; ++i) Offer(101, {1, 2, 3, 4});
  EXPECT_EQ(Stats().QueueSize(), 10000u);
  // The event the drain holds is no longer waiting.
  EXPECT_EQ(Stats().QueueBytes(), 10000u * (sizeof(EVENT_RECORD) + 4));

  Offer(102);
  EXPECT_EQ(Stats().Received(), 10002u);
  EXPECT_EQ(Stats().Dropped(), 1u);
  EXPECT_EQ(Stats().QueueSize(), 10000u);
  // The copies live in the handler's own heap.
  EXPECT_GE(Stats().HeapBytesInUse(), 10000u * (sizeof(EVENT_RECORD) + 4));

  handler_->Permit(1);
  ASSERT_TRUE(handler_->WaitEntered(2));
  // One permit lets the drain finish event 100 and take the next, leaving 9999 waiting. This event
  // therefore fits and brings the queue back to 10000, with the drop count still at 1.
  Offer(103);
  EXPECT_EQ(Stats().Dropped(), 1u);
  EXPECT_EQ(Stats().QueueSize(), 10000u);

  handler_->Permit(1 << 20);
  // One event 100, ten thousand of 101 and one 103 make 10002; event 102 was dropped at the bound.
  ASSERT_TRUE(handler_->WaitSeen(10002));
  // The drain frees each copy after the handler has returned.
  ASSERT_TRUE(testing::WaitDrained(*handler_));
  EXPECT_EQ(handler_->seen().back().id, 103);
  EXPECT_EQ(Stats().QueueBytes(), 0u);
  EXPECT_EQ(Stats().Processed(), Stats().Received() - Stats().Dropped());
  EXPECT_EQ(Stats().HeapBytesInUse(), 0u);
}

TEST_F(AsyncHandlerTest, StopDiscardsWaitingEventsAndLaterOnesAreNotCounted) {
  Offer(1);
  ASSERT_TRUE(handler_->WaitEntered(1));
  Offer(2);
  Offer(3);
  std::thread releaser([&] {
    // Stop waits for the running drain: let it go once Stop has cleared the
    // queue, so nothing else can be taken.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Stats().QueueSize() != 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    handler_->Permit(1 << 20);
  });
  handler_->Stop();
  releaser.join();
  handler_->Stop();  // twice is harmless

  Offer(4);
  EXPECT_EQ(Stats().Received(), 3u);
  EXPECT_EQ(Stats().Processed(), 1u);
  EXPECT_EQ(Stats().QueueSize(), 0u);
  EXPECT_EQ(handler_->seen().size(), 1u);
  EXPECT_EQ(capture_->sink().Count("GatedTestHandler statistics: shutdown in progress"), 1u);
}

TEST_F(AsyncHandlerTest, EachQueuedEventWritesOneStatisticsLine) {
  Offer(1);  // held by the drain, so the next one stays waiting
  ASSERT_TRUE(handler_->WaitEntered(1));
  // The expected line fixes when each figure is taken: queueSize is still 0 without this event,
  // while queueBytes already has its record and 2 payload bytes. The event held by the drain
  // counts as processed as soon as it is taken.
  Offer(1009, {1, 2});
  const std::string expected = "400 GatedTestHandler statistics: queueSize=0, received=2, "
                               "processed=1, dropped=0, queueBytes=" +
                               std::to_string(sizeof(EVENT_RECORD) + 2) + ", upid=0, ewtId=1009";
  EXPECT_EQ(capture_->sink().Count(expected), 1u) << expected;

  handler_->Permit(1 << 20);
  ASSERT_TRUE(handler_->WaitSeen(2));
  handler_.reset();
  bool closing = false;
  for (const auto& line : capture_->sink().lines())
    closing = closing || line == "400 GatedTestHandler statistics: queueSize=0, received=2, "
                                 "processed=2, dropped=0, queueBytes=0";
  EXPECT_TRUE(closing);
}

TEST(AsyncHandlerClassName, TakesTheTextAfterTheLastScopeOrTheClassKeyword) {
  const struct {
    const char* type;
    const char* name;
  } cases[] = {
      {"VELTA::BL::FileChangeHandler", "FileChangeHandler"},
      {"class ImageLoadHandler", "ImageLoadHandler"},
      {"Plain", "Plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(AsyncHandlerCore::ShortClassName(c.type), c.name);
}

TEST(PrivateHeapTest, BlocksAreZeroedAndCountedUntilReturned) {
  PrivateHeap heap;
  auto* a = static_cast<std::uint8_t*>(heap.Allocate(64));
  auto* b = heap.Allocate(16);
  ASSERT_TRUE(a && b);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(a[i], 0);
  // 64 + 16 = 80 bytes; once the first block is returned, 16 bytes in 1 block are left.
  EXPECT_EQ(heap.BytesInUse(), 80u);
  heap.Free(a);
  EXPECT_EQ(heap.BytesInUse(), 16u);
  EXPECT_EQ(heap.BlocksInUse(), 1u);
  // b is freed with the heap.
}

}  // namespace
}  // namespace VELTA::BL
