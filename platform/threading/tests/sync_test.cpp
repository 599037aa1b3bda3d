/*
 * Checks events and waits through the public handle functions: reset modes, waits for any or all,
 * waking across threads, time-outs on a manual clock, bad arguments and shared names. A time-out
 * of 0 serves as a probe that reads an event's state without blocking, though it also takes an
 * auto-reset signal.
 */
#include "platform/threading/sync.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/base/error.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/time.h"

namespace platform::threading {
namespace {

class SyncTest : public platform::testing::HostRootTest {};

struct ScopedHandle {
  HANDLE h;
  ~ScopedHandle() { CloseHandle(h); }
};

TEST_F(SyncTest, AutoResetReleasesOneWaitManualResetStaysSignalled) {
  ScopedHandle autoe{CreateEvent(false, true)};
  ScopedHandle manual{CreateEvent(true, true)};
  EXPECT_EQ(WaitForSingleObject(autoe.h, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(autoe.h, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(manual.h, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(manual.h, 0), WAIT_OBJECT_0);
  ASSERT_TRUE(ResetEvent(manual.h));
  EXPECT_EQ(WaitForSingleObject(manual.h, 0), WAIT_TIMEOUT);
}

TEST_F(SyncTest, WaitAnyGivesLowestSignalledIndexAndWaitAllNeedsEvery) {
  ScopedHandle a{CreateEvent(true, false)};
  ScopedHandle b{CreateEvent(true, true)};
  ScopedHandle c{CreateEvent(true, true)};
  const HANDLE handles[] = {a.h, b.h, c.h};
  // Index 0 is unset while 1 and 2 are set, so the lowest match is 1. These are manual-reset
  // events, so the probe leaves them set for the waits for all below.
  EXPECT_EQ(WaitForMultipleObjects(3, handles, false, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForMultipleObjects(3, handles, true, 0), WAIT_TIMEOUT);
  SetEvent(a.h);
  EXPECT_EQ(WaitForMultipleObjects(3, handles, true, 0), WAIT_OBJECT_0);
}

TEST_F(SyncTest, WaitWakesWhenAnotherThreadSignals) {
  ScopedHandle e{CreateEvent(false, false)};
  // The future is declared after the handle, so on leaving the test it is destroyed first, and its
  // destructor waits for the thread before the handle closes.
  auto waiter = std::async(std::launch::async, [&] { return WaitForSingleObject(e.h, INFINITE); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  SetEvent(e.h);
  EXPECT_EQ(waiter.get(), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(e.h, 0), WAIT_TIMEOUT) << "the waiter took the auto-reset signal";
}

TEST_F(SyncTest, TimeOutFollowsTheInjectedClock) {
  auto clock = std::make_shared<ManualClock>();
  SetClock(clock);
  ScopedHandle e{CreateEvent(true, false)};
  // An hour-long wait ends as soon as the clock says an hour has passed.
  auto waiter = std::async(std::launch::async, [&] { return WaitForSingleObject(e.h, 3600 * 1000); });
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
  // The waiter may read the clock late on a loaded machine: keep the clock moving.
  for (int i = 0; i < 100 && waiter.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready; ++i) {
    // One step covers the whole 3,600,000 ms. If the waiter takes its start time only after a
    // step, the next step still ends the wait.
    clock->Advance(std::chrono::hours(1));
  }
  EXPECT_EQ(waiter.get(), WAIT_TIMEOUT);
}

TEST_F(SyncTest, BadHandlesAndCountsFail) {
  HANDLE bogus = reinterpret_cast<HANDLE>(0x7777770);
  EXPECT_EQ(WaitForSingleObject(bogus, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // The count is checked before the array is touched, so a null array does no harm here.
  EXPECT_EQ(WaitForMultipleObjects(0, nullptr, false, 0), WAIT_FAILED);
  EXPECT_FALSE(SetEvent(bogus));
  EXPECT_FALSE(CloseHandle(bogus));
}

TEST_F(SyncTest, NamedEventIsSharedWithinTheProcess) {
  ScopedHandle first{CreateEvent(true, false, L"Local\\velta-test")};
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  // The names differ only in case and are looked up in upper case, so both handles reach one event
  // and a signal through the first shows through the second.
  ScopedHandle second{CreateEvent(true, false, L"local\\VELTA-TEST")};
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  SetEvent(first.h);
  EXPECT_EQ(WaitForSingleObject(second.h, 0), WAIT_OBJECT_0);
  ScopedHandle opened{OpenEvent(L"Local\\velta-test")};
  EXPECT_NE(opened.h, nullptr);
  EXPECT_EQ(OpenEvent(L"Local\\none"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

}  // namespace
}  // namespace platform::threading
