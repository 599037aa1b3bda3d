// A real-time consumer for the driver's event tests: each event is kept with
// its header and payload, and, while its record is alive, decoded through
// TDH against the installed manifests (top-level property names and sizes).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/etw/etw.h"
#include "platform/etw/tdh.h"
#include "platform/etw/test_control.h"
#include "platform/etw/tests/etw_fixture.h"
#include "tavsen/events/providers.h"

namespace tavsen::testing {

// One top-level property as TDH reports it: its name and its size in bytes, without the value.
struct DecodedProperty {
  std::u16string name;
  ULONG size = 0;
};

struct ConsumedEvent {
  GUID provider;
  EVENT_DESCRIPTOR descriptor;
  USHORT flags = 0;
  std::vector<std::uint8_t> data;
  // Stays at ERROR_SUCCESS when decoding went through. Otherwise it holds the first error, and
  // properties keeps what was read before it.
  ULONG tdh_status = 0;
  std::vector<DecodedProperty> properties;

  // Gives the first property of that name. An absent name also yields 0, just like a property of
  // size 0.
  ULONG PropertySize(std::u16string_view name) const {
    for (const auto& p : properties) {
      if (p.name == name) return p.size;
    }
    return 0;
  }
};

// Events are added on the consumer's thread and read on the test's, so events_ is touched only
// under mutex_. The trace holds a pointer to this object as its context, so the object must stay
// where it is from Start to Stop.
class EventConsumer {
 public:
  explicit EventConsumer(std::wstring session) : session_(std::move(session)) {}
  // Destroying a std::thread that is still joinable ends the process, so the trace is closed and
  // the thread joined first.
  ~EventConsumer() { Stop(); }

  bool Start() {
    EVENT_TRACE_LOGFILEW logfile;
    logfile.LoggerName = session_.c_str();
    logfile.ProcessTraceMode = PROCESS_TRACE_MODE_REAL_TIME | PROCESS_TRACE_MODE_EVENT_RECORD;
    logfile.EventRecordCallback = &EventConsumer::OnEvent;
    logfile.Context = this;
    handle_ = OpenTraceW(&logfile);
    if (handle_ == INVALID_PROCESSTRACE_HANDLE) return false;
    // ProcessTrace blocks until the trace is closed, hence the thread of its own.
    thread_ = std::thread([this] {
      TRACEHANDLE h = handle_;
      ProcessTrace(&h, 1, nullptr, nullptr);
    });
    // Returns only once the consumer is attached to the session, so a test can write events
    // straight afterwards.
    return platform::etw::test::WaitForConsumers(session_);
  }
  // Closing the trace is what lets ProcessTrace return, so it has to come before the join. A
  // second call finds no joinable thread and does nothing.
  void Stop() {
    if (thread_.joinable()) {
      CloseTrace(handle_);
      thread_.join();
    }
  }
  std::vector<ConsumedEvent> Events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Filters a copy, so the lock is not held meanwhile. The driver tests pass an event class here,
  // which these events carry in the header's provider field.
  std::vector<ConsumedEvent> From(const GUID& provider) {
    std::vector<ConsumedEvent> out;
    for (auto& e : Events()) {
      if (e.provider == provider) out.push_back(e);
    }
    return out;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  // Waits until an event satisfies `match`; false after the time-out.
  bool WaitFor(const std::function<bool(const ConsumedEvent&)>& match,
               std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    // Events that have already arrived count too, as the condition is tested before the first
    // wait. It runs with mutex_ held, so `match` must not call Events, From or Clear.
    return changed_.wait_for(lock, timeout, [&] {
      for (const auto& e : events_) {
        if (match(e)) return true;
      }
      return false;
    });
  }
  // Runs on the consumer's thread for each record while it is alive (set before Start).
  void SetRecordHook(std::function<void(EVENT_RECORD*)> hook) { hook_ = std::move(hook); }

  // Decodes a record's top-level properties with TDH.
  static void Decode(EVENT_RECORD* record, ConsumedEvent* e) {
    ULONG size = 0;
    // The first call has no buffer and only asks for the size, so ERROR_INSUFFICIENT_BUFFER is the
    // expected answer. Any other status means there is nothing to decode, and it is kept.
    e->tdh_status = TdhGetEventInformation(record, 0, nullptr, nullptr, &size);
    if (e->tdh_status != ERROR_INSUFFICIENT_BUFFER) return;
    std::vector<std::uint8_t> buffer(size);
    auto* info = reinterpret_cast<TRACE_EVENT_INFO*>(buffer.data());
    e->tdh_status = TdhGetEventInformation(record, 0, nullptr, info, &size);
    if (e->tdh_status != ERROR_SUCCESS) return;
    for (ULONG i = 0; i < info->TopLevelPropertyCount; ++i) {
      // Name offsets count from the start of the buffer, so the name is valid only as long as the
      // buffer; p.name takes a copy.
      const auto* name = reinterpret_cast<const char16_t*>(
          buffer.data() + info->EventPropertyInfoArray[i].NameOffset);
      PROPERTY_DATA_DESCRIPTOR descriptor;
      descriptor.PropertyName = reinterpret_cast<ULONGLONG>(name);
      DecodedProperty p;
      p.name = name;
      const ULONG rc = TdhGetPropertySize(record, 0, nullptr, 1, &descriptor, &p.size);
      if (rc != ERROR_SUCCESS) {
        e->tdh_status = rc;
        return;
      }
      e->properties.push_back(std::move(p));
    }
  }

 private:
  // The record is valid only during this callback, so the header fields and the payload are copied
  // and the decoding is done here.
  static void OnEvent(EVENT_RECORD* record) {
    auto* self = static_cast<EventConsumer*>(record->UserContext);
    ConsumedEvent e;
    e.provider = record->EventHeader.ProviderId;
    e.descriptor = record->EventHeader.EventDescriptor;
    e.flags = record->EventHeader.Flags;
    const auto* data = static_cast<const std::uint8_t*>(record->UserData);
    e.data.assign(data, data + record->UserDataLength);
    Decode(record, &e);
    // Runs without the lock and before the event is stored, so once a test sees the event, the
    // hook has finished with its record.
    if (self->hook_) self->hook_(record);
    {
      std::lock_guard lock(self->mutex_);
      self->events_.push_back(std::move(e));
    }
    self->changed_.notify_all();
  }

  std::wstring session_;
  TRACEHANDLE handle_ = INVALID_PROCESSTRACE_HANDLE;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ConsumedEvent> events_;
  std::function<void(EVENT_RECORD*)> hook_;
};

// Starts the session, the consumer on it and the driver's diagnostic
// provider, whose events a test then enables; false when a step fails.
inline bool StartDiagnosticCapture(const std::wstring& session, TRACEHANDLE* handle,
                                   EventConsumer& consumer) {
  // The session must exist before the consumer opens it. On a false return the steps already done
  // stay in place.
  if (platform::etw::testing::StartSession(session, handle) != ERROR_SUCCESS) return false;
  if (!consumer.Start()) return false;
  TavsenProviderRecord* diagnostic = TavsenDiagnosticProvider();
  return TavsenRegisterEtwProvider(&kTavsenDiagnosticProviderId, nullptr, diagnostic,
                                   &diagnostic->registrationSlot) == STATUS_SUCCESS;
}
// Takes things down in the reverse order of StartDiagnosticCapture.
inline void StopDiagnosticCapture(const std::wstring& session, EventConsumer& consumer) {
  TavsenUnregisterEtwProvider(TavsenDiagnosticProvider());
  consumer.Stop();
  platform::etw::testing::StopSession(session);
}

}  // namespace tavsen::testing
