// Waiting in tests for what another thread or process does: the condition is
// polled until it holds or the time-out passes, never slept on blindly.
#pragma once

#include <chrono>
#include <thread>

namespace platform::testing {

// True once `condition()` holds; false if it still does not after `timeout`.
template <typename Condition>
bool WaitUntil(Condition condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace platform::testing
