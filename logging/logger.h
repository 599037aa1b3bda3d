// The call interface of the logging library: channels (logger), the channel
// registry (log_manager) and records built by stream insertion (log_stream).
//
// A call site tests the global switch first, then the channel's level, and only
// then formats anything:
//
//   static logging::logger lg = logging::log_manager::default_manager().get_logger("bl");
//   if (logging::log_manager::enabled() && lg.enabled(logging::priority::error))
//     lg.stream(logging::priority::error) << "MessageBroker: " << text;
//
// LOGGING_STREAM(lg, level) << ... spells the same test.
#pragma once

#include <atomic>
#include <ios>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>

#include "logging/priority.h"

namespace logging {

class logger_sink;
class logger_impl;
class log_manager_impl;
class log_stream;
class log_enum;

namespace detail {

// The part of a channel that call sites read without a lock.
struct channel_level {
  std::atomic<int> level{priority::notset};
};

// Wide text to narrow text in the system ANSI code page; characters the code
// page lacks become '?'. The text ends at an embedded NUL, as a C string would.
std::string conv_to_char(std::wstring_view text);

struct log_stream_access;

}  // namespace detail

// A handle to one channel. Copies address the same channel.
class logger {
 public:
  logger() = default;
  explicit logger(std::shared_ptr<logger_impl> impl);
  ~logger();
  logger(const logger&) = default;
  logger& operator=(const logger&) = default;
  logger(logger&&) noexcept = default;
  logger& operator=(logger&&) noexcept = default;

  // True when the channel writes records of this level.
  bool enabled(int level) const noexcept {
    if (!level_) return false;
    const int current = level_->level.load(std::memory_order_relaxed);
    return current != priority::notset && level <= current;
  }
  // Opens a record; a level the channel does not write gives an inactive record.
  log_stream stream(int level) const;

  const std::string& name() const;
  int level() const;
  void set_level(int level);
  // A channel keeps one sink per sink name; a second of the same name is ignored.
  bool add_sink(std::shared_ptr<logger_sink> sink);
  bool remove_sink(const std::string& name);
  void remove_sinks();

  // Write one record without testing the level.
  void log(int level, const std::string& text) const;
  void log(int level, const char* text) const;
  void fatal(const std::string& text) const { log(priority::fatal, text); }
  void critical(const std::string& text) const { log(priority::critical, text); }
  void error(const std::string& text) const { log(priority::error, text); }
  void warning(const std::string& text) const { log(priority::warning, text); }
  void info(const std::string& text) const { log(priority::info, text); }
  void debug(const std::string& text) const { log(priority::debug, text); }

  bool valid() const { return impl_ != nullptr; }
  const std::shared_ptr<logger_impl>& impl() const { return impl_; }

 private:
  std::shared_ptr<logger_impl> impl_;
  const detail::channel_level* level_ = nullptr;
};

// Walks the registered channels in name order.
class log_enum {
 public:
  virtual ~log_enum() = default;
  virtual bool at_end() const = 0;
  virtual void next(logger& out) = 0;
};

// The process-wide registry of channels.
class log_manager {
 public:
  static log_manager& default_manager();

  // Finds or creates the channel (names compare with case) and applies the
  // current configuration to it.
  logger get_logger(const char* name) const;
  logger get_logger(const std::string& name) const;
  std::unique_ptr<log_enum> enumerate() const;

  // The global switch, read first by every call site.
  static bool enabled() noexcept { return enabled_.load(std::memory_order_relaxed) != 0; }
  static void enable() noexcept { enabled_.store(1, std::memory_order_relaxed); }
  static void disable() noexcept { enabled_.store(0, std::memory_order_relaxed); }

  // Finds or creates a channel without configuring it.
  logger find_or_create(const std::string& name) const;

  log_manager(const log_manager&) = delete;
  log_manager& operator=(const log_manager&) = delete;

 private:
  log_manager();
  ~log_manager();

  static std::atomic<long> enabled_;
  std::shared_ptr<log_manager_impl> impl_;
};

// One record under construction; its destructor commits it.
class log_stream {
 public:
  log_stream(int level, logger_impl* channel);
  ~log_stream();
  log_stream(const log_stream&) = default;
  log_stream& operator=(const log_stream&) = delete;

  priority::level_type level() const { return level_; }
  bool active() const { return level_ != priority::notset; }

 protected:
  std::ostream& stream() const { return *stream_; }

 private:
  friend struct detail::log_stream_access;

  int level_;
  logger_impl* channel_;
  std::shared_ptr<std::ostringstream> stream_;  // absent for an inactive record
};

namespace detail {
struct log_stream_access {
  static std::ostream& stream(const log_stream& s) { return s.stream(); }
};
}  // namespace detail

// Insertion: only an active record formats anything.
template <class T>
const log_stream& operator<<(const log_stream& s, const T& value) {
  if (s.active()) detail::log_stream_access::stream(s) << value;
  return s;
}

inline const log_stream& operator<<(const log_stream& s, const char* text) {
  if (s.active() && text) detail::log_stream_access::stream(s) << text;
  return s;
}

inline const log_stream& operator<<(const log_stream& s, const wchar_t* text) {
  if (s.active() && text) detail::log_stream_access::stream(s) << detail::conv_to_char(text);
  return s;
}

inline const log_stream& operator<<(const log_stream& s, const std::wstring& text) {
  if (s.active()) detail::log_stream_access::stream(s) << detail::conv_to_char(text);
  return s;
}

// Manipulators (std::hex, std::dec, ...) write no text.
inline const log_stream& operator<<(const log_stream& s,
                                    std::ios_base& (*manipulator)(std::ios_base&)) {
  if (s.active()) manipulator(detail::log_stream_access::stream(s));
  return s;
}

}  // namespace logging

#define LOGGING_STREAM(lg, lvl)                                   \
  if (!::logging::log_manager::enabled() || !(lg).enabled(lvl)) { \
  } else                                                          \
    (lg).stream(lvl)
