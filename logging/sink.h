// The output side of the library: a sink receives every committed record of
// the channels it is attached to, on the committing thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "logging/log_event.h"

namespace logging {

// A record filter: decide returns 1 to drop the record.
class log_filter {
 public:
  virtual ~log_filter() = default;
  virtual int decide(const log_event& event) = 0;
};

class logger_sink {
 public:
  virtual ~logger_sink() = default;
  virtual void set_filter(std::shared_ptr<log_filter> filter) = 0;
  virtual std::shared_ptr<log_filter> filter() const = 0;
  // Channels key their sinks by this name.
  virtual std::wstring name() const = 0;
  // Outputs one record. Output failures never leave this call.
  virtual void write(const log_event& event) = 0;
};

namespace detail {

// The filter slot every sink has.
class filter_holder {
 public:
  void set(std::shared_ptr<log_filter> filter) {
    std::lock_guard lock(mutex_);
    filter_ = std::move(filter);
  }
  std::shared_ptr<log_filter> get() const {
    std::lock_guard lock(mutex_);
    return filter_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<log_filter> filter_;
};

}  // namespace detail

}  // namespace logging
