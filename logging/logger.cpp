#include "logging/logger.h"

#include <map>
#include <mutex>

#include "logging/configurator.h"
#include "logging/log_event.h"
#include "logging/logger_impl.h"
#include "logging/sink.h"
#include "platform/base/local_time.h"
#include "platform/base/process_info.h"
#include "platform/base/text.h"

namespace logging {

std::atomic<long> log_manager::enabled_{0};

namespace detail {

std::string conv_to_char(std::wstring_view text) {
  const auto end = text.find(L'\0');
  if (end != std::wstring_view::npos) text = text.substr(0, end);
  return platform::WideToAnsi(text);
}

}  // namespace detail

log_time_buffer current_time_buffer() {
  const platform::TimeBuffer t = platform::GetTimeBuffer();
  return log_time_buffer{t.time, t.millitm, t.timezone, t.dstflag};
}

// ---- channel -----------------------------------------------------------------------------

bool logger_impl::add_sink(std::shared_ptr<logger_sink> sink) {
  if (!sink) return true;
  const std::string key = detail::conv_to_char(sink->name());
  detail::write_guard guard(lock_);
  sinks_.emplace(key, std::move(sink));
  return true;
}

bool logger_impl::remove_sink(const std::string& name) {
  std::shared_ptr<logger_sink> removed;  // destroyed after the lock is released
  detail::write_guard guard(lock_);
  if (auto it = sinks_.find(name); it != sinks_.end()) {
    removed = std::move(it->second);
    sinks_.erase(it);
  }
  guard.unlock();
  return true;
}

void logger_impl::remove_sinks() {
  std::map<std::string, std::shared_ptr<logger_sink>> removed;
  detail::write_guard guard(lock_);
  removed.swap(sinks_);
  guard.unlock();
}

void logger_impl::log(int record_level, const std::string& text) {
  log_event event;
  event.subsystem = name_;
  event.text = text;
  event.level = record_level;
  event.timestamp = current_time_buffer();
  event.clock = platform::ProcessClockMs();
  event.thread_id = platform::GetCurrentThreadId();
  event.process_id = platform::GetCurrentProcessId();
  detail::read_guard guard(lock_);
  for (auto& [name, sink] : sinks_) {
    try {
      sink->write(event);
    } catch (...) {
      // A sink that fails loses the record; the caller's statement goes on.
    }
  }
}

// ---- logger handle -----------------------------------------------------------------------

logger::logger(std::shared_ptr<logger_impl> impl) : impl_(std::move(impl)), level_(impl_.get()) {}

logger::~logger() = default;

log_stream logger::stream(int level) const {
  return log_stream(enabled(level) ? level : priority::notset, impl_.get());
}

const std::string& logger::name() const {
  static const std::string empty;
  return impl_ ? impl_->name() : empty;
}

int logger::level() const {
  return impl_ ? impl_->get_level() : priority::notset;
}

void logger::set_level(int level) {
  if (impl_) impl_->set_level(level);
}

bool logger::add_sink(std::shared_ptr<logger_sink> sink) {
  return impl_ ? impl_->add_sink(std::move(sink)) : false;
}

bool logger::remove_sink(const std::string& name) {
  return impl_ ? impl_->remove_sink(name) : false;
}

void logger::remove_sinks() {
  if (impl_) impl_->remove_sinks();
}

void logger::log(int level, const std::string& text) const {
  if (impl_) impl_->log(level, text);
}

void logger::log(int level, const char* text) const {
  if (impl_ && text) impl_->log(level, text);
}

// ---- record ------------------------------------------------------------------------------

namespace {

// Building a string stream copies the global locale, an atomic count every
// thread shares; each thread keeps one stream for its records instead. The
// cache's own reference is the only one while no record of the thread uses it.
// Set once the thread's spare stream is gone. Exit handlers and static
// destructors run after the main thread's thread-local objects; their records
// take a fresh stream. A trivially destructible flag stays readable then.
thread_local bool spare_gone = false;

struct SpareStream {
  std::shared_ptr<std::ostringstream> stream;
  ~SpareStream() { spare_gone = true; }
};

std::shared_ptr<std::ostringstream> record_stream() {
  if (spare_gone) return std::make_shared<std::ostringstream>();
  thread_local SpareStream holder;
  std::shared_ptr<std::ostringstream>& spare = holder.stream;
  if (!spare || spare.use_count() != 1) {
    // A record of this thread is still open (a nested statement): a fresh one.
    if (spare) return std::make_shared<std::ostringstream>();
    spare = std::make_shared<std::ostringstream>();
  }
  // What the last record left behind: text, manipulators, error state.
  static const std::string empty;
  std::ostringstream& os = *spare;
  os.str(empty);  // keeps the buffer
  os.clear();
  os.flags(std::ios_base::skipws | std::ios_base::dec);
  os.fill(' ');
  os.width(0);
  os.precision(6);
  return spare;
}

}  // namespace

log_stream::log_stream(int level, logger_impl* channel) : level_(level), channel_(channel) {
  if (level_ != priority::notset && channel_) stream_ = record_stream();
}

log_stream::~log_stream() {
  // Copies share the text; the first to commit writes it and empties it.
  if (!stream_ || !channel_) return;
  try {
    if (stream_->tellp() <= 0) return;
    const std::string text = stream_->str();
    stream_->str(std::string());
    channel_->log(level_, text);
  } catch (...) {
    // Nothing of a failed record reaches the caller.
  }
}

// ---- manager -----------------------------------------------------------------------------

class log_manager_impl {
 public:
  std::recursive_mutex mutex;
  std::map<std::string, std::shared_ptr<logger_impl>> channels;
};

namespace {

class log_enum_impl : public log_enum {
 public:
  explicit log_enum_impl(std::shared_ptr<log_manager_impl> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    position_ = state_->channels.begin();
  }
  bool at_end() const override {
    std::lock_guard lock(state_->mutex);
    return position_ == state_->channels.end();
  }
  void next(logger& out) override {
    std::lock_guard lock(state_->mutex);
    if (position_ == state_->channels.end()) return;
    out = logger(position_->second);
    ++position_;
  }

 private:
  std::shared_ptr<log_manager_impl> state_;
  // Channels are never removed, so the position stays valid while others are added.
  std::map<std::string, std::shared_ptr<logger_impl>>::iterator position_;
};

}  // namespace

log_manager::log_manager() : impl_(std::make_shared<log_manager_impl>()) {}

log_manager::~log_manager() = default;

log_manager& log_manager::default_manager() {
  // Destroyed at exit; channel handles that outlive it keep their channels.
  static log_manager manager;
  return manager;
}

logger log_manager::find_or_create(const std::string& name) const {
  std::lock_guard lock(impl_->mutex);
  auto& slot = impl_->channels[name];
  if (!slot) slot = std::make_shared<logger_impl>(name);
  return logger(slot);
}

logger log_manager::get_logger(const std::string& name) const {
  logger result = find_or_create(name);
  configurator::default_configurator().configure(result);
  return result;
}

logger log_manager::get_logger(const char* name) const {
  return get_logger(std::string(name ? name : ""));
}

std::unique_ptr<log_enum> log_manager::enumerate() const {
  return std::make_unique<log_enum_impl>(impl_);
}

}  // namespace logging
