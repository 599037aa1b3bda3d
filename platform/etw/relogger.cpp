/*
 * Relogs a real-time trace session into a recording file. ProcessTrace opens the output, attaches
 * to the session and blocks while OnRecord wraps each arriving record in an event object and
 * passes it to the callback, which may alter it and call Inject to append it to the recording. The
 * session and output names must be set before ProcessTrace; events can be injected earlier once
 * the output name is set. One mutex guards the settings, the trace handle and the writer, and it
 * is released around callbacks because they call back into the relogger. A relogger makes one
 * recording, then refuses further output.
 */
#include "platform/etw/relogger.h"

#include <unistd.h>

#include <mutex>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/text.h"
#include "platform/base/time.h"
#include "platform/etw/recording.h"
#include "platform/fs/path.h"

namespace platform::etw {

namespace {

// An event that owns its payload. The record's UserData pointer refers into payload_, so each
// change of the payload has to be followed by Point().
class TraceEvent final : public ITraceEvent {
 public:
  TraceEvent() { record_.EventHeader.Size = sizeof(EVENT_HEADER); }
  explicit TraceEvent(const EVENT_RECORD& from) : record_(from) {
    const auto* d = static_cast<const std::uint8_t*>(from.UserData);
    // The bytes are copied, so the event does not depend on the consumer's buffer. Without a data
    // pointer the length is ignored and the payload is empty.
    payload_.assign(d, d + (d ? from.UserDataLength : 0));
    Point();
  }
  // Hands out the event's own record, not a copy: it is valid as long as the event, and header
  // fields changed through it are what Inject writes.
  HRESULT GetEventRecord(EVENT_RECORD** record) override {
    if (!record) return E_POINTER;
    *record = &record_;
    return S_OK;
  }
  HRESULT SetPayload(const BYTE* payload, ULONG size) override {
    if (!payload && size) return E_POINTER;
    // Checked before Point() narrows the size to the record's 16-bit length. A null payload of
    // size 0 is accepted and empties the event.
    if (size > wire::kMaxUserData) return E_INVALIDARG;
    payload_.assign(payload, payload + size);
    Point();
    return S_OK;
  }
  HRESULT SetEventDescriptor(const EVENT_DESCRIPTOR* descriptor) override {
    if (!descriptor) return E_POINTER;
    record_.EventHeader.EventDescriptor = *descriptor;
    return S_OK;
  }
  HRESULT SetProcessId(ULONG pid) override {
    record_.EventHeader.ProcessId = pid;
    return S_OK;
  }
  HRESULT SetThreadId(ULONG tid) override {
    record_.EventHeader.ThreadId = tid;
    return S_OK;
  }
  HRESULT SetTimeStamp(LONGLONG time_stamp) override {
    record_.EventHeader.TimeStamp = time_stamp;
    return S_OK;
  }
  HRESULT SetProviderId(const GUID* provider) override {
    if (!provider) return E_POINTER;
    record_.EventHeader.ProviderId = *provider;
    return S_OK;
  }
  HRESULT SetActivityId(const GUID* activity) override {
    if (!activity) return E_POINTER;
    record_.EventHeader.ActivityId = *activity;
    return S_OK;
  }
  const std::vector<std::uint8_t>& payload() const { return payload_; }

 private:
  // Assigning to the vector may move its storage, which would leave the old UserData dangling.
  void Point() {
    record_.UserData = payload_.empty() ? nullptr : payload_.data();
    record_.UserDataLength = static_cast<USHORT>(payload_.size());
  }
  EVENT_RECORD record_;
  std::vector<std::uint8_t> payload_;
};

// The one stream a relogger can have; CreateEventInstance accepts no other handle.
constexpr TRACEHANDLE kStreamHandle = 1;

class Relogger final : public ITraceRelogger {
 public:
  HRESULT AddRealtimeTraceStream(const wchar_t* logger_name, void*, TRACEHANDLE* stream) override {
    if (!logger_name || !stream) return E_POINTER;
    std::lock_guard lock(mutex_);
    // One stream: several handles per ProcessTrace are not supported.
    if (!session_.empty() || !*logger_name) return E_INVALIDARG;
    // Set once and never changed after, as a second call is refused. ProcessTrace relies on this
    // when it passes the string's pointer on without the lock.
    session_ = logger_name;
    *stream = kStreamHandle;
    return S_OK;
  }
  HRESULT RegisterCallback(std::shared_ptr<ITraceEventCallback> callback) override {
    if (!callback) return E_POINTER;
    std::lock_guard lock(mutex_);
    callback_ = std::move(callback);
    return S_OK;
  }
  HRESULT SetOutputFilename(const wchar_t* file_name) override {
    if (!file_name) return E_POINTER;
    if (!*file_name) return E_INVALIDARG;
    std::lock_guard lock(mutex_);
    // Read when the output is opened: after the first successful Inject or the start of
    // ProcessTrace, a new name has no effect on the recording. The same goes for the compression
    // mode.
    output_ = file_name;
    return S_OK;
  }
  HRESULT SetCompressionMode(BOOLEAN compress) override {
    std::lock_guard lock(mutex_);
    compress_ = compress != 0;
    return S_OK;
  }

  HRESULT ProcessTrace() override {
    std::shared_ptr<ITraceEventCallback> callback;
    {
      std::lock_guard lock(mutex_);
      if (session_.empty() || output_.empty()) return E_INVALIDARG;
      // Does nothing when an earlier Inject has already opened the file, so those events stay at
      // the front of the recording.
      if (DWORD rc = OpenOutput(); rc != ERROR_SUCCESS) return HRESULT_FROM_WIN32(rc);
      callback = callback_;
      // Cancel came before the start: the recording is still closed properly, with whatever was
      // injected so far, and no callback runs.
      if (cancelled_) return CloseOutput(S_OK);
    }
    // The lock is free here because the callback may call Inject, which takes the same
    // non-recursive mutex and would deadlock.
    if (callback) {
      // A blank event stands in for the trace header; it carries no session data.
      TraceEvent header;
      callback->OnBeginProcessTrace(&header, this);
    }
    EVENT_TRACE_LOGFILEW logfile;
    logfile.LoggerName = session_.c_str();
    logfile.ProcessTraceMode = PROCESS_TRACE_MODE_REAL_TIME | PROCESS_TRACE_MODE_EVENT_RECORD;
    logfile.EventRecordCallback = &Relogger::OnRecord;
    // Comes back as each record's UserContext, which is how the static OnRecord finds this object.
    logfile.Context = this;
    TRACEHANDLE handle = OpenTraceW(&logfile);
    if (handle == INVALID_PROCESSTRACE_HANDLE) {
      std::lock_guard lock(mutex_);
      return CloseOutput(HRESULT_FROM_WIN32(platform::GetLastError()));
    }
    {
      std::lock_guard lock(mutex_);
      // Cancel may have run while the trace was being opened, when handle_ held nothing for it to
      // close. Checking the flag and publishing the handle under one lock leaves no gap: Cancel
      // either is seen here or finds the handle.
      if (cancelled_) {
        ::CloseTrace(handle);
        return CloseOutput(S_OK);
      }
      handle_ = handle;
    }
    const ULONG rc = ::ProcessTrace(&handle, 1, nullptr, nullptr);
    // Runs before the recording is closed, so the callback can still inject closing events.
    if (callback) callback->OnFinalizeProcessTrace(this);
    std::lock_guard lock(mutex_);
    handle_ = INVALID_PROCESSTRACE_HANDLE;
    ::CloseTrace(handle);  // 6 when Cancel's close already removed it
    // After Cancel the result of the trace call no longer counts, since closing the handle under
    // it is the normal way to stop; a failure to finish the file is still reported.
    return CloseOutput(cancelled_ || rc == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(rc));
  }

  // Only asks for the stop and returns at once; ProcessTrace closes the file on its own thread.
  // The flag is never cleared, so a Cancel before ProcessTrace also holds.
  HRESULT Cancel() override {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    if (handle_ != INVALID_PROCESSTRACE_HANDLE) ::CloseTrace(handle_);
    return S_OK;
  }

  HRESULT CreateEventInstance(TRACEHANDLE stream, ULONG,
                              std::unique_ptr<ITraceEvent>* event) override {
    if (!event) return E_POINTER;
    if (stream != kStreamHandle) return E_INVALIDARG;
    *event = std::make_unique<TraceEvent>();
    return S_OK;
  }

  HRESULT Inject(ITraceEvent* event) override {
    if (!event) return E_POINTER;
    // Only events of this implementation carry the payload vector read below, so another
    // ITraceEvent is refused.
    auto* ours = dynamic_cast<TraceEvent*>(event);
    if (!ours) return E_INVALIDARG;
    EVENT_RECORD* r = nullptr;
    ours->GetEventRecord(&r);
    wire::RecordHeader h;
    h.flags = r->EventHeader.Flags;
    h.event_property = r->EventHeader.EventProperty;
    h.provider = r->EventHeader.ProviderId;
    h.descriptor = r->EventHeader.EventDescriptor;
    h.pid = r->EventHeader.ProcessId;
    h.tid = r->EventHeader.ThreadId;
    h.timestamp = r->EventHeader.TimeStamp;
    h.activity = r->EventHeader.ActivityId;
    h.kernel_time = r->EventHeader.KernelTime;
    h.user_time = r->EventHeader.UserTime;
    // The payload is taken from the event's own bytes, not from the record's UserData, so
    // repointing UserData through GetEventRecord does not change what is written.
    std::span<const std::uint8_t> piece(ours->payload());
    std::lock_guard lock(mutex_);
    // The first injection creates the file, and its start time is then that moment, not the start
    // of ProcessTrace.
    if (DWORD rc = OpenOutput(); rc != ERROR_SUCCESS) return HRESULT_FROM_WIN32(rc);
    const DWORD rc = writer_.Append(h, std::span(&piece, 1));
    return rc == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(rc);
  }

 private:
  static void OnRecord(EVENT_RECORD* record) {
    auto* self = static_cast<Relogger*>(record->UserContext);
    std::shared_ptr<ITraceEventCallback> callback;
    {
      std::lock_guard lock(self->mutex_);
      // The shared copy keeps the callback alive through OnEvent even if RegisterCallback replaces
      // it meanwhile. The replacement gets the next events, while ProcessTrace finalizes the
      // callback it started with.
      callback = self->callback_;
    }
    TraceEvent event(*record);
    if (callback) callback->OnEvent(&event, self);
  }

  // Under mutex_. Injections may come before ProcessTrace opens the file;
  // once it has closed it, the recording is finished: opening it again
  // would truncate it, so a late injection or a second run is refused.
  DWORD OpenOutput() {
    if (writer_.is_open()) return ERROR_SUCCESS;
    // Without an output name yet, an early Inject ends here with an error and can be repeated once
    // the name is set.
    if (output_.empty() || finished_) return ERROR_INVALID_STATE;
    const auto now = static_cast<std::int64_t>(platform::CurrentClock()->NowFileTime());
    // The output name is a Windows path, as the relogger's callers give it.
    DWORD error = ERROR_SUCCESS;
    const auto host = platform::fs::TryToHostPath(output_, &error);
    if (!host) return error != ERROR_SUCCESS ? error : ERROR_INVALID_NAME;
    return writer_.Open(*host, compress_, now);
  }
  HRESULT CloseOutput(HRESULT result) {
    // Set even when closing fails, so no later call can reopen and truncate the file.
    finished_ = true;
    const DWORD rc = writer_.Close();
    // An earlier failure outranks a write error from closing; the write error is returned only
    // when all else went well.
    return result == S_OK && rc != ERROR_SUCCESS ? HRESULT_FROM_WIN32(rc) : result;
  }

  // Guards all the members below. session_ is also read without it, in ProcessTrace, once it can
  // no longer change.
  std::mutex mutex_;
  std::wstring session_;
  std::wstring output_;
  bool compress_ = false;
  bool cancelled_ = false;
  bool finished_ = false;  // ProcessTrace closed the recording
  std::shared_ptr<ITraceEventCallback> callback_;
  TRACEHANDLE handle_ = INVALID_PROCESSTRACE_HANDLE;
  RecordingWriter writer_;
};

}  // namespace

std::shared_ptr<ITraceRelogger> create_trace_relogger() {
  return std::make_shared<Relogger>();
}

}  // namespace platform::etw
