// The trace relogger the product drives: it attaches to a real-time session
// as one more consumer, hands each event to the registered callback, whose
// Inject writes it (or any event the product builds) to a recording file.
// Injections from any thread are serialised.
#pragma once

#include <memory>
#include <string>

#include "platform/etw/etw.h"

namespace platform::etw {

// One event being built or relogged.
class ITraceEvent {
 public:
  virtual ~ITraceEvent() = default;
  virtual HRESULT GetEventRecord(EVENT_RECORD** record) = 0;
  virtual HRESULT SetPayload(const BYTE* payload, ULONG size) = 0;
  virtual HRESULT SetEventDescriptor(const EVENT_DESCRIPTOR* descriptor) = 0;
  virtual HRESULT SetProcessId(ULONG pid) = 0;
  virtual HRESULT SetThreadId(ULONG tid) = 0;
  // FILETIME units (100 ns since 1601, UTC).
  virtual HRESULT SetTimeStamp(LONGLONG time_stamp) = 0;
  virtual HRESULT SetProviderId(const GUID* provider) = 0;
  virtual HRESULT SetActivityId(const GUID* activity) = 0;
};

class ITraceRelogger;

class ITraceEventCallback {
 public:
  virtual ~ITraceEventCallback() = default;
  virtual HRESULT OnBeginProcessTrace(ITraceEvent* header, ITraceRelogger* relogger) = 0;
  virtual HRESULT OnFinalizeProcessTrace(ITraceRelogger* relogger) = 0;
  virtual HRESULT OnEvent(ITraceEvent* event, ITraceRelogger* relogger) = 0;
};

class ITraceRelogger {
 public:
  virtual ~ITraceRelogger() = default;
  virtual HRESULT AddRealtimeTraceStream(const wchar_t* logger_name, void* user_context,
                                         TRACEHANDLE* stream) = 0;
  virtual HRESULT RegisterCallback(std::shared_ptr<ITraceEventCallback> callback) = 0;
  virtual HRESULT SetOutputFilename(const wchar_t* file_name) = 0;
  virtual HRESULT SetCompressionMode(BOOLEAN compress) = 0;
  // Runs until Cancel (S_OK) or the session ends; the file is closed after.
  virtual HRESULT ProcessTrace() = 0;
  virtual HRESULT Cancel() = 0;
  virtual HRESULT CreateEventInstance(TRACEHANDLE stream, ULONG flags,
                                      std::unique_ptr<ITraceEvent>* event) = 0;
  virtual HRESULT Inject(ITraceEvent* event) = 0;
};

std::shared_ptr<ITraceRelogger> create_trace_relogger();

}  // namespace platform::etw
