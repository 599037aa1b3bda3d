#include "platform/etw/consumer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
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

namespace platform::etw {

namespace {

constexpr std::size_t kMaxDatagram = 256 * 1024;
constexpr int kReceiveBuffer = 4 * 1024 * 1024;
constexpr auto kBufferCallbackPeriod = std::chrono::seconds(1);

// The datagrams between the receive thread and the callbacks. The kernel
// receives each one straight into a slot of one block allocated when the
// consumer starts: a datagram is never copied nor a slot cleared, and the
// receive thread asks for many datagrams in one system call.
struct Ring {
  std::unique_ptr<std::uint8_t[]> memory;
  std::vector<ReceiveSlot> filled;   // in arrival order
  std::vector<std::uint8_t*> spare;  // slots free to receive into
  std::size_t bytes = 0;             // bytes of the filled slots
  std::size_t capacity = 0;          // the session's buffers: beyond it, batches are dropped
};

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
  std::condition_variable cv;
  std::condition_variable room;  // slots given back to the receive thread
  Ring ring;                     // under mutex
  bool receiver_stop = false;    // under mutex
};
std::mutex g_mutex;
std::map<TRACEHANDLE, std::shared_ptr<Trace>>& Traces() {
  static std::map<TRACEHANDLE, std::shared_ptr<Trace>> traces;
  return traces;
}
TRACEHANDLE g_next_handle = 1;

std::mutex g_marks_mutex;
std::condition_variable g_marks_cv;
std::map<std::string, std::set<std::pair<std::uint32_t, std::uint64_t>>> g_marks;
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

// Slots of the largest datagram a consumer takes; the ring has room for the
// session's buffers twice over (one set being delivered while the next comes
// in), within bounds.
constexpr std::size_t kMinSlots = 16;
constexpr std::size_t kMaxSlots = 256;
constexpr std::size_t kTypicalDatagram = 64 * 1024;

void PrepareRing(Ring* ring, std::size_t capacity) {
  const std::size_t slots = std::clamp(2 * capacity / kTypicalDatagram, kMinSlots, kMaxSlots);
  // Pages are touched only as datagrams fill them.
  ring->memory.reset(new std::uint8_t[slots * kMaxDatagram]);
  ring->spare.clear();
  for (std::size_t i = slots; i-- > 0;)
    ring->spare.push_back(ring->memory.get() + i * kMaxDatagram);
  ring->filled.clear();
  ring->filled.reserve(slots);
  ring->bytes = 0;
  ring->capacity = capacity;
}

// Drains the socket into the ring until told to stop; a full ring drops whole
// batches. With every slot taken (many small datagrams) it waits for the
// callbacks to give slots back, and the datagrams wait in the socket.
void ReceiveLoop(Trace* trace, int fd, int stop_fd, SessionCounters* counters) {
  constexpr std::size_t kAtOnce = 32;
  std::vector<ReceiveSlot> slots;
  slots.reserve(kAtOnce);
  for (;;) {
    {
      std::unique_lock lock(trace->mutex);
      trace->room.wait(lock, [&] { return !trace->ring.spare.empty() || trace->receiver_stop; });
      if (trace->receiver_stop) break;
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (fds[1].revents & POLLIN) break;
    for (;;) {
      slots.clear();
      {
        std::lock_guard lock(trace->mutex);
        auto& spare = trace->ring.spare;
        while (slots.size() < kAtOnce && !spare.empty()) {
          slots.push_back(ReceiveSlot{spare.back(), kMaxDatagram});
          spare.pop_back();
        }
      }
      if (slots.empty()) break;
      const std::size_t n = ReceiveMany(fd, slots);
      std::lock_guard lock(trace->mutex);
      Ring& ring = trace->ring;
      for (std::size_t i = 0; i < slots.size(); ++i) {
        const ReceiveSlot& slot = slots[i];
        if (i < n) {
          const bool batch = wire::Magic(slot.bytes()) == wire::kBatchMagic;
          if (!batch || ring.bytes + slot.size <= ring.capacity) {
            ring.bytes += slot.size;
            ring.filled.push_back(slot);
            continue;
          }
          if (counters) counters->events_lost.fetch_add(BatchCount(slot.bytes()));
        }
        ring.spare.push_back(slot.data);
      }
      if (n > 0) trace->cv.notify_one();
      if (n < slots.size()) break;  // the socket is drained
    }
  }
}

struct RunContext {
  Trace* trace;
  SessionRow session;
  SessionCounters* counters;
  std::string socket;
  AccessCache access;
  EVENT_RECORD record;
  std::vector<wire::RecordView> views;
};

// The consumer's view of one record, as both real-time batches and recordings carry it.
void FillRecord(EVENT_RECORD* out, const wire::RecordView& view, USHORT logger_id, PVOID context) {
  // Every field is assigned: no clearing of the whole record per event.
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
  r.BufferContext = ETW_BUFFER_CONTEXT{};
  r.BufferContext.LoggerId = logger_id;
  r.ExtendedDataCount = 0;
  r.ExtendedData = nullptr;
  r.UserDataLength = view.user_data_length;
  r.UserData = const_cast<std::uint8_t*>(view.user_data);
  r.UserContext = context;
}

// Handles one datagram; returns a ProcessTrace result to stop with, or -1 to go on.
long Deliver(RunContext& ctx, const ReceiveSlot& item) {
  Trace* trace = ctx.trace;
  const std::span<const std::uint8_t> bytes = item.bytes();
  const std::uint32_t magic = wire::Magic(bytes);
  if (magic == wire::kControlMagic) {
    wire::ControlMessage m;
    if (!wire::ParseControl(bytes, &m)) return -1;
    if (m.type == wire::ControlType::kMark && m.sender_pid == item.pid) {
      std::lock_guard lock(g_marks_mutex);
      g_marks[ctx.socket].insert({item.pid, m.token});
      g_marks_cv.notify_all();
    } else if (m.type == wire::ControlType::kEnd && m.incarnation == ctx.session.incarnation) {
      // Anyone may send an END: it counts only once the session is really gone.
      if (!SessionStore::Current()->FindIncarnation(ctx.session.incarnation)) {
        return ERROR_INVALID_HANDLE;
      }
    }
    return -1;
  }
  wire::BatchHeader header;
  if (magic != wire::kBatchMagic || !wire::ParseBatch(bytes, &header, &ctx.views) ||
      header.incarnation != ctx.session.incarnation) {
    if (ctx.counters)
      ctx.counters->rejected.fetch_add(std::max<std::uint16_t>(1, BatchCount(bytes)));
    return -1;
  }
  ctx.access.Refresh();
  for (const auto& view : ctx.views) {
    // The kernel tells who sent the datagram: a process the provider's list
    // refuses cannot write as that provider, nor can a plain account claim
    // another process's events.
    const bool forged_pid = item.uid != 0 && view.header.pid != item.pid;
    if (item.uid == ~0u || forged_pid ||
        !ctx.access.Allowed(view.header.provider, item.uid, item.gid, TRACELOG_REGISTER_GUIDS)) {
      if (ctx.counters) ctx.counters->rejected.fetch_add(1);
      continue;
    }
    EVENT_RECORD& r = ctx.record;
    FillRecord(&r, view, ctx.session.logger_id, trace->logfile.Context);
    if (trace->logfile.EventRecordCallback) trace->logfile.EventRecordCallback(&r);
    if (trace->closing.load(std::memory_order_acquire)) return ERROR_SUCCESS;
  }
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

ULONG RunRealTime(const std::shared_ptr<Trace>& trace) {
  auto store = SessionStore::Current();
  auto session = store->FindSession(std::wstring_view(trace->logger_name));
  if (!session) return ERROR_WMI_INSTANCE_NOT_FOUND;
  if (!AccessAllowed(session->guid, security::CurrentProcessIdentity(), TRACELOG_ACCESS_REALTIME)) {
    return ERROR_ACCESS_DENIED;
  }
  const std::string socket = "c" + std::to_string(::getpid()) + "." + std::to_string(trace->handle);
  int fd =
      BindDatagram(socket, static_cast<mode_t>(SessionFileMode(session->guid)), kReceiveBuffer);
  if (fd < 0) return ERROR_NOT_ENOUGH_MEMORY;
  int stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  {
    std::lock_guard lock(g_marks_mutex);
    g_local_sockets.insert(socket);
  }
  ConsumerRow row{session->incarnation, socket, static_cast<std::uint32_t>(::getpid()),
                  ProcessStartTime(static_cast<std::uint32_t>(::getpid()))};
  store->InsertConsumer(row);
  SessionCounters* counters = Counters(session->incarnation);
  {
    std::lock_guard lock(trace->mutex);
    trace->receiver_stop = false;
    PrepareRing(&trace->ring,
                std::max<std::size_t>(std::size_t{session->buffer_kb} * 1024 *
                                          std::max<std::uint32_t>(session->max_buffers, 1),
                                      kMaxDatagram));
  }
  std::thread receiver(ReceiveLoop, trace.get(), fd, stop_fd, counters);
  // The providers of the session learn of the new consumer before events flow
  // (a provider that does not answer in time learns of it at its next reload).
  for (const auto& enable : store->EnablesOfSession(session->logger_id)) {
    wire::ControlMessage m;
    NotifyProviders(enable.provider, wire::ControlType::kReload, m, kReadyTimeoutMs);
  }
  {
    std::lock_guard lock(g_marks_mutex);
    g_ready[socket] = session->incarnation;
    g_marks_cv.notify_all();
  }

  auto ctx = std::make_unique<RunContext>();
  ctx->trace = trace.get();
  ctx->session = *session;
  ctx->counters = counters;
  ctx->socket = socket;
  long result = -1;
  auto last_buffer_callback = std::chrono::steady_clock::now();
  std::vector<ReceiveSlot> items;
  items.reserve(kMaxSlots);
  while (result < 0) {
    // The slots delivered last round go back to the receive thread.
    if (!items.empty()) {
      std::lock_guard lock(trace->mutex);
      for (const auto& item : items) trace->ring.spare.push_back(item.data);
      items.clear();
      trace->room.notify_one();
    }
    {
      std::unique_lock lock(trace->mutex);
      trace->cv.wait_until(lock, last_buffer_callback + kBufferCallbackPeriod,
                           [&] { return !trace->ring.filled.empty() || trace->close_requested; });
      if (trace->close_requested) {
        result = ERROR_SUCCESS;
        break;
      }
      items.swap(trace->ring.filled);
      trace->ring.bytes = 0;
    }
    for (const auto& item : items) {
      result = Deliver(*ctx, item);
      if (result >= 0) break;
      if (wire::Magic(item.bytes()) == wire::kBatchMagic) {
        last_buffer_callback = std::chrono::steady_clock::now();
      }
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
  {
    std::lock_guard lock(trace->mutex);
    trace->receiver_stop = true;
    trace->room.notify_all();
  }
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(stop_fd, &one, sizeof(one));
  receiver.join();
  ::close(stop_fd);
  ::close(fd);
  store->DeleteConsumer(socket);
  std::error_code ec;
  std::filesystem::remove(EtwRunDir() / socket, ec);
  {
    std::lock_guard lock(g_marks_mutex);
    g_local_sockets.erase(socket);
    g_marks.erase(socket);
    g_ready.erase(socket);
    g_marks_cv.notify_all();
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
    return it != g_marks.end() && it->second.count({pid, token}) > 0;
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
  const ULONG result = trace->real_time ? RunRealTime(trace) : RunFile(trace);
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
    trace->cv.notify_all();
    return ERROR_CTX_CLOSE_PENDING;
  }
  Traces().erase(it);
  return ERROR_SUCCESS;
}
