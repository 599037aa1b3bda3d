// The one class through which the service creates, feeds, consumes and stops
// its ETW sessions: the controller of a real-time session, a consumer of an
// existing one, or both. Events reaching the trace thread go, by provider, to
// the consumers of the matching active subscriptions.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/guid.h"
#include "platform/etw/etw.h"

namespace etw {

enum class tracer_mode : std::uint32_t {
  playback = 0,  // not accepted by a tracer; reserved for offline replay
  controller = 1,
  consumer = 2,
  both = 3,
};

// A handler of events; called on the trace thread.
class consumer {
 public:
  virtual void OnEvent(const EVENT_RECORD& record) = 0;
  virtual ~consumer() = default;
};

// The active flag of a subscription: written by settings threads while the
// trace thread reads it per event, so it is atomic; it copies as a value.
class active_flag {
 public:
  active_flag(bool value = true) : value_(value) {}
  active_flag(const active_flag& other) : value_(other.value_.load()) {}
  active_flag& operator=(const active_flag& other) {
    value_.store(other.value_.load());
    return *this;
  }
  active_flag& operator=(bool value) {
    value_.store(value);
    return *this;
  }
  operator bool() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> value_;
};

struct subscription {
  subscription() = default;
  explicit subscription(const GUID& provider_guid) : provider(provider_guid), level(5) {}

  std::deque<std::shared_ptr<etw::consumer>> consumers;
  active_flag active{true};
  std::string tag;
  GUID provider;
  std::uint64_t MatchAnyKeyword = 0;
  std::uint64_t MatchAllKeyword = 0;
  std::uint8_t level = 0;
  std::uint32_t enable_properties = 0;
};

// The processing handle of OpenTraceW.
class trace_handle {
 public:
  static constexpr TRACEHANDLE invalid_value = ~TRACEHANDLE{0};
  // What a closed handle is set to: the invalid handle of the 32-bit legacy
  // platform, still "valid" for the test below, recognised by its halves.
  static constexpr TRACEHANDLE closed_value = 0x00000000FFFFFFFFull;

  trace_handle() = default;
  explicit trace_handle(TRACEHANDLE value) : value_(value) {}
  ~trace_handle() { close(value_.load()); }
  trace_handle(const trace_handle&) = delete;
  trace_handle& operator=(const trace_handle&) = delete;

  TRACEHANDLE get() const { return value_.load(); }
  bool valid() const { return get() != invalid_value; }
  // Low half all ones, high half zero.
  bool closed() const { return get() == closed_value; }
  void reset(TRACEHANDLE value = invalid_value) { close(value_.exchange(value)); }
  TRACEHANDLE release() { return value_.exchange(invalid_value); }

 private:
  static void close(TRACEHANDLE value);
  std::atomic<TRACEHANDLE> value_{invalid_value};
};

// The 1160-byte block of StartTraceW and ControlTraceW: the properties, then
// 260 wide characters for the session name at 120 and for a log file name at 640.
struct trace_properties {
  EVENT_TRACE_PROPERTIES props;
  char16_t logger_name[260] = {};
  char16_t log_file_name[260] = {};
};
static_assert(sizeof(trace_properties) == 1160);
static_assert(offsetof(trace_properties, logger_name) == 120);
static_assert(offsetof(trace_properties, log_file_name) == 640);

class tracer {
 public:
  tracer(const std::wstring& name, const GUID& session_guid, tracer_mode mode,
         std::uint32_t log_file_mode = 0);
  tracer(const std::wstring& name, tracer_mode mode, std::uint32_t log_file_mode = 0);
  // A tracer in playback mode: it replays a recorded trace file (start with
  // the file's name) on one consumer thread; it controls no session.
  struct playback_mode_t {};
  explicit tracer(playback_mode_t);
  ~tracer();
  tracer(const tracer&) = delete;
  tracer& operator=(const tracer&) = delete;

  // Adds a copy of the subscription; only while stopped.
  void turn_on(const subscription& s);
  void subscribe(const subscription& s) { turn_on(s); }

  // Starts the session and the trace thread; the thread's native handle for
  // the consumer modes, 0 for a controller.
  std::thread::native_handle_type start();
  // Waits until the consumer thread has joined its session and the session's
  // providers know of it, so that what they write from then on arrives: a
  // request to a provider (capture_state) made right after start() is then
  // answered to this consumer. False when the tracer stopped, the session did
  // not come, or the time ran out.
  bool wait_until_consuming(std::chrono::milliseconds timeout);
  // Both mode, for a session that may belong to someone else: when a session
  // of the name runs already (queried first, or found by the start), the
  // tracer only consumes it and never stops, replaces or reconfigures it; its
  // subscriptions then see what the owner enabled. Otherwise the tracer starts
  // the session as start() does and stops it at turn_off. owns_session()
  // tells which.
  std::thread::native_handle_type start_or_join();
  bool owns_session() const { return owns_session_.load(); }
  // Playback mode: opens the recorded file as a log-file trace and starts the
  // consumer thread that reads it from its first to its last event.
  std::thread::native_handle_type start(const std::wstring& log_file_name);
  // Waits, without a time limit, for the consumer thread to end (in playback
  // mode after the file's last event); returns at once when none runs.
  void wait_for_thread_end();
  // Stops; rethrows what the trace thread stored.
  void turn_off();

  void set_buffer_size(std::uint16_t kilobytes);
  void set_maximum_buffers(std::uint16_t count) { maximum_buffers_ = count; }
  void set_maximum_file_size(std::uint32_t megabytes) { maximum_file_size_ = megabytes; }

  // Re-applies the merged state of one provider's active subscriptions.
  void update_provider(const GUID& provider);
  // Asks the provider to write its state again (EVENT_CONTROL_CODE_CAPTURE_STATE
  // with the merged level and keywords of its subscriptions). 4208 while the
  // tracer is stopped or the session has no logger; the Win32 error of a
  // failed query or control (1 reads 4208). Raises 1168 for a provider
  // without a subscription.
  ULONG capture_state(const GUID& provider);
  trace_properties query_session();
  void log_trace_info(const trace_properties& block);

  TRACEHANDLE processing_handle();
  bool is_running() const { return running_.load(); }
  const std::wstring& name() const { return name_; }
  TRACEHANDLE session_handle();

  // Visits every subscription under the mutex (switching them by tag); what
  // the visit changes reaches the trace thread from its next event on.
  void for_each_subscription(const std::function<void(subscription&)>& visit);

  // The properties block start and query send (also for tests of its bytes).
  trace_properties make_properties() const;
  // The log-file record OpenTraceW gets.
  EVENT_TRACE_LOGFILEW make_logfile();

  // The classic-event conversion of the legacy platform: the record a classic
  // event is dispatched as (UserContext = the tracer).
  static EVENT_RECORD convert_classic_event(const EVENT_TRACE& event, void* tracer);

 private:
  static ULONG buffer_callback(EVENT_TRACE_LOGFILEW* logfile);
  static void event_record_callback(EVENT_RECORD* record);
  static void classic_event_callback(EVENT_TRACE* event);

  struct dispatch_table;
  void dispatch(const EVENT_RECORD& record);
  // Makes the trace thread's table from the subscriptions (under the mutex);
  // the tables it replaces live on until the thread has ended.
  void publish_table();
  void release_tables();
  void thread_proc();
  void processing_loop();
  void start_session();
  void enable_providers();
  std::thread::native_handle_type start_consumer_thread();
  // Takes the mutex on the trace thread unless the tracer is stopping, so the
  // thread never waits on a turn_off that waits for it.
  bool lock_unless_stopping();

  std::recursive_timed_mutex mutex_;
  std::wstring name_;
  std::wstring log_file_name_;
  TRACEHANDLE session_handle_ = 0;
  std::deque<subscription> subscriptions_;
  // What the trace thread reads per event, without the mutex: the current
  // table, and every table published since the start (the last is current).
  std::atomic<const dispatch_table*> table_{nullptr};
  std::vector<std::unique_ptr<dispatch_table>> tables_;
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> owns_session_{false};
  trace_handle processing_handle_;
  std::exception_ptr thread_error_;
  std::atomic<std::uint16_t> buffer_size_{0};
  std::atomic<std::uint16_t> maximum_buffers_{0};
  std::atomic<std::uint32_t> maximum_file_size_{0};
  tracer_mode mode_;
  std::uint32_t log_file_mode_ = 0;
  GUID session_guid_;

  // The trace thread's end, for turn_off's timed waits.
  std::mutex exit_mutex_;
  std::condition_variable exit_cv_;
  bool thread_exited_ = false;
};

}  // namespace etw
