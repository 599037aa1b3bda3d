#include "platform/etw/consumer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <thread>

#include "platform/base/error.h"
#include "platform/etw/access.h"
#include "platform/etw/channel.h"
#include "platform/etw/etw.h"
#include "platform/etw/recording.h"
#include "platform/etw/session_store.h"
#include "platform/etw/stats.h"
#include "platform/etw/tdh.h"
#include "platform/etw/test_hooks.h"
#include "platform/etw/wire.h"
#include "platform/fs/path.h"

namespace platform::etw {

namespace {

constexpr std::size_t kMaxDatagram = 256 * 1024;
constexpr int kReceiveBuffer = 4 * 1024 * 1024;
constexpr auto kBufferCallbackPeriod = std::chrono::seconds(1);

struct Trace {
  TRACEHANDLE handle = 0;
  EVENT_TRACE_LOGFILEW logfile;
  std::wstring logger_name;
  std::wstring file_name;
  bool real_time = false;
  bool running = false;              // under g_mutex
  bool close_requested = false;      // under mutex
  std::atomic<bool> closing{false};  // the same, read between callbacks
  std::mutex mutex;
  int wake_fd = -1;  // under mutex: wakes a running ProcessTrace for CloseTrace
  bool joined = false;    // under g_marks_mutex: providers know of this run
  bool finished = false;  // under g_marks_mutex: its ProcessTrace returned
};
std::mutex g_mutex;
std::map<TRACEHANDLE, std::shared_ptr<Trace>>& Traces() {
  static std::map<TRACEHANDLE, std::shared_ptr<Trace>> traces;
  return traces;
}
TRACEHANDLE g_next_handle = 1;

std::mutex g_marks_mutex;
std::condition_variable g_marks_cv;
std::map<std::string, std::deque<std::pair<std::uint32_t, std::uint64_t>>> g_marks;
std::set<std::string> g_local_sockets;
// Consumers whose providers know them, with their session's incarnation.
std::map<std::string, std::uint64_t> g_ready;
constexpr ULONG kReadyTimeoutMs = 2000;

std::shared_ptr<Trace> FindTrace(TRACEHANDLE handle) {
  std::lock_guard lock(g_mutex);
  auto it = Traces().find(handle);
  return it == Traces().end() ? nullptr : it->second;
}

std::uint16_t BatchCount(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= 8 ? static_cast<std::uint16_t>(bytes[6] | (bytes[7] << 8)) : 0;
}

// Datagrams taken with one system call, each straight into a slot of one
// block allocated when the consumer starts: a datagram is never copied nor a
// slot cleared, and a round's datagrams (512 KiB at the default buffer size)
// are still in the processor's cache while they are delivered.
constexpr std::size_t kSlots = 8;
// Slots a whole number of 64 KiB apart would share the same cache sets line
// for line; each starts a few lines further on instead.
constexpr std::size_t kSlotStride = kMaxDatagram + 4096 + 64 * 3;
// Receive calls in a row before the socket and the buffer callback's
// period are looked at again.
constexpr int kRoundsInARow = 32;
// A consumer ahead of its writers (a receive that found at most
// kAheadDatagrams and emptied the socket) waits this long before it looks
// again, instead of sleeping on the socket: a writer's send then wakes no
// one, and the next look takes what came meanwhile in one receive. Well
// below the time the socket's queue (max_dgram_qlen datagrams, 10 by
// default) takes to fill at the fastest rate measured; CloseTrace still ends
// the wait at once.
constexpr long kAheadWaitNs = 50'000;
constexpr std::size_t kAheadDatagrams = 2;
// A wait that found nothing (the writers are slower than that) is not tried
// again for this many receives: a slow stream costs no extra wake per batch.
constexpr int kAheadBackOff = 16;
// Marks remembered per consumer socket: anyone may send one, so the oldest
// go first.
constexpr std::size_t kMaxMarks = 256;

struct RunContext {
  Trace* trace;
  SessionRow session;
  SessionCounters* counters;
  std::string socket;
  AccessCache access;
  EVENT_RECORD record;
};

// The record's fields that no event's bytes carry. Set for every event (no
// clearing of the whole record): a callback may have changed them.
void SetDeliveryFields(EVENT_RECORD& r, USHORT logger_id, PVOID context) {
  r.BufferContext = ETW_BUFFER_CONTEXT{};
  r.BufferContext.LoggerId = logger_id;
  r.ExtendedDataCount = 0;
  r.ExtendedData = nullptr;
  r.UserContext = context;
}

// The consumer's view of one record of a recording; every field is assigned.
void FillRecord(EVENT_RECORD* out, const wire::RecordView& view, USHORT logger_id, PVOID context) {
  EVENT_RECORD& r = *out;
  r.EventHeader.Size = sizeof(EVENT_HEADER);
  r.EventHeader.HeaderType = 0;
  r.EventHeader.Flags = view.header.flags;
  r.EventHeader.EventProperty = view.header.event_property;
  r.EventHeader.ThreadId = view.header.tid;
  r.EventHeader.ProcessId = view.header.pid;
  r.EventHeader.TimeStamp = view.header.timestamp;
  r.EventHeader.ProviderId = view.header.provider;
  r.EventHeader.EventDescriptor = view.header.descriptor;
  r.EventHeader.KernelTime = view.header.kernel_time;
  r.EventHeader.UserTime = view.header.user_time;
  r.EventHeader.ActivityId = view.header.activity;
  r.UserDataLength = view.user_data_length;
  r.UserData = const_cast<std::uint8_t*>(view.user_data);
  SetDeliveryFields(r, logger_id, context);
}

void RememberMark(const std::string& socket, std::uint32_t pid, std::uint64_t token) {
  std::lock_guard lock(g_marks_mutex);
  auto& marks = g_marks[socket];
  marks.push_back({pid, token});
  if (marks.size() > kMaxMarks) marks.pop_front();
  g_marks_cv.notify_all();
}

// Hands each record of a batch CheckBatch accepted to the callback, in
// order; counts the refused ones. True when CloseTrace asked to stop.
[[gnu::noinline]] bool DeliverRecords(RunContext& ctx, const ReceiveSlot& item, std::size_t count,
                                      std::uint64_t* refused) {
  Trace* trace = ctx.trace;
  const std::uint8_t* at = item.data + wire::kBatchHeaderSize;
  // One sender per datagram: the provider's list is asked again only when
  // the provider changes from one record to the next (compared as it travels).
  constexpr std::size_t kProviderAt = 8;
  std::uint64_t checked[2];
  std::memcpy(checked, at + kProviderAt, sizeof(checked));
  // The kernel tells who sent the datagram: a process the provider's list
  // refuses cannot write as that provider.
  GUID provider;
  std::memcpy(&provider, checked, sizeof(provider));
  bool allowed = ctx.access.Allowed(provider, item.uid, item.gid, TRACELOG_REGISTER_GUIDS);
  // Nor can a plain account claim another process's events.
  const bool any_pid = item.uid == 0;
  const std::uint32_t pid = item.pid;
  // What each record gets beside its own bytes; the callback cannot reach
  // the logfile before the batch's BufferCallback.
  const USHORT logger_id = ctx.session.logger_id;
  const PVOID context = trace->logfile.Context;
  const PEVENT_RECORD_CALLBACK callback = trace->logfile.EventRecordCallback;
  // Each record is read straight into the one the callback sees.
  EVENT_RECORD& r = ctx.record;
  for (; count > 0; --count) {
    std::uint64_t id[2];
    std::memcpy(id, at + kProviderAt, sizeof(id));
    if (((id[0] ^ checked[0]) | (id[1] ^ checked[1])) != 0) [[unlikely]] {
      std::memcpy(&provider, id, sizeof(provider));
      allowed = ctx.access.Allowed(provider, item.uid, item.gid, TRACELOG_REGISTER_GUIDS);
      checked[0] = id[0];
      checked[1] = id[1];
    }
    at += wire::CopyRecordInto(at, &r);
    if (!allowed || (!any_pid && r.EventHeader.ProcessId != pid)) [[unlikely]] {
      ++*refused;
      continue;
    }
    SetDeliveryFields(r, logger_id, context);
    if (callback) callback(&r);
    if (trace->closing.load(std::memory_order_relaxed)) [[unlikely]] {
      return true;
    }
  }
  return false;
}

// Handles one datagram; returns a ProcessTrace result to stop with, or -1 to go on.
long Deliver(RunContext& ctx, const ReceiveSlot& item) {
  Trace* trace = ctx.trace;
  const std::span<const std::uint8_t> bytes = item.bytes();
  // The kernel's word on the sender comes first: a datagram without it is
  // refused unread.
  if (item.uid == ~0u) {
    if (ctx.counters) ctx.counters->rejected.fetch_add(1);
    return -1;
  }
  const std::uint32_t magic = wire::Magic(bytes);
  if (magic == wire::kControlMagic) {
    wire::ControlMessage m;
    if (!wire::ParseControl(bytes, &m)) return -1;
    if (m.type == wire::ControlType::kMark && m.sender_pid == item.pid) {
      RememberMark(ctx.socket, item.pid, m.token);
    } else if (m.type == wire::ControlType::kEnd && m.incarnation == ctx.session.incarnation &&
               TrustedSender(item.uid)) {
      // An END counts only once the session is really gone.
      if (!SessionStore::Current()->FindIncarnation(ctx.session.incarnation)) {
        return ERROR_INVALID_HANDLE;
      }
    }
    return -1;
  }
  wire::BatchHeader header;
  if (magic != wire::kBatchMagic || !wire::CheckBatch(bytes, &header) ||
      header.incarnation != ctx.session.incarnation) {
    if (ctx.counters)
      ctx.counters->rejected.fetch_add(std::max<std::uint16_t>(1, BatchCount(bytes)));
    return -1;
  }
  std::uint64_t refused = 0;
  if (header.event_count > 0 && DeliverRecords(ctx, item, header.event_count, &refused)) {
    return ERROR_SUCCESS;
  }
  if (refused && ctx.counters) ctx.counters->rejected.fetch_add(refused);
  ++trace->logfile.BuffersRead;
  trace->logfile.Filled = static_cast<ULONG>(bytes.size());
  if (trace->logfile.BufferCallback && !trace->logfile.BufferCallback(&trace->logfile)) {
    return ERROR_CANCELLED;
  }
  return -1;
}

// Replays a recording in file order; block by block, so its size does not matter.
ULONG RunFile(const std::shared_ptr<Trace>& trace) {
  RecordingReader reader;
  if (DWORD rc = reader.Open(std::filesystem::path(trace->file_name)); rc != ERROR_SUCCESS) {
    return rc;
  }
  std::vector<wire::RecordView> views;
  EVENT_RECORD record;
  for (;;) {
    if (trace->closing.load(std::memory_order_acquire)) return ERROR_SUCCESS;
    switch (reader.ReadBlock(&views)) {
      case RecordingReader::Next::kEnd:
        return ERROR_SUCCESS;
      case RecordingReader::Next::kDamaged:
        return ERROR_FILE_CORRUPT;
      case RecordingReader::Next::kBlock:
        break;
    }
    for (const auto& view : views) {
      FillRecord(&record, view, 0, trace->logfile.Context);
      trace->logfile.CurrentTime = view.header.timestamp;
      if (trace->logfile.EventRecordCallback) trace->logfile.EventRecordCallback(&record);
      if (trace->closing.load(std::memory_order_acquire)) return ERROR_SUCCESS;
    }
    ++trace->logfile.BuffersRead;
    if (trace->logfile.BufferCallback && !trace->logfile.BufferCallback(&trace->logfile)) {
      return ERROR_CANCELLED;
    }
  }
}

// Everything RunRealTime sets up, undone in reverse whichever way it ends.
struct RealTimeRun {
  std::shared_ptr<Trace> trace;
  std::string socket;
  int fd = -1;
  int wake_fd = -1;
  bool registered = false;

  ~RealTimeRun() {
    {
      std::lock_guard lock(trace->mutex);
      trace->wake_fd = -1;
    }
    if (wake_fd >= 0) ::close(wake_fd);
    if (fd >= 0) ::close(fd);
    if (registered) SessionStore::Current()->DeleteConsumer(socket);
    std::error_code ec;
    if (fd >= 0) std::filesystem::remove(EtwRunPath() / socket, ec);
    std::lock_guard lock(g_marks_mutex);
    g_local_sockets.erase(socket);
    g_marks.erase(socket);
    g_ready.erase(socket);
    g_marks_cv.notify_all();
  }
};

ULONG RunRealTime(const std::shared_ptr<Trace>& trace) {
  auto store = SessionStore::Current();
  auto session = store->FindSession(std::wstring_view(trace->logger_name));
  if (!session) return ERROR_WMI_INSTANCE_NOT_FOUND;
  if (!AccessAllowed(session->guid, security::CurrentProcessIdentity(), TRACELOG_ACCESS_REALTIME)) {
    return ERROR_ACCESS_DENIED;
  }
  RealTimeRun run;
  run.trace = trace;
  run.socket = "c" + std::to_string(::getpid()) + "." + std::to_string(trace->handle) + "." +
               LibraryCopyTag();
  run.fd =
      BindDatagram(run.socket, static_cast<mode_t>(SessionFileMode(session->guid)), kReceiveBuffer);
  if (run.fd < 0) return ERROR_NOT_ENOUGH_MEMORY;
  run.wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (run.wake_fd < 0) return ERROR_NOT_ENOUGH_MEMORY;
  {
    std::lock_guard lock(trace->mutex);
    if (trace->close_requested) return ERROR_SUCCESS;
    trace->wake_fd = run.wake_fd;
  }
  {
    std::lock_guard lock(g_marks_mutex);
    g_local_sockets.insert(run.socket);
  }
  // Writers find a consumer only through its row: without it nothing would
  // ever arrive, so a consumer that cannot be registered does not run.
  ConsumerRow row{session->incarnation, run.socket, static_cast<std::uint32_t>(::getpid()),
                  ProcessStartTime(static_cast<std::uint32_t>(::getpid()))};
  if (!store->InsertConsumer(row)) return ERROR_CANTWRITE;
  run.registered = true;
  SessionCounters* counters = Counters(session->incarnation);
  // The providers of the session learn of the new consumer before events flow
  // (a provider that does not answer in time learns of it at its next reload).
  for (const auto& enable : store->EnablesOfSession(session->logger_id)) {
    wire::ControlMessage m;
    NotifyProviders(enable.provider, wire::ControlType::kReload, m, kReadyTimeoutMs);
  }
  {
    std::lock_guard lock(g_marks_mutex);
    g_ready[run.socket] = session->incarnation;
    trace->joined = true;
    g_marks_cv.notify_all();
  }

  auto ctx = std::make_unique<RunContext>();
  ctx->trace = trace.get();
  ctx->session = *session;
  ctx->counters = counters;
  ctx->socket = run.socket;
  // The thread that calls ProcessTrace receives the datagrams and runs the
  // callbacks over each batch as it came: no hand-over, no copy, no lock per
  // event.
  std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[kSlots * kSlotStride]);
  std::array<ReceiveSlot, kSlots> slots;
  long result = -1;
  auto last_buffer_callback = std::chrono::steady_clock::now();
  bool ahead = false;
  bool waited = false;  // the last round came after such a wait
  int back_off = 0;
  while (result < 0) {
    if (trace->closing.load(std::memory_order_acquire)) {
      result = ERROR_SUCCESS;
      break;
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
        last_buffer_callback + kBufferCallbackPeriod - std::chrono::steady_clock::now());
    pollfd fds[2] = {{run.fd, POLLIN, 0}, {run.wake_fd, POLLIN, 0}};
    int polled;
    if (ahead) {
      const timespec pause{0, kAheadWaitNs};
      polled = ::ppoll(&fds[1], 1, &pause, nullptr);
    } else {
      polled = ::poll(fds, 2, static_cast<int>(std::max<std::int64_t>(wait.count(), 0)) + 1);
    }
    if (polled < 0 && errno != EINTR) {
      result = ERROR_INVALID_HANDLE;
      break;
    }
    waited = ahead;
    ahead = false;
    if (trace->closing.load(std::memory_order_acquire)) {
      result = ERROR_SUCCESS;
      break;
    }
    for (int round = 0; result < 0 && round < kRoundsInARow; ++round) {
      for (std::size_t i = 0; i < kSlots; ++i) {
        slots[i].data = block.get() + i * kSlotStride;
        slots[i].capacity = kMaxDatagram;
      }
      const std::size_t n = ReceiveMany(run.fd, slots);
      if (n == 0) {
        if (round == 0 && waited) back_off = kAheadBackOff;
        break;
      }
      if (back_off > 0) {
        --back_off;
      } else {
        ahead = round == 0 && n <= kAheadDatagrams;
      }
      // Access decisions are refreshed once per receive, not per batch.
      ctx->access.Refresh();
      for (std::size_t i = 0; i < n; ++i) {
        result = Deliver(*ctx, slots[i]);
        if (result >= 0) break;
        if (wire::Magic(slots[i].bytes()) == wire::kBatchMagic) {
          last_buffer_callback = std::chrono::steady_clock::now();
        }
      }
      if (n < kSlots) break;  // the socket is drained
    }
    if (result >= 0) break;
    if (std::chrono::steady_clock::now() - last_buffer_callback >= kBufferCallbackPeriod) {
      last_buffer_callback = std::chrono::steady_clock::now();
      // An END can be lost on a full socket; the session's row cannot.
      if (!store->FindIncarnation(session->incarnation)) {
        result = ERROR_INVALID_HANDLE;
        break;
      }
      if (trace->logfile.BufferCallback && !trace->logfile.BufferCallback(&trace->logfile)) {
        result = ERROR_CANCELLED;
      }
    }
  }
  return static_cast<ULONG>(result);
}

}  // namespace

bool WaitForMark(const std::string& name, std::uint32_t pid, std::uint64_t token,
                 std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(g_marks_mutex);
  return g_marks_cv.wait_until(lock, deadline, [&] {
    auto it = g_marks.find(name);
    // A consumer that ended has nothing left to deliver.
    if (!g_local_sockets.count(name)) return true;
    return it != g_marks.end() && std::find(it->second.begin(), it->second.end(),
                                            std::make_pair(pid, token)) != it->second.end();
  });
}

bool WaitForLocalConsumer(std::uint64_t incarnation, std::size_t count,
                          std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(g_marks_mutex);
  return g_marks_cv.wait_until(lock, deadline, [&] {
    std::size_t ready = 0;
    for (const auto& [name, inc] : g_ready) ready += inc == incarnation;
    return ready >= count;
  });
}

bool WaitForTraceJoined(std::uint64_t handle, std::chrono::steady_clock::time_point deadline) {
  const auto trace = FindTrace(handle);
  if (!trace || !trace->real_time) return false;
  std::unique_lock lock(g_marks_mutex);
  g_marks_cv.wait_until(lock, deadline, [&] { return trace->joined || trace->finished; });
  return trace->joined;
}

bool IsLocalConsumer(const std::string& name) {
  std::lock_guard lock(g_marks_mutex);
  return g_local_sockets.count(name) > 0;
}

}  // namespace platform::etw

using namespace platform::etw;

TRACEHANDLE OpenTraceW(EVENT_TRACE_LOGFILEW* logfile) {
  if (auto code = TakeInjectedFailure("OpenTraceW")) {
    platform::SetLastError(*code);
    return INVALID_PROCESSTRACE_HANDLE;
  }
  if (!logfile) {
    platform::SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_PROCESSTRACE_HANDLE;
  }
  if (!(logfile->ProcessTraceMode & PROCESS_TRACE_MODE_EVENT_RECORD)) {
    platform::SetLastError(ERROR_NOT_SUPPORTED);
    return INVALID_PROCESSTRACE_HANDLE;
  }
  auto trace = std::make_shared<Trace>();
  trace->logfile = *logfile;
  trace->real_time = (logfile->ProcessTraceMode & PROCESS_TRACE_MODE_REAL_TIME) != 0;
  if (trace->real_time) {
    if (!logfile->LoggerName || !*logfile->LoggerName) {
      platform::SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_PROCESSTRACE_HANDLE;
    }
    trace->logger_name = logfile->LoggerName;
  } else {
    if (!logfile->LogFileName || !*logfile->LogFileName) {
      platform::SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_PROCESSTRACE_HANDLE;
    }
    trace->file_name = logfile->LogFileName;
    // A drive path ("C:\\...") names a file of the host root, as the
    // product's callers give it; other names are host paths (test control).
    const std::wstring_view name = trace->file_name;
    if (name.size() >= 3 && name[1] == L':' && (name[2] == L'\\' || name[2] == L'/')) {
      DWORD error = ERROR_SUCCESS;
      const auto host = platform::fs::TryToHostPath(name, &error);
      if (!host) {
        platform::SetLastError(error != ERROR_SUCCESS ? error : ERROR_FILE_NOT_FOUND);
        return INVALID_PROCESSTRACE_HANDLE;
      }
      trace->file_name = host->wstring();
    }
    RecordingReader reader;
    if (DWORD rc = reader.Open(std::filesystem::path(trace->file_name)); rc != ERROR_SUCCESS) {
      platform::SetLastError(rc);
      return INVALID_PROCESSTRACE_HANDLE;
    }
  }
  std::lock_guard lock(g_mutex);
  trace->handle = g_next_handle++;
  trace->logfile.LoggerName = nullptr;
  trace->logfile.LogFileName = nullptr;
  Traces()[trace->handle] = trace;
  return trace->handle;
}

ULONG ProcessTrace(TRACEHANDLE* handle_array, ULONG handle_count, FILETIME*, FILETIME*) {
  if (auto code = TakeInjectedFailure("ProcessTrace")) return *code;
  if (!handle_array || handle_count == 0) return ERROR_INVALID_PARAMETER;
  if (handle_count > 1) return ERROR_NOT_SUPPORTED;
  auto trace = FindTrace(handle_array[0]);
  if (!trace) return ERROR_INVALID_HANDLE;
  {
    std::lock_guard lock(g_mutex);
    if (trace->running) return ERROR_INVALID_PARAMETER;
    trace->running = true;
  }
  {
    std::lock_guard marks_lock(g_marks_mutex);
    trace->finished = false;
  }
  const ULONG result = trace->real_time ? RunRealTime(trace) : RunFile(trace);
  {
    std::lock_guard marks_lock(g_marks_mutex);
    trace->joined = false;
    trace->finished = true;
    g_marks_cv.notify_all();
  }
  std::lock_guard lock(g_mutex);
  trace->running = false;
  bool closed = false;
  {
    std::lock_guard trace_lock(trace->mutex);
    closed = trace->close_requested;
  }
  if (closed) Traces().erase(trace->handle);
  return result;
}

ULONG CloseTrace(TRACEHANDLE trace_handle) {
  if (auto code = TakeInjectedFailure("CloseTrace")) return *code;
  std::lock_guard lock(g_mutex);
  auto it = Traces().find(trace_handle);
  if (it == Traces().end()) return ERROR_INVALID_HANDLE;
  auto trace = it->second;
  if (trace->running) {
    std::lock_guard trace_lock(trace->mutex);
    trace->close_requested = true;
    trace->closing = true;
    if (trace->wake_fd >= 0) {
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(trace->wake_fd, &one, sizeof(one));
    }
    return ERROR_CTX_CLOSE_PENDING;
  }
  Traces().erase(it);
  return ERROR_SUCCESS;
}
