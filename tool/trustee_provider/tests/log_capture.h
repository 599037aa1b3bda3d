// Keeps the records of one logging channel for a test to read.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logging/logger.h"
#include "logging/sink.h"

namespace testing_support {

// Stores records under a mutex, so code under test may log from other threads while a test reads.
class CaptureSink : public logging::logger_sink {
 public:
  void set_filter(std::shared_ptr<logging::log_filter>) override {}
  std::shared_ptr<logging::log_filter> filter() const override { return nullptr; }
  std::wstring name() const override { return L"capture"; }
  void write(const logging::log_event& event) override {
    std::lock_guard lock(mutex_);
    // The level goes in front, as in "200 could not open file", so a test can match level and text
    // together.
    lines_.emplace_back(std::to_string(event.level) + " " + std::string(event.text));
  }
  // Returns a copy, which stays unchanged while logging goes on.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Counts records, not occurrences: a line that holds the part twice adds one.
  std::size_t count(const std::string& part) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& line : lines_) n += line.find(part) != std::string::npos;
    return n;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Attaches a capture sink to a channel at debug level for its lifetime.
class ScopedCapture {
 public:
  explicit ScopedCapture(const char* channel)
      : log_(logging::log_manager::default_manager().get_logger(channel)),
        previous_level_(log_.level()),
        was_enabled_(logging::log_manager::enabled()),
        sink_(std::make_shared<CaptureSink>()) {
    // The earlier level and enabled state were read in the initializer list, before these calls
    // change them.
    logging::log_manager::enable();
    log_.set_level(500);
    log_.add_sink(sink_);
  }
  ~ScopedCapture() {
    // Removed by the name that CaptureSink::name returns; the two must stay equal.
    log_.remove_sink("capture");
    log_.set_level(previous_level_);
    if (!was_enabled_) logging::log_manager::disable();
  }
  CaptureSink& sink() { return *sink_; }

 private:
  logging::logger log_;
  int previous_level_;
  bool was_enabled_;
  std::shared_ptr<CaptureSink> sink_;
};

}  // namespace testing_support
