#include "platform/etw/writer.h"

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/base/host_root.h"
#include "platform/base/process_info.h"
#include "platform/base/time.h"
#include "platform/etw/access.h"
#include "platform/etw/channel.h"
#include "platform/etw/session_store.h"
#include "platform/etw/test_hooks.h"

namespace platform::etw {

namespace {

constexpr auto kFlushDelay = std::chrono::milliseconds(10);
// How often the ETW thread looks at the consumers' backlogs while writing
// threads are moving them on themselves.
constexpr auto kBacklogLookPeriod = std::chrono::milliseconds(1);
constexpr std::size_t kDefaultBufferKb = 64;
constexpr std::uint32_t kDefaultMaxBuffers = 32;
// Control messages the ETW thread takes between two looks at its buffers.
constexpr int kControlPerRound = 64;
// Channel events waiting for the ETW thread, by count and by their bytes (an
// event carries up to 64 KiB); beyond either the writer drops, never waits.
constexpr std::size_t kMaxPendingChannelEvents = 65536;
constexpr std::size_t kMaxPendingChannelBytes = 16 * 1024 * 1024;

std::mutex g_sink_mutex;
ChannelSink* g_sink = nullptr;
// Batches in flight to consumers: a datagram counts against its sender's
// buffer until it is read.
constexpr int kSendBuffer = 4 * 1024 * 1024;
// Sent buffers kept for reuse, so a busy writer does not allocate and clear
// fresh memory for every buffer.
constexpr std::size_t kSpareBuffers = 16;
// Consumers a writer keeps a connected socket for; others get a sendto by name.
constexpr std::size_t kMaxConnected = 64;

std::mutex g_instance_mutex;
std::unique_ptr<Writer>& InstanceSlot() {
  static std::unique_ptr<Writer> writer;
  return writer;
}

}  // namespace

std::size_t ChannelEventBytes(const ChannelEvent& event) {
  return sizeof(ChannelEvent) + event.user_data.size();
}

void SetChannelSink(ChannelSink* sink) {
  std::lock_guard lock(g_sink_mutex);
  g_sink = sink;
}

namespace {
ChannelSink* CurrentSink() {
  std::lock_guard lock(g_sink_mutex);
  return g_sink;
}
// What a writer that stops has handed to the sink is kept before it goes.
constexpr auto kStopStoreWait = std::chrono::seconds(10);
// How long a writer that stops gives full consumers to take what waits for them.
constexpr auto kStopDeliveryWait = std::chrono::seconds(2);
}  // namespace

std::atomic<Writer*> Writer::current_{nullptr};

Writer& Writer::InstanceOfRoot() {
  std::lock_guard lock(g_instance_mutex);
  auto& slot = InstanceSlot();
  const auto root = HostRoot();
  if (slot && slot->root_ != root) {
    bool idle = false;
    {
      std::lock_guard writer_lock(slot->mutex_);
      idle = slot->registrations_.empty();
    }
    if (idle) {
      current_.store(nullptr, std::memory_order_release);
      slot.reset();
    }
  }
  if (!slot) {
    current_.store(nullptr, std::memory_order_release);
    slot.reset(new Writer(root));
    current_.store(slot.get(), std::memory_order_release);
  }
  return *slot;
}

Writer::Writer(std::filesystem::path root) : root_(std::move(root)) {
  event_header_.flags = EVENT_HEADER_FLAG_64_BIT_HEADER;
}

Writer::~Writer() {
  Stop(true);
}

void Writer::Stop(bool always) {
  std::lock_guard life(lifecycle_mutex_);
  {
    std::lock_guard lock(mutex_);
    if (!always && !registrations_.empty()) return;
    // A callback unregistering on the ETW thread cannot wait for that thread.
    if (std::this_thread::get_id() == thread_id_) {
      if (always) thread_.detach();
      return;
    }
  }
  if (thread_.joinable()) {
    if (!always) {
      // What waits for a consumer's room goes before the thread does, within
      // a bound (a process may end right after its last unregistration).
      std::unique_lock lock(send_mutex_);
      backlog_done_.wait_for(lock, kStopDeliveryWait, [&] { return backlogs_.empty(); });
    }
    stop_ = true;
    Wake();
    thread_.join();
    stop_ = false;
    // The process may end right after its last unregistration. (Not at
    // exit: the store behind the sink may already be gone.)
    if (ChannelSink* sink = CurrentSink(); sink && !always) sink->WaitStored(kStopStoreWait);
  }
  for (int* fd : {&control_fd_, &wake_fd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  {
    std::lock_guard lock(send_mutex_);
    for (auto& [name, backlog] : backlogs_) {
      for (const auto& item : backlog.items) {
        if (item.counters) item.counters->events_lost.fetch_add(item.count);
      }
      if (backlog.fd >= 0) ::close(backlog.fd);
    }
    backlogs_.clear();
    ForgetConnected(nullptr);
  }
  if (!socket_name_.empty()) {
    std::error_code ec;
    std::filesystem::remove(root_ / "run" / "etw" / socket_name_, ec);
    socket_name_.clear();
  }
}

namespace {

// The provider sockets ("p" and a pid, with a copy's tag after a '.' when
// another copy of the library in that process held the plain name) that
// processes of this account left when they ended without stopping (a crash):
// nobody reads them any more.
void RemoveStaleProviderSockets(const std::filesystem::path& folder) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() < 2 || name[0] != 'p') continue;
    const std::size_t digits_end = std::min(name.find_first_not_of("0123456789", 1), name.size());
    if (digits_end == 1) continue;
    if (digits_end < name.size() &&
        (name[digits_end] != '.' || digits_end + 1 == name.size() ||
         name.find_first_not_of("0123456789abcdef", digits_end + 1) != std::string::npos))
      continue;
    const long pid = std::strtol(name.c_str() + 1, nullptr, 10);
    struct stat st {};
    if (pid <= 0 || pid == ::getpid() || ::lstat(it->path().c_str(), &st) != 0 ||
        !S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid())
      continue;
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    std::error_code ignored;
    std::filesystem::remove(it->path(), ignored);
  }
}

}  // namespace

bool Writer::Start() {
  if (thread_.joinable()) return true;
  RemoveStaleProviderSockets(root_ / "run" / "etw");
  pid_ = static_cast<std::uint32_t>(::getpid());
  start_time_ = ProcessStartTime(pid_);
  socket_name_ = "p" + std::to_string(::getpid());
  // Controllers of every account reach the provider; what it does on a
  // message is only to re-read the shared state.
  control_fd_ = BindDatagramIfFree(socket_name_, 0666, 0, kSendBuffer);
  if (control_fd_ < 0 && errno == EADDRINUSE) {
    // Another copy of this library in the process (a plug-in and the program
    // that loaded it) is the provider of the plain name: this copy's
    // registrations name a socket of their own, or their controls would
    // reach the other copy.
    socket_name_ += "." + LibraryCopyTag();
    control_fd_ = BindDatagram(socket_name_, 0666, 0, kSendBuffer);
  }
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (control_fd_ < 0 || wake_fd_ < 0) return false;
  thread_ = std::thread([this] { Run(); });
  thread_id_ = thread_.get_id();
  return true;
}

void Writer::Wake() {
  if (wake_fd_ < 0) return;
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof(one));
}

ULONG Writer::Register(const GUID& guid, PENABLECALLBACK callback, void* context, bool classic,
                       REGHANDLE* handle, WMIDPREQUEST classic_callback) {
  if (!CurrentProcessAllowed(guid, TRACELOG_REGISTER_GUIDS)) return ERROR_ACCESS_DENIED;
  auto reg = std::make_shared<Registration>();
  reg->guid = guid;
  reg->callback = callback;
  reg->classic_callback = classic_callback;
  reg->context = context;
  reg->classic = classic;
  ChannelSink* sink = CurrentSink();
  if (sink && !classic) {
    reg->kept_channels = sink->KeptChannels(guid);
    reg->has_channels = !reg->kept_channels.empty();
  }
  Registration* raw = reg.get();
  {
    std::lock_guard life(lifecycle_mutex_);
    std::lock_guard lock(mutex_);
    if (!Start()) return ERROR_NOT_ENOUGH_MEMORY;
    reg->handle = (static_cast<REGHANDLE>(::getpid()) << 32) | ++generation_;
    registrations_[reg->handle] = std::move(reg);
    ++registered_;
  }
  RegistrationRow row;
  row.provider = guid;
  row.pid = static_cast<std::uint32_t>(::getpid());
  row.start_time = start_time_;
  row.socket = socket_name_;
  row.classic = classic;
  auto id = SessionStore::Current()->InsertRegistration(row);
  if (!id) {
    std::lock_guard lock(mutex_);
    if (last_handle_ == raw->handle) last_registration_ = nullptr;
    registrations_.erase(raw->handle);
    --registered_;
    return ERROR_CANTWRITE;
  }
  {
    std::lock_guard lock(mutex_);
    raw->row_id = *id;
  }
  *handle = raw->handle;
  // The sessions already enabling the GUID call back before the caller goes on.
  Refresh(&guid);
  return ERROR_SUCCESS;
}

ULONG Writer::Unregister(REGHANDLE handle) {
  std::int64_t row = 0;
  {
    std::lock_guard lock(mutex_);
    auto it = registrations_.find(handle);
    if (it == registrations_.end()) return ERROR_INVALID_HANDLE;
    it->second->enabled = false;
    it->second->links.clear();
    row = it->second->row_id;
    if (last_handle_ == handle) last_registration_ = nullptr;
    registrations_.erase(it);
    --registered_;
  }
  SessionStore::Current()->DeleteRegistration(row);
  FlushAll();
  // The last registration gone, the ETW thread and its socket go too.
  Stop();
  return ERROR_SUCCESS;
}

std::shared_ptr<Registration> Writer::Find(REGHANDLE handle) {
  std::lock_guard lock(mutex_);
  auto it = registrations_.find(handle);
  return it == registrations_.end() ? nullptr : it->second;
}

bool Writer::Exists(REGHANDLE handle) {
  std::lock_guard lock(mutex_);
  return registrations_.count(handle) > 0;
}

bool Writer::Enabled(Registration* reg, std::uint8_t level, std::uint64_t keyword) {
  if (!reg->enabled.load(std::memory_order_acquire)) return false;
  std::lock_guard lock(mutex_);
  for (const auto& link : reg->links) {
    if (EventPasses(link, level, keyword)) return true;
  }
  return false;
}

std::shared_ptr<Registration> Writer::FindClassic(std::uint16_t logger_id, SessionLink* link,
                                                  const GUID* guid) {
  std::lock_guard lock(mutex_);
  std::shared_ptr<Registration> found;
  for (auto& [h, reg] : registrations_) {
    if (!reg->classic) continue;
    for (const auto& l : reg->links) {
      if (l.logger_id != logger_id) continue;
      if (!found || (guid && reg->guid == *guid && found->guid != *guid)) {
        *link = l;
        found = reg;
      }
    }
  }
  return found;
}

std::vector<SessionLink> Writer::Links(Registration* reg) {
  std::lock_guard lock(mutex_);
  return reg->links;
}

Writer::OutSession& Writer::SessionFor(std::uint16_t logger_id, std::uint64_t incarnation) {
  auto [it, inserted] = sessions_.try_emplace(incarnation);
  OutSession& out = it->second;
  if (inserted) {
    out.logger_id = logger_id;
    out.incarnation = incarnation;
    out.buffer_bytes = kDefaultBufferKb * 1024;
    out.max_buffers = kDefaultMaxBuffers;
  }
  return out;
}

void Writer::Seal(OutSession& out) {
  if (out.count == 0) return;
  wire::BatchHeader header;
  header.event_count = out.count;
  header.incarnation = out.incarnation;
  header.writer_pid = pid_;
  // The buffer was sized once for the whole batch; it goes out as long as what it holds.
  out.current.resize(out.used);
  wire::WriteBatchHeader(out.current.data(), header);
  out.full.emplace_back(std::move(out.current), out.count);
  out.current.clear();
  out.used = 0;
  out.count = 0;
}

// Inlined into its callers (EventWrite's path above all): each call level
// costs the event as much as a field of its record.
[[gnu::always_inline]] inline ULONG Writer::Append(
    OutSession& out, const wire::RecordHeader& header,
    std::span<const std::span<const std::uint8_t>> pieces, std::size_t user) {
  if (user > wire::kMaxUserData) return ERROR_ARITHMETIC_OVERFLOW;
  const std::size_t size = wire::kRecordHeaderSize + user;
  if (out.count > 0 && (out.used + size > out.buffer_bytes || out.count == 0xFFFF)) {
    Seal(out);
    sealed_ = true;
  }
  if (out.count == 0) {
    if (out.full.size() >= out.max_buffers) {
      // Every buffer is waiting to be sent: the event is lost, the writer goes on.
      if (!out.counters) out.counters = Counters(out.incarnation);
      if (out.counters) out.counters->events_lost.fetch_add(1, std::memory_order_relaxed);
      return ERROR_NOT_ENOUGH_MEMORY;
    }
    if (out.current.capacity() == 0) {
      std::lock_guard spare(spare_mutex_);
      if (!spare_buffers_.empty()) {
        out.current = std::move(spare_buffers_.back());
        spare_buffers_.pop_back();
      }
    }
    // Sized for a whole batch when it starts, so that a record is written
    // straight into place: no growth and no clearing per event (a reused
    // buffer is cleared only beyond what it held last time).
    out.current.resize(std::max(out.buffer_bytes, wire::kBatchHeaderSize + size));
    out.used = wire::kBatchHeaderSize;
    out.first_event = std::chrono::steady_clock::now();
    if (!timer_armed_.exchange(true)) Wake();
  }
  wire::WriteRecord(out.current.data() + out.used, header, pieces, user);
  out.used += size;
  ++out.count;
  return ERROR_SUCCESS;
}

ULONG Writer::Write(Registration* reg, const wire::RecordHeader& in,
                    std::span<const std::span<const std::uint8_t>> pieces,
                    std::uint16_t only_logger_id) {
  wire::RecordHeader header = in;
  // Classic events name their own trace GUID; the others are the provider's.
  if (header.provider == GUID_NULL) header.provider = reg->guid;
  std::size_t user = 0;
  for (const auto& p : pieces) user += p.size();
  std::lock_guard lock(mutex_);
  const ULONG rc = AppendToSessions(reg, header, pieces, user, only_logger_id);
  if (std::exchange(sealed_, false)) Wake();
  return rc;
}

ULONG Writer::WriteByHandle(REGHANDLE handle, const EVENT_DESCRIPTOR& descriptor,
                            const GUID& activity, const GUID* related_activity,
                            std::span<const std::span<const std::uint8_t>> pieces,
                            std::size_t user) {
  ULONG rc = ERROR_SUCCESS;
  {
    EventLockHold lock(mutex_);
    // A process writes mostly through one handle at a time: the last one
    // found is asked first.
    Registration* reg = handle == last_handle_ ? last_registration_ : nullptr;
    if (!reg) {
      auto it = registrations_.find(handle);
      if (it == registrations_.end()) return ERROR_INVALID_HANDLE;
      reg = it->second.get();
      last_handle_ = handle;
      last_registration_ = reg;
    }
    // Events of a kept channel go to the event log even when no session listens.
    if (!reg->enabled.load(std::memory_order_acquire) &&
        !reg->has_channels.load(std::memory_order_acquire)) {
      return ERROR_SUCCESS;
    }
    // The state lock's own header: only what differs between events is set
    // (clearing a fresh one cost as much as writing the record).
    wire::RecordHeader& header = event_header_;
    header.provider = reg->guid;
    header.descriptor = descriptor;
    header.activity = activity;
    header.related_activity = related_activity ? *related_activity : GUID{};
    rc = AppendToSessions(reg, header, pieces, user, 0);
    if (!std::exchange(sealed_, false)) return rc;
  }
  SendSealed();
  return rc;
}

[[gnu::always_inline]] inline ULONG Writer::AppendToSessions(
    Registration* reg, wire::RecordHeader& header,
    std::span<const std::span<const std::uint8_t>> pieces, std::size_t user,
    std::uint16_t only_logger_id) {
  header.pid = pid_;
  header.tid = GetCurrentThreadId();
  header.timestamp = clock_.Now();
  if (reg->has_channels.load(std::memory_order_acquire) && only_logger_id == 0) {
    QueueChannelEvent(reg, header, pieces);
  }
  ULONG result = ERROR_SUCCESS;
  for (const auto& link : reg->links) {
    if (only_logger_id != 0 && link.logger_id != only_logger_id) continue;
    if (only_logger_id == 0 &&
        !EventPasses(link, header.descriptor.Level, header.descriptor.Keyword)) {
      continue;
    }
    // Most writers feed one session: the last one found is asked first.
    if (link.incarnation != last_incarnation_ || !last_session_) {
      last_session_ = &SessionFor(link.logger_id, link.incarnation);
      last_incarnation_ = link.incarnation;
    }
    ULONG rc = Append(*last_session_, header, pieces, user);
    if (rc != ERROR_SUCCESS) result = rc;
  }
  return result;
}

ULONG Writer::WriteForeign(const wire::RecordHeader& header, std::span<const std::uint8_t> data) {
  auto store = SessionStore::Current();
  std::vector<std::pair<SessionLink, SessionRow>> targets;
  for (const auto& enable : store->EnablesOfProvider(header.provider)) {
    auto session = store->FindSession(enable.logger_id);
    if (!session) continue;
    SessionLink link{enable.logger_id, session->incarnation, enable.level, enable.any, enable.all};
    if (EventPasses(link, header.descriptor.Level, header.descriptor.Keyword)) {
      targets.emplace_back(link, *session);
    }
  }
  if (targets.empty()) return ERROR_SUCCESS;
  {
    std::lock_guard life(lifecycle_mutex_);
    std::lock_guard lock(mutex_);
    if (!Start()) return ERROR_NOT_ENOUGH_MEMORY;
  }
  std::vector<std::pair<std::uint64_t, std::vector<std::string>>> consumers;
  for (const auto& [link, session] : targets) {
    std::vector<std::string> names;
    for (const auto& c : store->Consumers(session.incarnation)) names.push_back(c.socket);
    consumers.emplace_back(session.incarnation, std::move(names));
  }
  std::span<const std::uint8_t> piece[] = {data};
  ULONG result = ERROR_SUCCESS;
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const auto& [link, session] = targets[i];
    OutSession& out = SessionFor(link.logger_id, link.incarnation);
    out.consumers = consumers[i].second;
    if (session.buffer_kb) out.buffer_bytes = std::size_t{session.buffer_kb} * 1024;
    if (session.max_buffers) out.max_buffers = session.max_buffers;
    ULONG rc = Append(out, header, piece, data.size());
    if (rc != ERROR_SUCCESS) result = rc;
  }
  if (std::exchange(sealed_, false)) Wake();
  return result;
}

void Writer::Refresh(const GUID* guid) {
  auto store = SessionStore::Current();
  struct Call {
    PENABLECALLBACK callback;
    GUID guid;
    ULONG is_enabled;
    SessionLink link;
    void* context;
    WMIDPREQUEST classic = nullptr;
  };
  std::vector<Call> calls;
  // Read the shared state outside the lock, then apply it under the lock.
  std::map<GUID, std::vector<SessionLink>> wanted;
  std::map<std::uint64_t, SessionRow> sessions;
  for (const auto& session : store->Sessions()) sessions[session.incarnation] = session;
  std::map<std::uint16_t, std::uint64_t> incarnation_of;
  for (const auto& [inc, session] : sessions) incarnation_of[session.logger_id] = inc;
  std::vector<GUID> guids;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [h, reg] : registrations_) {
      if (!guid || reg->guid == *guid) guids.push_back(reg->guid);
    }
  }
  for (const GUID& g : guids) {
    if (wanted.count(g)) continue;
    auto& links = wanted[g];
    for (const auto& enable : store->EnablesOfProvider(g)) {
      auto it = incarnation_of.find(enable.logger_id);
      if (it == incarnation_of.end()) continue;
      links.push_back({enable.logger_id, it->second, enable.level, enable.any, enable.all});
    }
  }
  std::map<std::uint64_t, std::vector<std::string>> consumers;
  for (const auto& c : store->AllConsumers()) consumers[c.incarnation].push_back(c.socket);

  std::vector<Outgoing> leftovers;
  {
    std::lock_guard lock(mutex_);
    for (auto& [h, reg] : registrations_) {
      auto it = wanted.find(reg->guid);
      if (it == wanted.end()) continue;
      const auto& now = it->second;
      for (const auto& old : reg->links) {
        bool kept = std::any_of(now.begin(), now.end(), [&](const SessionLink& l) {
          return l.logger_id == old.logger_id && l.incarnation == old.incarnation;
        });
        if (!kept) {
          calls.push_back({reg->callback, reg->guid, 0,
                           SessionLink{old.logger_id, old.incarnation, 0, 0, 0}, reg->context,
                           reg->classic_callback});
        }
      }
      for (const auto& link : now) {
        if (std::find(reg->links.begin(), reg->links.end(), link) == reg->links.end()) {
          calls.push_back({reg->callback, reg->guid, 1, link, reg->context, reg->classic_callback});
        }
      }
      reg->links = now;
      reg->enabled.store(!now.empty(), std::memory_order_release);
    }
    // Sessions: sizes and consumer lists; sessions nobody enables any more are flushed and dropped.
    for (auto& [h, reg] : registrations_) {
      for (const auto& link : reg->links) SessionFor(link.logger_id, link.incarnation);
    }
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      OutSession& out = it->second;
      auto session = sessions.find(out.incarnation);
      if (session != sessions.end()) {
        if (session->second.buffer_kb) {
          out.buffer_bytes = std::size_t{session->second.buffer_kb} * 1024;
        }
        if (session->second.max_buffers) out.max_buffers = session->second.max_buffers;
      }
      out.consumers = consumers[out.incarnation];
      bool used = false;
      for (auto& [h, reg] : registrations_) {
        for (const auto& link : reg->links) used |= link.incarnation == out.incarnation;
      }
      if (!used && session == sessions.end()) {
        // The session is gone: what is left has no consumer to go to.
        Seal(out);
        for (auto& [bytes, count] : out.full) {
          leftovers.push_back({std::move(bytes), count, out.incarnation, out.consumers,
                               Counters(out.incarnation), out.max_buffers});
        }
        if (last_session_ == &out) last_session_ = nullptr;
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (!leftovers.empty()) Send(leftovers);
  {
    // Sockets connected to consumers that left go with them.
    std::vector<std::string> left;
    std::lock_guard send(send_mutex_);
    for (const auto& [name, fd] : connected_) {
      bool live = false;
      for (const auto& [inc, names] : consumers) {
        live = live || std::find(names.begin(), names.end(), name) != names.end();
      }
      if (!live) left.push_back(name);
    }
    ForgetConnected(&left);
  }
  for (const auto& call : calls) {
    if (call.classic) {
      // The WMI bridge's request: the buffer is a WNODE_HEADER naming the session.
      WNODE_HEADER wnode;
      wnode.BufferSize = sizeof(wnode);
      // The handle carries the enable context as on Windows: logger id in
      // bits 0-15, level in 16-23, the 32-bit enable flags in 32-63; so each
      // provider of a process learns its own level and flags from it.
      wnode.HistoricalContext =
          call.link.logger_id | (call.is_enabled ? (ULONG64{call.link.level} << 16) |
                                                       ((call.link.any & 0xFFFFFFFFull) << 32)
                                                 : 0);
      wnode.Guid = call.guid;
      ULONG size = sizeof(wnode);
      call.classic(call.is_enabled ? WMI_ENABLE_EVENTS : WMI_DISABLE_EVENTS, call.context, &size,
                   &wnode);
      continue;
    }
    if (!call.callback) continue;
    call.callback(&call.guid, call.is_enabled, call.link.level, call.link.any, call.link.all,
                  nullptr, call.context);
  }
}

std::vector<Writer::Outgoing> Writer::TakeDue(bool all, int* next_timeout_ms) {
  std::vector<Outgoing> due;
  *next_timeout_ms = -1;
  const auto now = std::chrono::steady_clock::now();
  bool pending = false;
  for (auto& [inc, out] : sessions_) {
    if (out.count > 0) {
      if (all || now - out.first_event >= kFlushDelay) {
        Seal(out);
      } else {
        pending = true;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(kFlushDelay -
                                                                          (now - out.first_event))
                        .count() +
                    1;
        if (*next_timeout_ms < 0 || left < *next_timeout_ms) {
          *next_timeout_ms = static_cast<int>(left);
        }
      }
    }
    if (!out.counters) out.counters = Counters(out.incarnation);
    while (!out.full.empty()) {
      due.push_back({std::move(out.full.front().first), out.full.front().second, inc, out.consumers,
                     out.counters, out.max_buffers});
      out.full.pop_front();
    }
  }
  timer_armed_ = pending;
  return due;
}

void Writer::Send(std::vector<Outgoing>& batches) {
  std::vector<std::string> gone;
  {
    std::lock_guard lock(send_mutex_);
    SendLocked(batches, &gone);
  }
  ForgetConsumers(gone);
}

void Writer::SendDue(bool all, int* next_timeout_ms) {
  // Batches are taken and sent under one hold of send_mutex_, so that they
  // leave in the order they were sealed, whichever thread sends them. The
  // state lock comes first and send_mutex_ is only tried under it: a thread
  // that sends never waits for the state lock while writing threads hold
  // it for every event (they would find send_mutex_ taken and leave their
  // full buffers waiting).
  std::vector<Outgoing> due;
  std::vector<std::string> gone;
  std::unique_lock<std::mutex> send;
  for (;;) {
    std::unique_lock state(mutex_);
    send = std::unique_lock(send_mutex_, std::try_to_lock);
    if (send.owns_lock()) {
      due = TakeDue(all, next_timeout_ms);
      break;
    }
    // A writing thread is sending: wait for it without the state lock.
    state.unlock();
    std::lock_guard wait(send_mutex_);
  }
  gone.swap(gone_);
  SendLocked(due, &gone);
  send.unlock();
  ForgetConsumers(gone);
}

void Writer::SendSealed() {
  // The thread that filled a buffer sends it at once: no hand-over to the
  // ETW thread, whose turn may come late on a busy machine while the
  // buffers run out. When another thread is sending, that one is left to it.
  std::unique_lock lock(send_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) {
    Wake();
    return;
  }
  std::vector<Outgoing> due;
  bool left = false;
  {
    std::lock_guard state(mutex_);
    for (auto& [inc, out] : sessions_) {
      if (out.full.empty()) continue;
      // Without a known consumer the session store must be asked: never on
      // the thread that writes events.
      if (out.consumers.empty()) {
        left = true;
        continue;
      }
      if (!out.counters) out.counters = Counters(out.incarnation);
      while (!out.full.empty()) {
        due.push_back({std::move(out.full.front().first), out.full.front().second, inc,
                       out.consumers, out.counters, out.max_buffers});
        out.full.pop_front();
      }
    }
  }
  std::vector<std::string> gone;
  SendLocked(due, &gone);
  // Consumers found gone are forgotten by the ETW thread (that writes the
  // session store).
  if (!gone.empty()) gone_.insert(gone_.end(), gone.begin(), gone.end());
  if (left || !gone_.empty()) Wake();
  // A backlog emptied by the sends above stays listed until the ETW thread
  // drops it: only one that still holds batches means a consumer is behind.
  const bool behind = std::any_of(backlogs_.begin(), backlogs_.end(),
                                  [](const auto& entry) { return !entry.second.items.empty(); });
  if (!backlogs_.empty()) backlog_moved_ = std::chrono::steady_clock::now();
  lock.unlock();
  // A consumer that is behind may be waiting for this very processor: the
  // writing thread gives up the rest of its turn (it does not wait; with
  // nothing else to run, it goes on at once).
  if (behind) ::sched_yield();
}

void Writer::SendLocked(std::vector<Outgoing>& batches, std::vector<std::string>* gone) {
  for (auto& batch : batches) {
    if (batch.consumers.empty()) {
      // A consumer may have come since the last reload: look once more before
      // the buffer counts as lost.
      for (const auto& c : SessionStore::Current()->Consumers(batch.incarnation)) {
        batch.consumers.push_back(c.socket);
      }
    }
    if (batch.consumers.empty()) {
      if (batch.counters) {
        batch.counters->realtime_buffers_lost.fetch_add(1, std::memory_order_relaxed);
      }
      continue;
    }
    for (std::size_t i = 0; i < batch.consumers.size(); ++i) {
      const std::string& consumer = batch.consumers[i];
      int forced = g_forced_drops.load();
      while (forced > 0 && !g_forced_drops.compare_exchange_weak(forced, forced - 1)) {
      }
      if (forced > 0) {
        if (batch.counters) batch.counters->events_lost.fetch_add(batch.count);
        continue;
      }
      // The last consumer may take the buffer itself; the others get a copy
      // only if they have to keep it.
      const bool last = i + 1 == batch.consumers.size();
      if (!SendOrKeep(consumer, std::move(batch.bytes), !last, batch.count, batch.counters,
                      batch.max_buffers)) {
        gone->push_back(consumer);
      }
    }
  }
  for (auto& batch : batches) Recycle(std::move(batch.bytes));
}

bool Writer::SendOrKeep(const std::string& consumer, std::vector<std::uint8_t>&& bytes, bool copy,
                        std::uint16_t count, SessionCounters* counters, std::uint32_t limit) {
  auto it = backlogs_.find(consumer);
  if (it != backlogs_.end() && !it->second.items.empty()) {
    // What waits goes first, as far as the consumer's queue takes it now:
    // a writing thread moves its consumers' backlogs on as the ETW thread does.
    if (!DrainBacklog(it->second)) {
      if (counters) counters->events_lost.fetch_add(count, std::memory_order_relaxed);
      return false;
    }
  }
  const bool behind = it != backlogs_.end() && !it->second.items.empty();
  SendResult result = SendResult::kQueueFull;
  if (!behind) result = SendToConsumer(consumer, bytes);
  switch (result) {
    case SendResult::kSent:
      if (counters && count) counters->buffers_written.fetch_add(1, std::memory_order_relaxed);
      return true;
    case SendResult::kFailed:
      if (counters) counters->events_lost.fetch_add(count, std::memory_order_relaxed);
      return true;
    case SendResult::kGone:
      if (counters) counters->events_lost.fetch_add(count, std::memory_order_relaxed);
      return false;
    case SendResult::kQueueFull:
      break;
  }
  // The consumer's queue is full: the datagram waits its turn instead of
  // being lost, as a Windows session keeps its buffers until they are
  // delivered; the writer itself never waits.
  if (it == backlogs_.end()) it = backlogs_.try_emplace(consumer).first;
  Backlog& backlog = it->second;
  if (backlog.fd < 0) backlog.fd = ConnectDatagram(consumer, kSendBuffer);
  if (backlog.fd < 0) {
    if (counters) counters->events_lost.fetch_add(count, std::memory_order_relaxed);
    backlogs_.erase(it);
    return false;
  }
  if (limit) backlog.limit = limit;
  Waiting waiting;
  if (copy) {
    waiting.bytes = bytes;
  } else {
    waiting.bytes = std::move(bytes);
  }
  waiting.count = count;
  waiting.counters = counters;
  backlog.items.push_back(std::move(waiting));
  std::size_t batches = 0;
  for (const auto& item : backlog.items) batches += item.count > 0;
  const std::size_t most = backlog.limit ? backlog.limit : kDefaultMaxBuffers;
  for (auto item = backlog.items.begin(); batches > most && item != backlog.items.end();) {
    if (item->count == 0) {
      ++item;
      continue;
    }
    if (item->counters) item->counters->events_lost.fetch_add(item->count);
    Recycle(std::move(item->bytes));
    item = backlog.items.erase(item);
    --batches;
  }
  // The ETW thread looks after a consumer's backlog from its first batch on.
  if (backlog.items.size() == 1) Wake();
  return true;
}

SendResult Writer::SendToConsumer(const std::string& consumer,
                                  std::span<const std::uint8_t> bytes) {
  auto it = connected_.find(consumer);
  if (it != connected_.end()) {
    const SendResult result = SendConnected(it->second, bytes);
    if (result != SendResult::kGone) return result;
    // The consumer went, or its name now belongs to a new socket: connect anew.
    ::close(it->second);
    connected_.erase(it);
  }
  if (connected_.size() < kMaxConnected) {
    const int fd = ConnectDatagram(consumer, kSendBuffer);
    if (fd >= 0) {
      connected_.emplace(consumer, fd);
      return SendConnected(fd, bytes);
    }
  }
  return SendTo(control_fd_, consumer, bytes);
}

void Writer::ForgetConnected(const std::vector<std::string>* names) {
  for (auto it = connected_.begin(); it != connected_.end();) {
    if (names && std::find(names->begin(), names->end(), it->first) == names->end()) {
      ++it;
      continue;
    }
    ::close(it->second);
    it = connected_.erase(it);
  }
}

void Writer::Recycle(std::vector<std::uint8_t>&& bytes) {
  if (bytes.capacity() == 0) return;
  std::lock_guard spare(spare_mutex_);
  if (spare_buffers_.size() < kSpareBuffers) spare_buffers_.push_back(std::move(bytes));
}

bool Writer::DrainBacklog(Backlog& backlog) {
  while (!backlog.items.empty()) {
    Waiting& item = backlog.items.front();
    const SendResult result = SendConnected(backlog.fd, item.bytes);
    if (result == SendResult::kQueueFull) return true;
    if (result == SendResult::kSent) {
      if (item.counters && item.count) item.counters->buffers_written.fetch_add(1);
    } else {
      if (item.counters) item.counters->events_lost.fetch_add(item.count);
    }
    Recycle(std::move(item.bytes));
    backlog.items.pop_front();
    if (result == SendResult::kGone) {
      for (const auto& rest : backlog.items) {
        if (rest.counters) rest.counters->events_lost.fetch_add(rest.count);
      }
      backlog.items.clear();
      return false;
    }
  }
  return true;
}

void Writer::SendWaitingBatches(std::vector<std::string>* gone) {
  for (auto it = backlogs_.begin(); it != backlogs_.end();) {
    Backlog& backlog = it->second;
    if (!DrainBacklog(backlog)) gone->push_back(it->first);
    if (backlog.items.empty()) {
      ::close(backlog.fd);
      it = backlogs_.erase(it);
    } else {
      ++it;
    }
  }
}

void Writer::ForgetConsumers(const std::vector<std::string>& gone) {
  if (gone.empty()) return;
  {
    std::lock_guard send(send_mutex_);
    ForgetConnected(&gone);
  }
  auto store = SessionStore::Current();
  for (const auto& name : gone) store->DeleteConsumer(name);
  std::lock_guard state(mutex_);
  for (auto& [inc, out] : sessions_) {
    std::erase_if(out.consumers, [&](const std::string& c) {
      return std::find(gone.begin(), gone.end(), c) != gone.end();
    });
  }
}

void Writer::QueueChannelEvent(Registration* reg, const wire::RecordHeader& header,
                               std::span<const std::span<const std::uint8_t>> pieces) {
  const auto& kept = reg->kept_channels;
  if (std::find(kept.begin(), kept.end(), header.descriptor.Channel) == kept.end()) return;
  ChannelEvent event;
  event.header = header;
  for (const auto& p : pieces) event.user_data.insert(event.user_data.end(), p.begin(), p.end());
  bool first = false;
  {
    std::lock_guard lock(channel_mutex_);
    const std::size_t bytes = ChannelEventBytes(event);
    if (channel_pending_.size() >= kMaxPendingChannelEvents ||
        channel_pending_bytes_ + bytes > kMaxPendingChannelBytes) {
      channel_dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    first = channel_pending_.empty();
    channel_pending_bytes_ += bytes;
    channel_pending_.push_back(std::move(event));
    ++channel_queued_;
  }
  if (first) Wake();
}

void Writer::StoreChannelEvents() {
  std::vector<ChannelEvent> batch;
  std::uint64_t upto = 0;
  {
    std::lock_guard lock(channel_mutex_);
    if (channel_pending_.empty()) return;
    batch.swap(channel_pending_);
    channel_pending_bytes_ = 0;
    upto = channel_queued_;
  }
  // The sink is never destroyed; it takes the batch without waiting.
  if (ChannelSink* sink = CurrentSink()) sink->Store(std::move(batch));
  {
    std::lock_guard lock(channel_mutex_);
    channel_stored_ = upto;
  }
  channel_done_.notify_all();
}

bool Writer::DrainChannels(std::chrono::milliseconds timeout) {
  std::unique_lock lock(channel_mutex_);
  const std::uint64_t target = channel_queued_;
  if (channel_stored_ >= target) return true;
  lock.unlock();
  Wake();
  lock.lock();
  return channel_done_.wait_for(lock, timeout, [&] { return channel_stored_ >= target; });
}

void Writer::FlushAll() {
  int ignored = 0;
  SendDue(true, &ignored);
}

bool Writer::SendMark(const std::string& name, std::span<const std::uint8_t> bytes) {
  // A mark follows the batches into the consumer's queue: behind what waits
  // for room, never blocking the ETW thread on a consumer that stopped reading.
  std::lock_guard lock(send_mutex_);
  std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
  return SendOrKeep(name, std::move(copy), false, 0, nullptr, 0);
}

void Writer::HandleControl(const wire::ControlMessage& m) {
  using wire::ControlType;
  switch (m.type) {
    case ControlType::kReload:
      Refresh(&m.guid);
      break;
    case ControlType::kCapture: {
      std::vector<std::pair<PENABLECALLBACK, void*>> calls;
      {
        std::lock_guard lock(mutex_);
        for (auto& [h, reg] : registrations_) {
          if (reg->guid == m.guid) calls.emplace_back(reg->callback, reg->context);
        }
      }
      for (auto& [cb, ctx] : calls) {
        if (cb) cb(&m.guid, EVENT_CONTROL_CODE_CAPTURE_STATE, m.level, m.any, m.all, nullptr, ctx);
      }
      break;
    }
    case ControlType::kFlush: {
      Refresh(nullptr);
      FlushAll();
      std::string marked;
      std::vector<std::pair<std::uint64_t, std::vector<std::string>>> targets;
      {
        std::lock_guard lock(mutex_);
        for (auto& [inc, out] : sessions_) targets.emplace_back(inc, out.consumers);
      }
      // Marks only go out for a drain that waits for them.
      if (m.body.empty()) targets.clear();
      for (const auto& [inc, names] : targets) {
        for (const auto& name : names) {
          wire::ControlMessage mark;
          mark.type = ControlType::kMark;
          mark.token = m.token;
          mark.incarnation = inc;
          mark.sender_pid = static_cast<std::uint32_t>(::getpid());
          auto bytes = wire::EncodeControl(mark);
          if (SendMark(name, bytes)) {
            marked += name;
            marked += '\n';
          }
        }
      }
      if (!m.body.empty()) {
        wire::ControlMessage ack;
        ack.type = ControlType::kAck;
        ack.token = m.token;
        ack.body = marked;
        SendControl(m.body, ack);
      }
      return;
    }
    default:
      return;
  }
  if (!m.body.empty()) {
    wire::ControlMessage ack;
    ack.type = wire::ControlType::kAck;
    ack.token = m.token;
    SendControl(m.body, ack);
  }
}

bool Writer::SenderMayAsk(const wire::ControlMessage& message, const Received& sender) {
  switch (message.type) {
    case wire::ControlType::kReload:
    case wire::ControlType::kFlush:
      // A reload re-reads the shared state and a flush sends marks and an
      // acknowledgement on the sender's word: both only for SYSTEM and this
      // process's own account, whose controllers and drains they serve.
      return TrustedSender(sender.uid);
    case wire::ControlType::kCapture: {
      // Capture state runs the provider's callback with the sender's values:
      // only a sender the GUID's list lets enable it may ask. The answer is
      // kept, so a flood of requests costs no access check each.
      return access_.Allowed(message.guid, sender.uid, sender.gid, TRACELOG_GUID_ENABLE);
    }
    default:
      return false;
  }
}

void Writer::Run() {
  int timeout = -1;
  Received received;
  std::vector<pollfd> fds;
  while (!stop_) {
    fds.assign({{control_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}});
    int wait = timeout;
    bool backlogged = false;
    {
      std::lock_guard lock(send_mutex_);
      backlogged = !backlogs_.empty();
      if (backlogged && std::chrono::steady_clock::now() - backlog_moved_ < kBacklogLookPeriod) {
        // A writing thread moves the backlogs on with every batch it sends:
        // waking for each datagram a consumer takes would only compete with
        // that consumer for its processor.
        if (wait < 0 || wait > kBacklogLookPeriod.count()) {
          wait = static_cast<int>(kBacklogLookPeriod.count());
        }
      } else {
        // Consumers with datagrams waiting for room: poll says when they have it.
        for (const auto& [name, backlog] : backlogs_) fds.push_back({backlog.fd, POLLOUT, 0});
      }
    }
    ::poll(fds.data(), fds.size(), wait);
    if (stop_) break;
    if (backlogged) {
      std::vector<std::string> gone;
      {
        std::lock_guard lock(send_mutex_);
        SendWaitingBatches(&gone);
        if (backlogs_.empty()) backlog_done_.notify_all();
      }
      ForgetConsumers(gone);
    }
    if (fds[1].revents & POLLIN) {
      std::uint64_t value;
      [[maybe_unused]] auto n = ::read(wake_fd_, &value, sizeof(value));
    }
    if (fds[0].revents & POLLIN) {
      access_.Refresh();
      // A bounded number per round: a sender that floods the socket never
      // holds back the buffers due to the consumers.
      for (int handled = 0;
           handled < kControlPerRound &&
           ReceiveFrom(control_fd_, &received, wire::kControlHeaderSize + wire::kMaxControlBody);
           ++handled) {
        // The kernel's word on the sender comes first: nothing of a datagram
        // without credentials is read.
        if (received.uid == ~0u) continue;
        wire::ControlMessage message;
        if (!wire::ParseControl(received.bytes, &message)) continue;
        if (!SenderMayAsk(message, received)) continue;
        HandleControl(message);
      }
    }
    SendDue(false, &timeout);
    StoreChannelEvents();
  }
  FlushAll();
  StoreChannelEvents();
}

}  // namespace platform::etw
