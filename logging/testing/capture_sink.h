// A sink for tests: keeps every record of the channels it is added to as
// "<level> <text>" and lets a test wait for a record to arrive.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logging/sink.h"

namespace logging::testing {

class CaptureSink : public logger_sink {
 public:
  void set_filter(std::shared_ptr<log_filter> filter) override { filter_.set(filter); }
  std::shared_ptr<log_filter> filter() const override { return filter_.get(); }
  std::wstring name() const override { return L"capture"; }
  void write(const log_event& event) override {
    {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(std::to_string(event.level) + " " + std::string(event.text));
    }
    changed_.notify_all();
  }

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // The records holding the text.
  std::size_t Count(const std::string& part) const {
    std::lock_guard lock(mutex_);
    return CountLocked(part);
  }
  // Waits until `count` records hold the text; false when the time passed first.
  bool WaitFor(const std::string& part, std::size_t count = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return CountLocked(part) >= count; });
  }

 private:
  std::size_t CountLocked(const std::string& part) const {
    std::size_t n = 0;
    for (const auto& line : lines_) n += line.find(part) != std::string::npos;
    return n;
  }

  detail::filter_holder filter_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

}  // namespace logging::testing
