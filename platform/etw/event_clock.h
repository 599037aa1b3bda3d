// The time stamp of written events: the system time as FILETIME, as
// GetSystemTimeAsFileTime gives it, at a fraction of its cost. Reading the
// system clock costs more than the rest of EventWrite together, so between
// two real readings (at most a millisecond apart) the time is carried on by
// the processor's time-stamp counter at the rate measured against the
// monotonic clock. Only where the kernel keeps time by that counter itself
// (clock source "tsc": constant rate, in step on every processor); elsewhere,
// and while a test's clock is installed, every event reads the clock.
#pragma once

#include <cstdint>

#include "platform/base/time.h"

namespace platform::etw {

class EventClock {
 public:
  EventClock();
  // The current UTC time as FILETIME ticks. Not thread-safe: its owner
  // serialises the calls (the writer stamps events under its lock).
  std::int64_t Now() {
    if (!counter_ || !SystemClockInUse()) return SystemNow();
    const std::uint64_t elapsed = ReadCounter() - anchor_counter_;
    // Far from the last real reading (or before it, on a processor whose
    // counter is a little behind): read the clock again.
    if (elapsed >= max_elapsed_) return InOrder(Reanchor());
    const std::uint64_t ns = anchor_ns_ + ((elapsed * mult_) >> kShift);
    return InOrder(static_cast<std::int64_t>(ns / 100) + kUnixEpochTicks);
  }

  // The rate in nanoseconds per counter tick (2^-32 units; 0 while not yet
  // measured) and the longest carry, for tests.
  std::uint64_t mult() const { return mult_; }
  std::uint64_t max_elapsed() const { return max_elapsed_; }

 private:
  static constexpr int kShift = 32;
  static constexpr std::int64_t kUnixEpochTicks = 116444736000000000ll;
  static std::int64_t SystemNow();
  static std::uint64_t ReadCounter() {
#if defined(__x86_64__) || defined(__i386__)
    return __builtin_ia32_rdtsc();
#else
    return 0;
#endif
  }
  // Reads the clocks, moves the anchor there, refines the rate; returns the time.
  std::int64_t Reanchor();
  // A new reading never goes behind the last one by the few nanoseconds a
  // carried time and the next real reading may differ (the system clock
  // does not either); a step of the clock back is followed.
  std::int64_t InOrder(std::int64_t time) {
    if (time < last_ && last_ - time < kStepTicks) return last_;
    last_ = time;
    return time;
  }
  static constexpr std::int64_t kStepTicks = 10000;  // 1 ms

  bool counter_ = false;  // the kernel keeps time by the counter
  std::uint64_t anchor_counter_ = 0;
  std::uint64_t anchor_ns_ = 0;  // UTC nanoseconds since 1970 at anchor_counter_
  std::uint64_t mult_ = 0;
  std::uint64_t max_elapsed_ = 0;  // counter ticks; 0: every call reads the clock
  std::uint64_t max_carry_ns_ = 0;
  // The start of the rate's measurement: counter and monotonic nanoseconds.
  std::uint64_t base_counter_ = 0;
  std::uint64_t base_mono_ns_ = 0;
  bool has_base_ = false;
  std::uint32_t unmeasured_calls_ = 0;
  std::int64_t last_ = 0;
};

}  // namespace platform::etw
