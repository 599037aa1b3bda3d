// Test support: holds a task's thread at the first record holding a text
// until the test has asked what it asks (a stop), so the request lands at
// that point of the run and nowhere else.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "logging/testing/capture_sink.h"

namespace VELTA::BL::testing {

// `released` is asked on the held thread until it answers true (20 s at most).
inline void HoldFirstLineUntil(logging::testing::CaptureSink& sink, const std::string& text,
                               std::function<bool()> released) {
  auto held = std::make_shared<std::atomic<bool>>(false);
  sink.SetOnWrite([held, text, released](const std::string& line) {
    if (line.find(text) == std::string::npos || held->exchange(true)) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!released() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  });
}

}  // namespace VELTA::BL::testing
