// Sessions and a real-time consumer on its own thread, for the ETW tests.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/testing/host_root_test.h"
#include "platform/etw/etw.h"
#include "platform/etw/test_control.h"

namespace platform::etw::testing {

// The 1160-byte block the product hands to StartTraceW and ControlTraceW:
// properties, then room for the session name at 120 and a file name at 640.
struct PropertiesBlock {
  PropertiesBlock() {
    props.Wnode.BufferSize = sizeof(PropertiesBlock);
    props.LoggerNameOffset = 120;
    props.LogFileNameOffset = 640;
    props.LogFileMode = EVENT_TRACE_REAL_TIME_MODE;
  }
  std::wstring LoggerName() const {
    std::u16string text;
    for (const char16_t* p = names; *p; ++p) text.push_back(*p);
    return std::wstring(text.begin(), text.end());
  }
  EVENT_TRACE_PROPERTIES props;
  char16_t names[260] = {};
  char16_t file[260] = {};
};
static_assert(sizeof(PropertiesBlock) == 1160);

struct ReceivedEvent {
  GUID provider;
  USHORT id = 0;
  DWORD pid = 0;
  UCHAR level = 0;
  ULONGLONG keyword = 0;
  USHORT logger_id = 0;
  USHORT flags = 0;
  UCHAR version = 0;
  UCHAR opcode = 0;
  GUID activity;
  std::vector<std::uint8_t> data;
};

// Runs OpenTraceW/ProcessTrace for a session on a thread and keeps what arrives.
class RealTimeConsumer {
 public:
  explicit RealTimeConsumer(std::wstring session) : session_(std::move(session)) {}
  ~RealTimeConsumer() { Stop(); }

  // Opens and starts; waits until the session's providers know the consumer.
  bool Start(bool wait_ready = true) {
    EVENT_TRACE_LOGFILEW logfile;
    logfile.LoggerName = session_.c_str();
    logfile.ProcessTraceMode = PROCESS_TRACE_MODE_REAL_TIME | PROCESS_TRACE_MODE_EVENT_RECORD;
    logfile.EventRecordCallback = &RealTimeConsumer::OnEvent;
    logfile.BufferCallback = &RealTimeConsumer::OnBuffer;
    logfile.Context = this;
    handle_ = OpenTraceW(&logfile);
    if (handle_ == INVALID_PROCESSTRACE_HANDLE) return false;
    Instances().push_back(this);
    thread_ = std::thread([this] {
      TRACEHANDLE h = handle_;
      ULONG rc = ProcessTrace(&h, 1, nullptr, nullptr);
      std::lock_guard lock(mutex_);
      result_ = rc;
      done_ = true;
      cv_.notify_all();
    });
    return !wait_ready || test::WaitForConsumers(session_);
  }
  // The result of ProcessTrace once it has returned by itself.
  std::optional<ULONG> WaitResult(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, timeout, [&] { return done_; })) return std::nullopt;
    return result_;
  }
  void Stop() {
    if (thread_.joinable()) {
      CloseTrace(handle_);
      thread_.join();
    }
    CloseTrace(handle_);
    std::erase(Instances(), this);
  }
  TRACEHANDLE handle() const { return handle_; }

  std::vector<ReceivedEvent> Events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::size_t CountFrom(DWORD pid) {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(events_.begin(), events_.end(), [&](auto& e) { return e.pid == pid; }));
  }
  // Waits until count events of process pid have arrived.
  bool WaitForCount(DWORD pid, std::size_t count,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] {
      return static_cast<std::size_t>(std::count_if(
                 events_.begin(), events_.end(), [&](auto& e) { return e.pid == pid; })) >= count;
    });
  }
  ULONG buffers() {
    std::lock_guard lock(mutex_);
    return buffers_;
  }
  void set_buffer_answer(ULONG answer) { buffer_answer_ = answer; }

  // The next event's callback waits until Release: a consumer that stopped reading.
  void Stall() {
    std::lock_guard lock(mutex_);
    stalled_ = true;
  }
  void Release() {
    std::lock_guard lock(mutex_);
    stalled_ = false;
    cv_.notify_all();
  }

 private:
  static std::vector<RealTimeConsumer*>& Instances() {
    static std::vector<RealTimeConsumer*> instances;
    return instances;
  }
  static void OnEvent(EVENT_RECORD* record) {
    auto* self = static_cast<RealTimeConsumer*>(record->UserContext);
    ReceivedEvent e;
    e.provider = record->EventHeader.ProviderId;
    e.id = record->EventHeader.EventDescriptor.Id;
    e.pid = record->EventHeader.ProcessId;
    e.level = record->EventHeader.EventDescriptor.Level;
    e.keyword = record->EventHeader.EventDescriptor.Keyword;
    e.logger_id = record->BufferContext.LoggerId;
    e.flags = record->EventHeader.Flags;
    e.version = record->EventHeader.EventDescriptor.Version;
    e.opcode = record->EventHeader.EventDescriptor.Opcode;
    e.activity = record->EventHeader.ActivityId;
    const auto* data = static_cast<const std::uint8_t*>(record->UserData);
    e.data.assign(data, data + record->UserDataLength);
    std::unique_lock lock(self->mutex_);
    self->events_.push_back(std::move(e));
    self->cv_.notify_all();
    self->cv_.wait(lock, [&] { return !self->stalled_; });
  }
  static ULONG OnBuffer(EVENT_TRACE_LOGFILEW* logfile) {
    auto* self = static_cast<RealTimeConsumer*>(logfile->Context);
    std::lock_guard lock(self->mutex_);
    ++self->buffers_;
    return self->buffer_answer_;
  }

  std::wstring session_;
  TRACEHANDLE handle_ = INVALID_PROCESSTRACE_HANDLE;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<ReceivedEvent> events_;
  ULONG buffers_ = 0;
  ULONG buffer_answer_ = 1;
  bool stalled_ = false;
  bool done_ = false;
  ULONG result_ = 0;
};

inline ULONG StartSession(const std::wstring& name, TRACEHANDLE* handle,
                          PropertiesBlock* block = nullptr) {
  PropertiesBlock local;
  PropertiesBlock* b = block ? block : &local;
  return StartTraceW(handle, name.c_str(), &b->props);
}

inline ULONG StopSession(const std::wstring& name, PropertiesBlock* block = nullptr) {
  PropertiesBlock local;
  PropertiesBlock* b = block ? block : &local;
  return ControlTraceW(0, name.c_str(), &b->props, EVENT_TRACE_CONTROL_STOP);
}

inline ULONG QuerySession(const std::wstring& name, PropertiesBlock* block) {
  return ControlTraceW(0, name.c_str(), &block->props, EVENT_TRACE_CONTROL_QUERY);
}

}  // namespace platform::etw::testing
