#include "tool/etw/tracer.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <stdexcept>

#include "platform/base/error.h"
#include "platform/base/text.h"
#include "platform/etw/consumer.h"
#include "tool/etw/tdhxp.h"
#include "tool/system/bl_log.h"
#include "tool/system/error.h"

namespace etw {

namespace {

constexpr char kTracerSource[] = "tool\\etw\\tracer";

std::string TracerNarrow(const std::wstring& text) {
  return platform::WideToUtf8(text);
}

std::string TracerHex(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof(text), "%llx", static_cast<unsigned long long>(value));
  return text;
}

std::string GuidText(const GUID& guid) {
  return platform::FormatGuidA(guid, platform::GuidFormat::kPlainLower);
}

[[noreturn]] void TracerRaise(DWORD code, int line, const std::string& message) {
  error::throw_win32_error(code, kTracerSource, line, message);
}

void CopyName(char16_t (&area)[260], const std::wstring& text) {
  const std::u16string wide = platform::ToUtf16(text);
  // The area keeps room for the terminating zero.
  const std::size_t n = std::min<std::size_t>(wide.size(), 259);
  std::memcpy(area, wide.data(), n * sizeof(char16_t));
  area[n] = 0;
}

struct merged_enable {
  std::uint8_t level = 0;
  std::uint64_t any = 0;
  std::uint64_t all = 0;
  std::uint32_t properties = 0;
  bool active = false;
};

void Merge(merged_enable* m, const subscription& s) {
  m->level |= s.level;
  m->any |= s.MatchAnyKeyword;
  m->all |= s.MatchAllKeyword;
  m->properties |= s.enable_properties & 0xFF;
  m->active = true;
}

}  // namespace

void trace_handle::close(TRACEHANDLE value) {
  const auto low = static_cast<std::uint32_t>(value);
  const auto high = static_cast<std::uint32_t>(value >> 32);
  if ((low & high) != 0xFFFFFFFFu) ::CloseTrace(value);
}

tracer::tracer(const std::wstring& name, const GUID& session_guid, tracer_mode mode,
               std::uint32_t log_file_mode)
    : name_(name), mode_(mode), log_file_mode_(log_file_mode), session_guid_(session_guid) {
  if (mode == tracer_mode::playback)
    throw std::runtime_error("tracer constructed with invalid parameter: used playback mode");
  if (name_.empty())
    name_ = platform::FormatGuid(platform::NewGuid(), platform::GuidFormat::kPlainLower);
}

tracer::tracer(const std::wstring& name, tracer_mode mode, std::uint32_t log_file_mode)
    : tracer(name, GUID{}, mode, log_file_mode) {}

tracer::tracer(playback_mode_t) : mode_(tracer_mode::playback), session_guid_{} {}

tracer::~tracer() {
  if (running_) {
    try {
      turn_off();
    } catch (const std::exception&) {
      // A destructor has no one to report to.
    }
  }
  if (thread_.joinable()) thread_.join();
  processing_handle_.reset(trace_handle::closed_value);
}

void tracer::turn_on(const subscription& s) {
  std::lock_guard lock(mutex_);
  if (running_)
    throw std::runtime_error("tracer<>::turn_on failed: tracer should be in stop state");
  subscriptions_.push_back(s);
}

void tracer::set_buffer_size(std::uint16_t kilobytes) {
  if (kilobytes > 1024)
    TracerRaise(ERROR_INVALID_PARAMETER, __LINE__,
                "invalid buffer size: max availbale value is 1024 KB");
  buffer_size_ = kilobytes;
}

trace_properties tracer::make_properties() const {
  trace_properties block{};
  auto& p = block.props;
  p.Wnode.BufferSize = sizeof(trace_properties);
  p.Wnode.Guid = session_guid_ == GUID{} ? platform::NewGuid() : session_guid_;
  p.Wnode.ClientContext = 1;
  p.Wnode.Flags = WNODE_FLAG_TRACED_GUID;
  p.BufferSize = buffer_size_;
  p.MinimumBuffers = 0;
  p.MaximumBuffers = maximum_buffers_;
  p.MaximumFileSize = maximum_file_size_;
  p.LogFileMode = log_file_mode_ | EVENT_TRACE_REAL_TIME_MODE;
  if (!TdhXP::loader::instance().legacy()) {
    // No per-processor buffering, persist on hybrid shutdown, secure mode.
    p.LogFileMode |= 0x10800080;
  }
  p.FlushTimer = 1;
  p.EnableFlags = 0;
  p.LoggerNameOffset = offsetof(trace_properties, logger_name);
  if (!name_.empty()) CopyName(block.logger_name, name_);
  p.LogFileNameOffset = offsetof(trace_properties, log_file_name);
  if (!log_file_name_.empty()) CopyName(block.log_file_name, log_file_name_);
  return block;
}

EVENT_TRACE_LOGFILEW tracer::make_logfile() {
  EVENT_TRACE_LOGFILEW logfile{};
  logfile.LogFileName = nullptr;
  logfile.LoggerName = name_.c_str();
  logfile.ProcessTraceMode = PROCESS_TRACE_MODE_REAL_TIME;
  if (mode_ == tracer_mode::playback) {
    // A recorded file, not a real-time session.
    logfile.LogFileName = log_file_name_.c_str();
    logfile.LoggerName = nullptr;
    logfile.ProcessTraceMode = 0;
  }
  const bool legacy = TdhXP::loader::instance().legacy();
  if (!legacy) logfile.ProcessTraceMode |= PROCESS_TRACE_MODE_EVENT_RECORD;
  logfile.BufferCallback = &tracer::buffer_callback;
  if (legacy) {
    logfile.EventCallback = &tracer::classic_event_callback;
  } else {
    logfile.EventRecordCallback = &tracer::event_record_callback;
  }
  logfile.Context = this;
  return logfile;
}

void tracer::start_session() {
  auto block = make_properties();
  TRACEHANDLE handle = 0;
  ULONG rc = ::StartTraceW(&handle, name_.c_str(), &block.props);
  while (rc == ERROR_ALREADY_EXISTS) {
    // A session of ours left by an earlier run: stop it and start afresh.
    auto stop = make_properties();
    const ULONG stopped = ::ControlTraceW(0, name_.c_str(), &stop.props, EVENT_TRACE_CONTROL_STOP);
    if (stopped != ERROR_SUCCESS && stopped != ERROR_WMI_INSTANCE_NOT_FOUND)
      TracerRaise(stopped, __LINE__,
                  "Unable to stop existing trace session: name='" + TracerNarrow(name_) + "'");
    block = make_properties();
    rc = ::StartTraceW(&handle, name_.c_str(), &block.props);
  }
  if (rc != ERROR_SUCCESS)
    TracerRaise(rc, __LINE__,
                "Unable to create a new trace session: name='" + TracerNarrow(name_) + "'");
  session_handle_ = handle;
}

void tracer::enable_providers() {
  std::map<GUID, merged_enable> merged;
  for (const auto& s : subscriptions_) {
    if (s.active) Merge(&merged[s.provider], s);
  }
  auto& facade = TdhXP::loader::instance();
  for (auto& [guid, m] : merged) {
    ULONG rc = 0;
    if (facade.legacy()) {
      rc = ::EnableTrace(1, static_cast<ULONG>(m.any), m.level, &guid, session_handle_);
    } else {
      ENABLE_TRACE_PARAMETERS parameters;
      parameters.Version = 2;
      parameters.EnableProperty = m.properties;
      parameters.ControlFlags = 0;
      parameters.SourceId = guid;
      parameters.EnableFilterDesc = nullptr;
      parameters.FilterDescCount = 0;
      rc = facade.enable_trace_ex2(session_handle_, &guid, EVENT_CONTROL_CODE_ENABLE_PROVIDER,
                                   m.level, m.any, m.all, 0, &parameters);
    }
    if (rc != ERROR_SUCCESS)
      TracerRaise(rc, __LINE__,
                  "unable to enable provider uuid=" + GuidText(guid) +
                      ", level=" + std::to_string(m.level) + ", any=0x" + TracerHex(m.any) +
                      ", all=0x" + TracerHex(m.all) + ", flags=0x" + TracerHex(m.properties));
  }
}

std::thread::native_handle_type tracer::start() {
  std::lock_guard lock(mutex_);
  if (mode_ != tracer_mode::controller && mode_ != tracer_mode::consumer &&
      mode_ != tracer_mode::both)
    throw std::logic_error("tracer used invalid mode: should be controller or consumer or both");
  if (running_) throw std::runtime_error("tracer<>::start failed: tracer is already started");
  if (mode_ != tracer_mode::consumer) start_session();
  if (session_handle_ != 0) enable_providers();
  if (mode_ == tracer_mode::controller) {
    running_ = true;
    return {};
  }
  return start_consumer_thread();
}

std::thread::native_handle_type tracer::start_or_join() {
  std::lock_guard lock(mutex_);
  if (mode_ != tracer_mode::both)
    throw std::logic_error("tracer used invalid mode: a session is joined in both mode");
  if (running_) throw std::runtime_error("tracer<>::start failed: tracer is already started");
  auto query = make_properties();
  const ULONG queried = ::ControlTraceW(0, name_.c_str(), &query.props, EVENT_TRACE_CONTROL_QUERY);
  if (queried != ERROR_SUCCESS && queried != ERROR_WMI_INSTANCE_NOT_FOUND)
    TracerRaise(queried, __LINE__,
                "Unable to query the trace session: name='" + TracerNarrow(name_) + "'");
  if (queried == ERROR_WMI_INSTANCE_NOT_FOUND) {
    auto block = make_properties();
    TRACEHANDLE handle = 0;
    const ULONG rc = ::StartTraceW(&handle, name_.c_str(), &block.props);
    // A session started meanwhile by its owner is joined, never stopped.
    if (rc != ERROR_SUCCESS && rc != ERROR_ALREADY_EXISTS)
      TracerRaise(rc, __LINE__,
                  "Unable to create a new trace session: name='" + TracerNarrow(name_) + "'");
    if (rc == ERROR_SUCCESS) session_handle_ = handle;
  }
  owns_session_ = session_handle_ != 0;
  if (owns_session_) {
    try {
      enable_providers();
    } catch (...) {
      auto stop = make_properties();
      ::ControlTraceW(session_handle_, nullptr, &stop.props, EVENT_TRACE_CONTROL_STOP);
      session_handle_ = 0;
      owns_session_ = false;
      throw;
    }
  } else {
    mode_ = tracer_mode::consumer;
  }
  return start_consumer_thread();
}

std::thread::native_handle_type tracer::start(const std::wstring& log_file_name) {
  std::lock_guard lock(mutex_);
  if (mode_ != tracer_mode::playback)
    throw std::logic_error("tracer used invalid mode: a log file is replayed in playback mode");
  if (running_) throw std::runtime_error("tracer<>::start failed: tracer is already started");
  log_file_name_ = log_file_name;
  name_ = log_file_name;
  return start_consumer_thread();
}

bool tracer::wait_until_consuming(std::chrono::milliseconds timeout) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + timeout;
  while (running_) {
    // The handle changes when a consumer reopens a session that came anew.
    const auto slice = std::min(deadline, clock::now() + std::chrono::milliseconds(50));
    if (platform::etw::WaitForTraceJoined(processing_handle_.get(), slice)) return true;
    if (clock::now() >= deadline) return false;
    // Between two runs of a consumer waiting for its session.
    if (clock::now() < slice) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void tracer::wait_for_thread_end() {
  std::unique_lock exit_lock(exit_mutex_);
  if (!thread_.joinable()) return;
  exit_cv_.wait(exit_lock, [&] { return thread_exited_; });
}

std::thread::native_handle_type tracer::start_consumer_thread() {
  auto logfile = make_logfile();
  const TRACEHANDLE handle = ::OpenTraceW(&logfile);
  if (handle == INVALID_PROCESSTRACE_HANDLE)
    TracerRaise(platform::GetLastError(), __LINE__,
                "Unable to open trace: name='" + TracerNarrow(name_) + "'");
  processing_handle_.reset(handle);
  release_tables();
  publish_table();
  {
    std::lock_guard exit_lock(exit_mutex_);
    thread_exited_ = false;
  }
  thread_error_ = nullptr;
  running_ = true;
  try {
    thread_ = std::thread([this] { thread_proc(); });
  } catch (const std::system_error&) {
    running_ = false;
    TracerRaise(ERROR_NOT_ENOUGH_MEMORY, __LINE__,
                "Unable to start thread: name='" + TracerNarrow(name_) + "'");
  }
  return thread_.native_handle();
}

void tracer::thread_proc() {
  auto& facade = TdhXP::loader::instance();
  try {
    if (facade.legacy()) {
      if (facade.tls_index() == TdhXP::TLS_OUT_OF_INDEXES)
        throw std::runtime_error("ETW invalid thread local storage index: out of indexes");
      facade.set_tls_value(this);
    }
    processing_loop();
    if (facade.tls_index() != TdhXP::TLS_OUT_OF_INDEXES) facade.set_tls_value(nullptr);
  } catch (const std::exception&) {
    thread_error_ = std::current_exception();
    if (facade.tls_index() != TdhXP::TLS_OUT_OF_INDEXES) facade.set_tls_value(nullptr);
  }
  std::lock_guard lock(exit_mutex_);
  thread_exited_ = true;
  exit_cv_.notify_all();
}

bool tracer::lock_unless_stopping() {
  // Waited for on the system clock: that form (pthread_mutex_timedlock) is
  // the one ThreadSanitizer follows; it misses the steady clock's lock and
  // then reports our unlock as one of an unlocked mutex. A clock step only
  // makes one round of the loop longer or shorter.
  while (running_) {
    if (mutex_.try_lock_until(std::chrono::system_clock::now() + std::chrono::milliseconds(10)))
      return true;
  }
  return false;
}

void tracer::processing_loop() {
  if (!processing_handle_.valid())
    TracerRaise(ERROR_INVALID_HANDLE, __LINE__, "Unable to process trace: handle is invalid");
  ULONG status = ERROR_SUCCESS;
  if (mode_ == tracer_mode::consumer) {
    // The session belongs to another process and may come and go.
    auto query = make_properties();
    std::uint64_t counter = 1;
    while (processing_handle_.valid() && running_) {
      TRACEHANDLE current = processing_handle_.get();
      status = ::ProcessTrace(&current, 1, nullptr, nullptr);
      if ((status != ERROR_WMI_INSTANCE_NOT_FOUND && status != ERROR_INVALID_HANDLE) ||
          !processing_handle_.valid())
        continue;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ++counter;
      if (status == ERROR_WMI_INSTANCE_NOT_FOUND) continue;
      if (::ControlTraceW(0, name_.c_str(), &query.props, EVENT_TRACE_CONTROL_QUERY) !=
          ERROR_SUCCESS) {
        if (running_) continue;
        break;
      }
      if (!running_) break;
      auto logfile = make_logfile();
      const TRACEHANDLE reopened = ::OpenTraceW(&logfile);
      if (reopened == INVALID_PROCESSTRACE_HANDLE)
        TracerRaise(platform::GetLastError(), __LINE__,
                    "Unable to reopen trace: name='" + TracerNarrow(name_) +
                        "', counter=" + std::to_string(counter));
      // Once turn_off has begun it holds the mutex and waits for this thread:
      // the new handle is then closed here instead of swapped in.
      if (!lock_unless_stopping()) {
        ::CloseTrace(reopened);
        break;
      }
      const TRACEHANDLE old = processing_handle_.release();
      processing_handle_.reset(reopened);
      mutex_.unlock();
      trace_handle(old).reset(trace_handle::closed_value);
    }
  } else {
    TRACEHANDLE current = processing_handle_.get();
    status = ::ProcessTrace(&current, 1, nullptr, nullptr);
    if (TdhXP::loader::instance().legacy()) processing_handle_.reset(trace_handle::closed_value);
  }
  // The host ends ProcessTrace with ERROR_INVALID_HANDLE when the session it
  // is bound to stops; once turn_off is under way that stop is our own.
  const bool own_stop = status == ERROR_INVALID_HANDLE && !running_;
  if (status != ERROR_SUCCESS && status != ERROR_CANCELLED &&
      status != ERROR_WMI_INSTANCE_NOT_FOUND && !own_stop)
    TracerRaise(status, __LINE__, "Unable to process trace");
}

ULONG tracer::buffer_callback(EVENT_TRACE_LOGFILEW* logfile) {
  tracer* self = nullptr;
  auto& facade = TdhXP::loader::instance();
  if (facade.legacy()) {
    if (facade.tls_index() == TdhXP::TLS_OUT_OF_INDEXES) return 0;
    self = static_cast<tracer*>(facade.tls_value());
  } else if (logfile) {
    self = static_cast<tracer*>(logfile->Context);
  }
  return self && self->running_ ? 1 : 0;
}

void tracer::event_record_callback(EVENT_RECORD* record) {
  if (!record) return;
  try {
    static_cast<tracer*>(record->UserContext)->dispatch(*record);
  } catch (const std::exception&) {
    // A consumer's failure costs only this event.
  }
}

EVENT_RECORD tracer::convert_classic_event(const EVENT_TRACE& event, void* tracer) {
  EVENT_RECORD record{};
  auto& h = record.EventHeader;
  h.Size = 48;
  h.Flags = EVENT_HEADER_FLAG_CLASSIC_HEADER | EVENT_HEADER_FLAG_32_BIT_HEADER;
  h.ThreadId = event.Header.ThreadId;
  h.ProcessId = event.Header.ProcessId;
  h.TimeStamp = event.Header.TimeStamp;
  h.ProviderId = event.Header.Guid;
  h.EventDescriptor.Id = 0;
  h.EventDescriptor.Version = static_cast<UCHAR>(event.Header.ClassVersion & 0xFF);
  h.EventDescriptor.Level = event.Header.ClassLevel;
  h.EventDescriptor.Opcode = event.Header.ClassType;
  // KernelTime and UserTime share their place with ClientContext and Flags.
  h.KernelTime = event.Header.ClientContext;
  h.UserTime = event.Header.Flags;
  record.BufferContext = event.BufferContext;
  record.UserData = event.MofData;
  record.UserDataLength = static_cast<USHORT>(event.MofLength);
  record.UserContext = tracer;
  const bool descriptor_first =
      (event.Header.ClassVersion == 0xFFFF || event.Header.ClassVersion == 0xFFFE) &&
      event.Header.ClassType == 0xFF && event.Header.ClassLevel == 0xFF;
  if (descriptor_first) {
    // The payload starts with the event's real descriptor (and for 0xFFFF its
    // activity id); a payload too short for them is left as it came.
    const std::size_t skip = event.Header.ClassVersion == 0xFFFF ? 32 : 16;
    if (event.MofData && event.MofLength >= skip) {
      const auto* data = static_cast<const std::uint8_t*>(event.MofData);
      std::memcpy(&h.EventDescriptor, data, sizeof(EVENT_DESCRIPTOR));
      if (skip == 32) std::memcpy(&h.ActivityId, data + 16, sizeof(GUID));
      record.UserData = const_cast<std::uint8_t*>(data + skip);
      record.UserDataLength = static_cast<USHORT>(event.MofLength - skip);
    }
  }
  return record;
}

void tracer::classic_event_callback(EVENT_TRACE* event) {
  if (!event) return;
  auto* self = static_cast<tracer*>(TdhXP::loader::instance().tls_value());
  if (!self) return;
  try {
    const EVENT_RECORD record = convert_classic_event(*event, self);
    self->dispatch(record);
  } catch (const std::exception&) {
    // A consumer's failure costs only this event.
  }
}

// Per provider, the consumers of its subscriptions in the order the
// subscriptions were added: an event visits only its own provider's routes.
struct tracer::dispatch_table {
  struct route {
    const active_flag* active;
    std::uint32_t first;  // consumers [first, last)
    std::uint32_t last;
  };
  struct provider_routes {
    std::uint64_t key[2];  // the provider GUID's bytes
    std::uint32_t first;   // routes [first, last)
    std::uint32_t last;
  };

  static void key_of(const GUID& guid, std::uint64_t (&key)[2]) {
    static_assert(sizeof(GUID) == sizeof(key));
    std::memcpy(key, &guid, sizeof(GUID));
  }
  std::size_t slot_of(const std::uint64_t (&key)[2]) const {
    return static_cast<std::size_t>(((key[0] ^ key[1]) * 0x9E3779B97F4A7C15ull) >> 32) & mask;
  }

  const provider_routes* find(const GUID& guid) const {
    std::uint64_t key[2];
    key_of(guid, key);
    for (std::size_t i = slot_of(key);; i = (i + 1) & mask) {
      const std::uint32_t index = slots[i];
      if (index == 0) return nullptr;
      const provider_routes& p = providers[index - 1];
      if (p.key[0] == key[0] && p.key[1] == key[1]) return &p;
    }
  }

  explicit dispatch_table(const std::deque<subscription>& subscriptions) {
    std::vector<const GUID*> distinct;
    for (const auto& s : subscriptions) {
      const bool known = std::any_of(distinct.begin(), distinct.end(), [&](const GUID* g) {
        return std::memcmp(g, &s.provider, sizeof(GUID)) == 0;
      });
      if (!known) distinct.push_back(&s.provider);
    }
    for (const GUID* guid : distinct) {
      provider_routes p{};
      key_of(*guid, p.key);
      p.first = static_cast<std::uint32_t>(routes.size());
      for (const auto& s : subscriptions) {
        if (std::memcmp(guid, &s.provider, sizeof(GUID)) != 0 || s.consumers.empty()) continue;
        route r{&s.active, static_cast<std::uint32_t>(consumers.size()), 0};
        for (const auto& c : s.consumers) {
          consumers.push_back(c.get());
          owners.push_back(c);
        }
        r.last = static_cast<std::uint32_t>(consumers.size());
        routes.push_back(r);
      }
      p.last = static_cast<std::uint32_t>(routes.size());
      if (p.first != p.last) providers.push_back(p);
    }
    // Open addressing, at most half full.
    std::size_t size = 2;
    while (size < 2 * providers.size()) size *= 2;
    slots.assign(size, 0);
    mask = size - 1;
    for (std::size_t n = 0; n < providers.size(); ++n) {
      std::size_t i = slot_of(providers[n].key);
      while (slots[i] != 0) i = (i + 1) & mask;
      slots[i] = static_cast<std::uint32_t>(n + 1);
    }
  }

  bool same_routes(const dispatch_table& other) const {
    auto same_provider = [](const provider_routes& a, const provider_routes& b) {
      return a.key[0] == b.key[0] && a.key[1] == b.key[1] && a.first == b.first && a.last == b.last;
    };
    auto same_route = [](const route& a, const route& b) {
      return a.active == b.active && a.first == b.first && a.last == b.last;
    };
    return std::equal(providers.begin(), providers.end(), other.providers.begin(),
                      other.providers.end(), same_provider) &&
           std::equal(routes.begin(), routes.end(), other.routes.begin(), other.routes.end(),
                      same_route) &&
           consumers == other.consumers;
  }

  std::vector<provider_routes> providers;
  std::vector<std::uint32_t> slots;  // index + 1 into providers; 0: empty
  std::size_t mask = 0;
  std::vector<route> routes;
  std::vector<consumer*> consumers;
  // Keeps the consumers alive while this table may still be read.
  std::vector<std::shared_ptr<consumer>> owners;
};

void tracer::publish_table() {
  auto table = std::make_unique<dispatch_table>(subscriptions_);
  // A visit that only switched subscriptions (their flags are read live)
  // leaves the current table as it is.
  if (!tables_.empty() && tables_.back()->same_routes(*table)) return;
  tables_.push_back(std::move(table));
  table_.store(tables_.back().get(), std::memory_order_release);
}

void tracer::release_tables() {
  table_.store(nullptr, std::memory_order_release);
  tables_.clear();
}

void tracer::dispatch(const EVENT_RECORD& record) {
  if (!running_) return;
  const dispatch_table* table = table_.load(std::memory_order_acquire);
  if (!table) return;
  const auto* provider = table->find(record.EventHeader.ProviderId);
  if (!provider) return;
  // The active flags are atomic; the table changes only by a new one.
  for (std::uint32_t r = provider->first; r < provider->last; ++r) {
    const auto& route = table->routes[r];
    if (!*route.active) continue;
    for (std::uint32_t c = route.first; c < route.last; ++c) table->consumers[c]->OnEvent(record);
  }
}

void tracer::update_provider(const GUID& provider) {
  std::lock_guard lock(mutex_);
  if (session_handle_ == 0) return;
  merged_enable m;
  for (const auto& s : subscriptions_) {
    if (s.provider == provider && s.active) Merge(&m, s);
  }
  ULONG rc = 0;
  auto& facade = TdhXP::loader::instance();
  if (facade.legacy()) {
    rc = ::EnableTrace(m.active ? 1 : 0, static_cast<ULONG>(m.any), m.level, &provider,
                       session_handle_);
  } else {
    ENABLE_TRACE_PARAMETERS parameters;
    parameters.Version = 2;
    parameters.EnableProperty = m.properties;
    parameters.SourceId = provider;
    rc = facade.enable_trace_ex2(
        session_handle_, &provider,
        m.active ? EVENT_CONTROL_CODE_ENABLE_PROVIDER : EVENT_CONTROL_CODE_DISABLE_PROVIDER,
        m.level, m.any, m.all, 0, &parameters);
  }
  if (rc != ERROR_SUCCESS)
    TracerRaise(rc, __LINE__, "unable to update provider uuid='" + GuidText(provider) + "'");
}

ULONG tracer::capture_state(const GUID& provider) {
  constexpr ULONG kServerUnavailable = 4208;  // ERROR_WMI_SERVER_UNAVAILABLE
  if (!running_.load()) return kServerUnavailable;
  std::lock_guard lock(mutex_);
  merged_enable m;
  for (const auto& s : subscriptions_) {
    if (s.provider == provider) Merge(&m, s);
  }
  if (!m.active)
    TracerRaise(ERROR_NOT_FOUND, __LINE__,
                "Capture sate: user provider uuid='" + GuidText(provider) + "' was not found");
  TRACEHANDLE handle = session_handle_;
  if (handle == 0) {
    auto block = make_properties();
    const ULONG rc = ::ControlTraceW(0, name_.c_str(), &block.props, EVENT_TRACE_CONTROL_QUERY);
    if (rc != ERROR_SUCCESS) return rc;
    handle = block.props.Wnode.HistoricalContext;
    if (handle == 0) return kServerUnavailable;
  }
  ULONG rc = 0;
  auto& facade = TdhXP::loader::instance();
  if (facade.legacy()) {
    rc = ::EnableTrace(1, static_cast<ULONG>(m.any), 253, &provider, handle);
  } else {
    rc = facade.enable_trace_ex2(handle, &provider, EVENT_CONTROL_CODE_CAPTURE_STATE, m.level,
                                 m.any, m.all, 0, nullptr);
  }
  if (rc == ERROR_SUCCESS) return 0;
  return rc == 1 ? kServerUnavailable : rc;
}

void tracer::turn_off() {
  if (!running_.exchange(false)) throw std::runtime_error("tracer allready was stopped");
  std::unique_lock lock(mutex_);
  if (session_handle_ != 0) {
    auto block = make_properties();
    const ULONG rc =
        ::ControlTraceW(session_handle_, nullptr, &block.props, EVENT_TRACE_CONTROL_STOP);
    if (rc != ERROR_SUCCESS && rc != ERROR_WMI_INSTANCE_NOT_FOUND)
      TracerRaise(rc, __LINE__,
                  "Unable to stop the trace session: name='" + TracerNarrow(name_) + "'");
    session_handle_ = 0;
  }
  if (mode_ == tracer_mode::controller) return;

  const bool legacy = TdhXP::loader::instance().legacy();
  const auto interval = std::chrono::milliseconds(legacy ? 200 : 100);
  const unsigned close_after = legacy ? 100 : 10;
  auto wait = [&](std::chrono::milliseconds how_long) {
    std::unique_lock exit_lock(exit_mutex_);
    return exit_cv_.wait_for(exit_lock, how_long, [&] { return thread_exited_; });
  };
  unsigned counter = 0;
  bool timed_out = true;
  while (timed_out) {
    timed_out = !wait(interval);
    if (timed_out && processing_handle_.valid() && !processing_handle_.closed() &&
        counter >= close_after && !(legacy && mode_ == tracer_mode::both)) {
      // ProcessTrace returns once its handle is closed.
      processing_handle_.reset(trace_handle::closed_value);
    }
    ++counter;
    // A thread that still runs is waited for on and on: it may use the tracer.
    if (timed_out && counter >= 450) timed_out = !wait(interval * 10);
  }
  if (thread_.joinable()) thread_.join();
  processing_handle_.reset(trace_handle::closed_value);
  release_tables();
  lock.unlock();
  if (thread_error_) {
    auto error = std::exchange(thread_error_, nullptr);
    std::rethrow_exception(error);
  }
}

TRACEHANDLE tracer::processing_handle() {
  std::lock_guard lock(mutex_);
  return processing_handle_.get();
}

TRACEHANDLE tracer::session_handle() {
  std::lock_guard lock(mutex_);
  return session_handle_;
}

void tracer::for_each_subscription(const std::function<void(subscription&)>& visit) {
  std::lock_guard lock(mutex_);
  for (auto& s : subscriptions_) visit(s);
  if (table_.load(std::memory_order_relaxed)) publish_table();
}

trace_properties tracer::query_session() {
  std::lock_guard lock(mutex_);
  auto block = make_properties();
  const ULONG rc =
      session_handle_ != 0
          ? ::ControlTraceW(session_handle_, nullptr, &block.props, EVENT_TRACE_CONTROL_QUERY)
          : ::ControlTraceW(0, name_.c_str(), &block.props, EVENT_TRACE_CONTROL_QUERY);
  if (rc != ERROR_SUCCESS)
    TracerRaise(
        rc, __LINE__,
        "Unable to query information of the trace session: name='" + TracerNarrow(name_) + "'");
  return block;
}

void tracer::log_trace_info(const trace_properties& block) {
  std::u16string name;
  for (std::size_t i = 0; i < 260 && block.logger_name[i]; ++i)
    name.push_back(block.logger_name[i]);
  const auto& p = block.props;
  std::string text = "Trace Info name=" + platform::WideToUtf8(platform::FromUtf16(name)) +
                     ", uuid=" + GuidText(p.Wnode.Guid) + ":\r\n";
  const std::pair<const char*, ULONG> fields[] = {
      {"BufferSize          :", p.BufferSize},
      {"BuffersWritten      :", p.BuffersWritten},
      {"NumberOfBuffers     :", p.NumberOfBuffers},
      {"FreeBuffers         :", p.FreeBuffers},
      {"MaximumBuffers      :", p.MaximumBuffers},
      {"MaximumFileSize     :", p.MaximumFileSize},
      {"RealTimeBuffersLost :", p.RealTimeBuffersLost},
      {"LogBuffersLost      :", p.LogBuffersLost},
      {"EventsLost          :", p.EventsLost},
  };
  bool first = true;
  for (const auto& [label, value] : fields) {
    if (!first) text += "\r\n";
    first = false;
    text += label + std::to_string(value);
  }
  VELTA::BL::Log(500, text);
}

}  // namespace etw
