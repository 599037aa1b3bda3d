#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/kernel/sync.h"
#include "tavsen/runtime/work_queue.h"
#include "tavsen/testing/driver_test.h"

namespace tavsen {
namespace {

namespace k = platform::kernel;

// Waits for a condition with a time-out.
template <class F>
bool WaitFor(F condition) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

class WorkQueueTest : public testing::DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    ASSERT_EQ(Start(TavsenCreateWorkQueues, TavsenDestroyWorkQueues), STATUS_SUCCESS);
  }
  void TearDown() override {
    DriverTest::TearDown();
    k::KsimSetSystemSize(k::MmLargeSystem, true);
  }
};

TEST(WorkQueueCounts, Queue0ByMachine) {
  struct Case {
    k::MM_SYSTEMSIZE size;
    bool server;
    ULONG threads;
  } cases[] = {
      {k::MmLargeSystem, true, 6},  {k::MmLargeSystem, false, 3}, {k::MmMediumSystem, false, 1},
      {k::MmMediumSystem, true, 2}, {k::MmSmallSystem, true, 1},  {k::MmSmallSystem, false, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TavsenQueue0ThreadCount(c.size, c.server), c.threads) << c.size << c.server;
  }
}

TEST_F(WorkQueueTest, ThreadsByMachineAndPriorities) {
  TavsenWorkQueueStatistics s = TavsenWorkQueueStatisticsRead();
  EXPECT_EQ(s.threads[0], 6u);  // the simulated machine is a large server
  EXPECT_EQ(s.threads[1], 5u);

  // A routine runs on a system thread at priority 12 (System's 8 + 4).
  struct Seen {
    std::atomic<LONG> increment{-100};
    std::atomic<bool> system{false};
  } seen;
  NTSTATUS status = TavsenRunOnWorkerAndWait(
      [](TavsenWorkItem*, void* context) {
        auto* s = static_cast<Seen*>(context);
        s->system = k::PsIsSystemThread(k::PsGetCurrentThread()) != 0;
        s->increment = k::KsimBasePriorityIncrement(k::KeGetCurrentThread());
      },
      &seen);
  EXPECT_EQ(status, STATUS_SUCCESS);
  EXPECT_TRUE(seen.system.load());
  EXPECT_EQ(seen.increment.load(), 4);

  StopAll();
  k::KsimSetSystemSize(k::MmMediumSystem, false);
  ASSERT_EQ(Start(TavsenCreateWorkQueues, TavsenDestroyWorkQueues), STATUS_SUCCESS);
  EXPECT_EQ(TavsenWorkQueueStatisticsRead().threads[0], 1u);
}

TEST_F(WorkQueueTest, BadIndexAndClosedQueuesLeaveTheItemToTheCaller) {
  TavsenWorkItem* item = TavsenAllocateWorkItem();
  ASSERT_NE(item, nullptr);
  item->routine = nullptr;
  auto routine = [](TavsenWorkItem*, void*) {};
  EXPECT_EQ(TavsenQueueWorkItem(item, routine, 2, nullptr), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(item->routine, nullptr);
  TavsenFreeWorkItem(item);
  StopAll();
  TavsenWorkItem stack{};
  EXPECT_EQ(TavsenQueueWorkItem(&stack, routine, 1, nullptr), STATUS_FLT_DELETING_OBJECT);
  EXPECT_EQ(TavsenRunOnWorkerAndWait(routine, nullptr), STATUS_FLT_DELETING_OBJECT);
}

TEST_F(WorkQueueTest, ItemsRunAndGoBackToTheLookasideList) {
  static std::atomic<int> ran;
  ran = 0;
  for (int i = 0; i < 50; ++i) {
    TavsenWorkItem* item = TavsenAllocateWorkItem();
    ASSERT_NE(item, nullptr);
    ASSERT_EQ(TavsenQueueWorkItem(
                  item,
                  [](TavsenWorkItem* it, void*) {
                    ran.fetch_add(1);
                    TavsenFreeWorkItem(it);
                  },
                  i % 2, nullptr),
              STATUS_SUCCESS);
  }
  EXPECT_TRUE(WaitFor([] { return ran.load() == 50; }));
}

// Blocks every thread of queue 1 until released.
struct Blockers {
  k::KEVENT release;
  std::atomic<int> parked{0};
  Blockers() { k::KeInitializeEvent(&release, k::NotificationEvent, k::FALSE); }
  void Queue(int count) {
    for (int i = 0; i < count; ++i) {
      TavsenWorkItem* item = TavsenAllocateWorkItem();
      ASSERT_EQ(TavsenQueueWorkItem(
                    item,
                    [](TavsenWorkItem* it, void* context) {
                      auto* self = static_cast<Blockers*>(context);
                      self->parked.fetch_add(1);
                      k::KeWaitForSingleObject(&self->release, k::Executive, k::KernelMode,
                                               k::FALSE, nullptr);
                      TavsenFreeWorkItem(it);
                    },
                    1, this),
                STATUS_SUCCESS);
    }
  }
};

TEST_F(WorkQueueTest, DestructionDiscardsPendingItemsUnrun) {
  Blockers blockers;
  blockers.Queue(5);
  ASSERT_TRUE(WaitFor([&] { return blockers.parked.load() == 5; }));
  static std::atomic<int> ran;
  ran = 0;
  for (int i = 0; i < 10; ++i) {
    TavsenWorkItem* item = TavsenAllocateWorkItem();
    ASSERT_EQ(TavsenQueueWorkItem(
                  item, [](TavsenWorkItem*, void*) { ran.fetch_add(1); }, 1, nullptr),
              STATUS_SUCCESS);
  }
  std::thread destroyer([this] { StopAll(); });
  ASSERT_TRUE(WaitFor([] { return TavsenWorkQueueStatisticsRead().exitItemsQueued[1]; }));
  k::KeSetEvent(&blockers.release, 0, k::FALSE);
  destroyer.join();
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(TavsenWorkQueueStatisticsRead().discarded, 10u);
}

TEST_F(WorkQueueTest, ACallerWaitingOnADiscardedItemIsReleased) {
  Blockers blockers;
  blockers.Queue(5);
  ASSERT_TRUE(WaitFor([&] { return blockers.parked.load() == 5; }));
  std::atomic<NTSTATUS> result{STATUS_PENDING};
  std::atomic<bool> ran{false};
  std::thread caller([&] {
    result = TavsenRunOnWorkerAndWait(
        [](TavsenWorkItem*, void* context) {
          static_cast<std::atomic<bool>*>(context)->store(true);
        },
        &ran);
  });
  ASSERT_TRUE(WaitFor([] { return TavsenWorkQueueStatisticsRead().queued[1] == 6; }));
  std::thread destroyer([this] { StopAll(); });
  ASSERT_TRUE(WaitFor([] { return TavsenWorkQueueStatisticsRead().exitItemsQueued[1]; }));
  k::KeSetEvent(&blockers.release, 0, k::FALSE);
  destroyer.join();
  caller.join();
  EXPECT_EQ(result.load(), STATUS_FLT_DELETING_OBJECT);
  EXPECT_FALSE(ran.load());
}

TEST_F(WorkQueueTest, BrokenRoutineInvariantIsABugCheck) {
  TavsenWorkItem item{};
  k::KIRQL old = 0;
  k::KeRaiseIrql(k::DISPATCH_LEVEL, &old);
  ULONG code = 0;
  ULONG_PTR first = 99;
  try {
    TavsenCheckWorkerInvariants(&item, nullptr, nullptr);
  } catch (const k::BugCheck& check) {
    code = check.code();
    first = check.parameter(0);
  }
  k::KeLowerIrql(old);
  EXPECT_EQ(code, kTavsenRuntimeBugCheck);
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(testing::BugCheckCodeOf([&] { TavsenCheckWorkerInvariants(&item, nullptr, nullptr); }),
            0u);
}

}  // namespace
}  // namespace tavsen
