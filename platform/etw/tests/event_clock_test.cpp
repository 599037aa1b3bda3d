// The events' clock: the system time as GetSystemTimeAsFileTime gives it,
// whether a reading is carried on by the counter or read afresh, in order,
// and a test's clock wherever one is installed.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "platform/base/time.h"
#include "platform/etw/event_clock.h"

namespace platform::etw {
namespace {

TEST(EtwEventClock, FollowsTheSystemClockInOrder) {
  EventClock clock;
  // Long enough for the rate to be measured and for many carries and
  // fresh readings (a carry lasts at most a millisecond).
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(60);
  std::int64_t last = 0;
  std::uint64_t checked = 0;
  while (std::chrono::steady_clock::now() < until) {
    for (int i = 0; i < 1000; ++i, ++checked) {
      const auto before = static_cast<std::int64_t>(GetSystemTimeAsFileTime());
      const std::int64_t now = clock.Now();
      const auto after = static_cast<std::int64_t>(GetSystemTimeAsFileTime());
      // A microsecond of slack (ten ticks): the pairing of counter and
      // time is known to some 150 ns at worst, the rate to 3 in 10^4 at
      // first; a wrong rate or pairing is off by far more within a carry.
      ASSERT_GE(now, before - 10) << "after " << checked << " readings";
      ASSERT_LE(now, after + 10) << "after " << checked << " readings";
      ASSERT_GE(now, last);
      last = now;
    }
  }
  if (clock.max_elapsed() == 0) GTEST_SKIP() << "the kernel keeps time by another clock source";
  EXPECT_GT(clock.mult(), 0u);
}

TEST(EtwEventClock, AnInstalledClockGivesEveryTime) {
  EventClock clock;
  for (int i = 0; i < 100000; ++i) clock.Now();  // carried by the counter where it can be
  auto manual = std::make_shared<ManualClock>(132000000000000000ull);
  SetClock(manual);
  EXPECT_EQ(clock.Now(), 132000000000000000ll);
  manual->Set(132000000000000000ull - 50000000ull);
  // Back in time as the test's clock says: no ordering of its own.
  EXPECT_EQ(clock.Now(), 132000000000000000ll - 50000000ll);
  SetClock(nullptr);
  const auto before = static_cast<std::int64_t>(GetSystemTimeAsFileTime());
  const std::int64_t now = clock.Now();
  EXPECT_GE(now, before - 10);
  EXPECT_LE(now, static_cast<std::int64_t>(GetSystemTimeAsFileTime()) + 10);
}

}  // namespace
}  // namespace platform::etw
