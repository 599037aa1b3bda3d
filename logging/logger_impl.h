// The state of one channel: name, level and sinks. Records are dispatched under
// the shared lock; sink changes take it exclusively.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "logging/logger.h"
#include "logging/rw_mutex.h"

namespace logging {

class logger_impl : public detail::channel_level {
 public:
  explicit logger_impl(std::string name) : name_(std::move(name)) {}

  const std::string& name() const { return name_; }
  int get_level() const { return level.load(std::memory_order_relaxed); }
  void set_level(int value) { level.store(value, std::memory_order_relaxed); }

  bool add_sink(std::shared_ptr<logger_sink> sink);
  bool remove_sink(const std::string& name);
  void remove_sinks();

  // Builds the record and hands it to every sink in sink-name order. Never
  // throws: output failures stay inside the sinks.
  void log(int level, const std::string& text);

 private:
  const std::string name_;
  std::map<std::string, std::shared_ptr<logger_sink>> sinks_;
  detail::rw_mutex lock_;
};

}  // namespace logging
