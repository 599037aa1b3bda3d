#include "platform/etw/event_clock.h"

#include <time.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "platform/base/time.h"

namespace platform::etw {

namespace {

constexpr std::uint64_t kNsPerMs = 1000000;
// The longest the counter carries the time on; each real reading sets it anew.
constexpr std::uint64_t kMaxCarryNs = kNsPerMs;
// The shortest measurement that gives a rate; a carry is at most a tenth of
// the measurement, so that the rate's error (two readings' uncertainty over
// the measurement) moves a time stamp by a few nanoseconds at most.
constexpr std::uint64_t kMinMeasureNs = kNsPerMs;
// A measurement that runs this long starts over, so the rate follows the
// clock's adjustments.
constexpr std::uint64_t kRemeasureNs = 60000 * kNsPerMs;
// Two readings of the system time around the counter that lie further
// apart were interrupted: their pairing with the counter is not trusted. (A
// pair is some 30 ns apart; the time taken is their middle.)
constexpr std::uint64_t kMaxReadingNs = 300;
// While the rate is not yet measured, one event in this many takes the readings.
constexpr std::uint32_t kUnmeasuredStride = 64;

bool KernelKeepsTimeByCounter() {
#if defined(__x86_64__) || defined(__i386__)
  std::ifstream in("/sys/devices/system/clocksource/clocksource0/current_clocksource");
  std::string name;
  return static_cast<bool>(in >> name) && name == "tsc";
#else
  return false;
#endif
}

std::uint64_t Ns(const timespec& ts) {
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

struct Reading {
  std::uint64_t counter = 0;
  std::uint64_t real_ns = 0;
  std::uint64_t mono_ns = 0;
};

// The counter between two readings of the system time, and those between
// two of the monotonic clock; false when they lie too far apart (the thread
// was interrupted) or the system time stepped back.
bool Read(std::uint64_t (*counter)(), Reading* out) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    timespec m1, r1, r2, m2;
    ::clock_gettime(CLOCK_MONOTONIC, &m1);
    ::clock_gettime(CLOCK_REALTIME, &r1);
    const std::uint64_t c = counter();
    ::clock_gettime(CLOCK_REALTIME, &r2);
    ::clock_gettime(CLOCK_MONOTONIC, &m2);
    const std::uint64_t a = Ns(r1), b = Ns(r2);
    if (b < a || b - a > kMaxReadingNs || Ns(m2) - Ns(m1) > 3 * kMaxReadingNs) continue;
    out->counter = c;
    out->real_ns = a + (b - a) / 2;
    out->mono_ns = Ns(m1) + (Ns(m2) - Ns(m1)) / 2;
    return true;
  }
  return false;
}

}  // namespace

EventClock::EventClock() : counter_(KernelKeepsTimeByCounter()) {
  Reading reading;
  if (counter_ && Read(&ReadCounter, &reading)) {
    base_counter_ = reading.counter;
    base_mono_ns_ = reading.mono_ns;
    has_base_ = true;
  }
}

std::int64_t EventClock::SystemNow() {
  return static_cast<std::int64_t>(GetSystemTimeAsFileTime());
}

std::int64_t EventClock::Reanchor() {
  if (max_elapsed_ == 0 && ++unmeasured_calls_ % kUnmeasuredStride != 0) return SystemNow();
  Reading now;
  if (!Read(&ReadCounter, &now)) return SystemNow();
  if (!has_base_) {
    base_counter_ = now.counter;
    base_mono_ns_ = now.mono_ns;
    has_base_ = true;
  } else if (now.mono_ns > base_mono_ns_ && now.counter > base_counter_) {
    const std::uint64_t measured = now.mono_ns - base_mono_ns_;
    // A longer measurement than the one the rate came from gives a better rate.
    if (measured >= kMinMeasureNs && measured / 10 >= max_carry_ns_) {
      const std::uint64_t ticks = now.counter - base_counter_;
      mult_ = static_cast<std::uint64_t>((static_cast<unsigned __int128>(measured) << kShift) /
                                         ticks);
      max_carry_ns_ = std::min(measured / 10, kMaxCarryNs);
      max_elapsed_ =
          mult_ ? static_cast<std::uint64_t>(
                      (static_cast<unsigned __int128>(max_carry_ns_) << kShift) / mult_)
                : 0;
    }
    if (measured >= kRemeasureNs) {
      // Start over, keeping the rate until the new measurement is as long.
      base_counter_ = now.counter;
      base_mono_ns_ = now.mono_ns;
      counter_ = KernelKeepsTimeByCounter();
    }
  } else {
    // The counter or the clock went back: measure anew.
    base_counter_ = now.counter;
    base_mono_ns_ = now.mono_ns;
  }
  anchor_counter_ = now.counter;
  anchor_ns_ = now.real_ns;
  return static_cast<std::int64_t>(now.real_ns / 100) + kUnixEpochTicks;
}

}  // namespace platform::etw
