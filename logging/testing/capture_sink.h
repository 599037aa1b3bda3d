// A sink for tests: keeps every record of the channels it is added to as
// "<level> <text>" and lets a test wait for a record to arrive.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logging/logger.h"
#include "logging/priority.h"
#include "logging/sink.h"

namespace logging::testing {

class CaptureSink : public logger_sink {
 public:
  void set_filter(std::shared_ptr<log_filter> filter) override { filter_.set(filter); }
  std::shared_ptr<log_filter> filter() const override { return filter_.get(); }
  std::wstring name() const override { return L"capture"; }
  void write(const log_event& event) override {
    std::string line = std::to_string(event.level) + " " + std::string(event.text);
    std::function<void(const std::string&)> on_write;
    {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
      on_write = on_write_;
    }
    changed_.notify_all();
    if (on_write) on_write(line);
  }
  // Called with each record after it is kept, on the writer's thread: lets a
  // test hold a thread at the moment it logs a line.
  void SetOnWrite(std::function<void(const std::string&)> on_write) {
    std::lock_guard lock(mutex_);
    on_write_ = std::move(on_write);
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
  std::function<void(const std::string&)> on_write_;
};

// Captures a channel at debug level with logging on, for the scope's life;
// the channel's level, the global switch and its other sinks are put back.
// Make it after the code under test took the channel first (taking a channel
// configures it again).
class ScopedCapture {
 public:
  explicit ScopedCapture(const char* channel)
      : was_enabled_(Enable()),
        channel_(log_manager::default_manager().get_logger(channel)),
        previous_level_(channel_.level()),
        sink_(std::make_shared<CaptureSink>()) {
    channel_.set_level(priority::debug);
    channel_.add_sink(sink_);
  }
  ~ScopedCapture() {
    channel_.remove_sink("capture");
    channel_.set_level(previous_level_);
    if (!was_enabled_) log_manager::disable();
  }
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  CaptureSink& sink() { return *sink_; }
  CaptureSink* operator->() { return sink_.get(); }

 private:
  // Logging goes on before the channel is taken: taking it applies the
  // configuration, which depends on the switch.
  static bool Enable() {
    const bool was = log_manager::enabled();
    log_manager::enable();
    return was;
  }

  bool was_enabled_;
  logger channel_;
  int previous_level_;
  std::shared_ptr<CaptureSink> sink_;
};

}  // namespace logging::testing
