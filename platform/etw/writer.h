// The provider side of one process: registrations, their enable state, one
// buffer per session, and the ETW thread that serves control messages on
// run/etw/p<pid> and sends buffers when full or 10 ms after their first event.
// The writer never blocks and never retries: what cannot be sent is counted lost.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/etw/access.h"
#include "platform/etw/channel.h"
#include "platform/etw/etw.h"
#include "platform/etw/event_clock.h"
#include "platform/etw/event_lock.h"
#include "platform/etw/stats.h"
#include "platform/etw/wire.h"

namespace platform::etw {

// A session that enables a registration.
struct SessionLink {
  std::uint16_t logger_id = 0;
  std::uint64_t incarnation = 0;
  std::uint8_t level = 0;
  std::uint64_t any = 0;
  std::uint64_t all = 0;
  bool operator==(const SessionLink&) const = default;
};

// Whether an event of (level, keyword) reaches a session of (level, any, all).
inline bool EventPasses(const SessionLink& link, std::uint8_t level, std::uint64_t keyword) {
  if (level != 0 && level > link.level) return false;
  if (keyword == 0) return true;
  return (keyword & link.any) != 0 && (keyword & link.all) == link.all;
}

// A manifest event bound for an event-log channel, as the writer stamped it.
struct ChannelEvent {
  wire::RecordHeader header;
  std::vector<std::uint8_t> user_data;
};

// What a queued channel event costs in memory (its record and its data):
// the queues that hold them are bounded by it as well as by count.
std::size_t ChannelEventBytes(const ChannelEvent& event);

// Where events of manifest channels are kept (the event log). KeptChannels()
// is asked once per registration; Store() runs on the writer's ETW thread with a batch,
// never on the thread that wrote the events, and must not wait (a busy
// store would hold up the process's buffers and control messages): a sink
// hands the batch to a thread of its own.
class ChannelSink {
 public:
  virtual ~ChannelSink() = default;
  // The channel values of the provider whose events are kept.
  virtual std::vector<std::uint8_t> KeptChannels(const GUID& provider) = 0;
  virtual void Store(std::vector<ChannelEvent> events) = 0;
  // Waits until every batch handed to Store so far is kept (or dropped and
  // counted); false on time-out.
  virtual bool WaitStored(std::chrono::milliseconds) { return true; }
};
// Installs the process's sink, which must live as long as the process (null
// removes it); registrations made later ask it.
void SetChannelSink(ChannelSink* sink);

struct Registration {
  REGHANDLE handle = 0;
  GUID guid;
  PENABLECALLBACK callback = nullptr;
  WMIDPREQUEST classic_callback = nullptr;  // classic registrations
  void* context = nullptr;
  bool classic = false;
  std::int64_t row_id = 0;
  std::vector<SessionLink> links;  // under Writer's mutex
  std::atomic<bool> enabled{false};
  // Channel values whose events the sink keeps; set once at registration.
  std::vector<std::uint8_t> kept_channels;
  std::atomic<bool> has_channels{false};
};

class Writer {
 public:
  // The writer of the current host root; a new one replaces an idle writer of another root.
  static Writer& Instance() {
    // A writer with registrations stays the process's writer: no root check
    // on the path every EventWrite takes.
    Writer* current = current_.load(std::memory_order_acquire);
    if (current && current->registered_.load(std::memory_order_acquire) > 0) return *current;
    return InstanceOfRoot();
  }

  ULONG Register(const GUID& guid, PENABLECALLBACK callback, void* context, bool classic,
                 REGHANDLE* handle, WMIDPREQUEST classic_callback = nullptr);
  // The name of this writer's control socket under run/etw; empty before it started.
  std::string SocketName() {
    std::lock_guard lock(mutex_);
    return socket_name_;
  }
  // A classic registration of this process enabled on the session; with a
  // GUID, the one registered for it (several providers of a process can be
  // enabled on one session), else the first. Null when there is none.
  std::shared_ptr<Registration> FindClassic(std::uint16_t logger_id, SessionLink* link,
                                            const GUID* guid = nullptr);
  // An unregistered entry is freed once its last holder lets it go: a caller
  // racing the unregister keeps what it found alive, and nothing piles up.
  ULONG Unregister(REGHANDLE handle);
  std::shared_ptr<Registration> Find(REGHANDLE handle);
  bool Exists(REGHANDLE handle);
  bool Enabled(Registration* reg, std::uint8_t level, std::uint64_t keyword);
  // Stamps pid, tid, time and the activity ids and queues the event to every
  // session that takes it. logger_id limits it to one session (classic TraceEvent).
  ULONG Write(Registration* reg, const wire::RecordHeader& header,
              std::span<const std::span<const std::uint8_t>> pieces,
              std::uint16_t only_logger_id = 0);
  // EventWrite's path: the registration found and the event queued under one
  // lock. ERROR_INVALID_HANDLE for an unknown handle; nothing is stamped or
  // queued while no session takes the provider and it keeps no channel.
  // The header is made here, once the event is known to go anywhere.
  // user is the pieces' total size (the caller has added them up already).
  ULONG WriteByHandle(REGHANDLE handle, const EVENT_DESCRIPTOR& descriptor, const GUID& activity,
                      const GUID* related_activity,
                      std::span<const std::span<const std::uint8_t>> pieces, std::size_t user);
  // Test control: an event of any provider and pid to every session enabling it.
  ULONG WriteForeign(const wire::RecordHeader& header, std::span<const std::uint8_t> data);
  // The sessions that enable a registration (for classic GetTraceEnable*).
  std::vector<SessionLink> Links(Registration* reg);

  // Sends every buffer now (on the calling thread).
  void FlushAll();
  // Waits until every channel event queued so far is handed to the sink; false on time-out.
  bool DrainChannels(std::chrono::milliseconds timeout);
  // Channel events dropped because the queue was full.
  std::uint64_t ChannelEventsDropped() const { return channel_dropped_.load(); }

  ~Writer();

 private:
  struct OutSession {
    std::uint16_t logger_id = 0;
    std::uint64_t incarnation = 0;
    std::size_t buffer_bytes = 0;
    std::uint32_t max_buffers = 0;
    std::vector<std::uint8_t> current;  // sized for the batch; used bytes hold records
    std::size_t used = 0;
    std::uint16_t count = 0;
    std::chrono::steady_clock::time_point first_event;
    std::deque<std::pair<std::vector<std::uint8_t>, std::uint16_t>> full;
    std::vector<std::string> consumers;
    SessionCounters* counters = nullptr;
  };
  struct Outgoing {
    std::vector<std::uint8_t> bytes;
    std::uint16_t count = 0;
    std::uint64_t incarnation = 0;
    std::vector<std::string> consumers;
    SessionCounters* counters = nullptr;
    std::uint32_t max_buffers = 0;
  };
  // A datagram a consumer's full queue could not take yet, kept in order
  // and sent when the queue has room (a mark has no events).
  struct Waiting {
    std::vector<std::uint8_t> bytes;
    std::uint16_t count = 0;
    SessionCounters* counters = nullptr;
  };
  // What waits for one consumer, on a socket connected to it so that poll
  // says when its queue has room; at most the session's MaximumBuffers of
  // batches, beyond which the oldest is dropped and counted lost.
  struct Backlog {
    int fd = -1;
    std::uint32_t limit = 0;
    std::deque<Waiting> items;
  };

  explicit Writer(std::filesystem::path root);
  // The writer of the current host root, made or replaced under the instance lock.
  static Writer& InstanceOfRoot();
  static std::atomic<Writer*> current_;
  bool Start();
  // Ends the ETW thread when no registration is left (always: in any case).
  void Stop(bool always = false);
  void Run();
  // Whether the (kernel-verified) sender of a control message may ask for it;
  // on the ETW thread, whose cache keeps the answer per sender and GUID until
  // the access lists change.
  bool SenderMayAsk(const wire::ControlMessage& message, const Received& sender);
  void HandleControl(const wire::ControlMessage& message);
  // Re-reads the enables of guid (all registrations when null) and the
  // consumer lists, then calls the enable callbacks for what changed.
  void Refresh(const GUID* guid);
  // user: the pieces' total size.
  ULONG Append(OutSession& out, const wire::RecordHeader& header,
               std::span<const std::span<const std::uint8_t>> pieces, std::size_t user);
  void Seal(OutSession& out);
  // Under mutex_ and send_mutex_: seals what is due (everything when all) and takes the sealed
  // batches.
  std::vector<Outgoing> TakeDue(bool all, int* next_timeout_ms);
  void Send(std::vector<Outgoing>& batches);
  // Under send_mutex_: sends the batches; consumers found gone are added to gone.
  void SendLocked(std::vector<Outgoing>& batches, std::vector<std::string>* gone);
  // Takes what is due (everything when all) and sends it.
  void SendDue(bool all, int* next_timeout_ms);
  // After an event sealed a buffer: sends the sealed batches on the calling thread.
  void SendSealed();
  // Under send_mutex_: sends a datagram to a consumer, or queues it behind
  // what already waits for it; false when the consumer is gone.
  bool SendOrKeep(const std::string& consumer, std::vector<std::uint8_t>&& bytes, bool copy,
                  std::uint16_t count, SessionCounters* counters, std::uint32_t limit);
  // Under send_mutex_: sends a datagram to a consumer on a socket connected
  // to it (kept for the next batch: no look-up of the name per datagram).
  SendResult SendToConsumer(const std::string& consumer, std::span<const std::uint8_t> bytes);
  // Under send_mutex_: closes the sockets connected to consumers (all when null).
  void ForgetConnected(const std::vector<std::string>* names);
  // Keeps a sent or dropped buffer for a batch to come (up to kSpareBuffers).
  void Recycle(std::vector<std::uint8_t>&& bytes);
  // Under send_mutex_: sends what waits for one consumer while its queue
  // takes it; false when the consumer is gone (what waited is counted lost).
  bool DrainBacklog(Backlog& backlog);
  // Under send_mutex_: sends what waits while the consumers take it; the
  // consumers found gone are added to gone.
  void SendWaitingBatches(std::vector<std::string>* gone);
  // Forgets consumers that are gone (their rows and the sessions' lists).
  void ForgetConsumers(const std::vector<std::string>& gone);
  OutSession& SessionFor(std::uint16_t logger_id, std::uint64_t incarnation);
  void Wake();
  bool SendMark(const std::string& name, std::span<const std::uint8_t> bytes);

  void QueueChannelEvent(Registration* reg, const wire::RecordHeader& header,
                         std::span<const std::span<const std::uint8_t>> pieces);
  // Under mutex_: stamps pid, tid and time on the event (whose provider the
  // caller set) and queues it to every session of reg that takes it.
  ULONG AppendToSessions(Registration* reg, wire::RecordHeader& header,
                         std::span<const std::span<const std::uint8_t>> pieces, std::size_t user,
                         std::uint16_t only_logger_id);
  // ETW thread: hands the queued channel events to the sink.
  void StoreChannelEvents();

  std::filesystem::path root_;
  std::mutex channel_mutex_;
  std::condition_variable channel_done_;
  std::vector<ChannelEvent> channel_pending_;
  std::size_t channel_pending_bytes_ = 0;  // under channel_mutex_
  std::uint64_t channel_queued_ = 0;       // under channel_mutex_
  std::uint64_t channel_stored_ = 0;       // under channel_mutex_
  std::atomic<std::uint64_t> channel_dropped_{0};
  std::mutex lifecycle_mutex_;  // Start and Stop; taken before mutex_
  EventLock mutex_;             // the state: registrations, sessions, their buffers
  std::mutex send_mutex_;
  std::map<REGHANDLE, std::shared_ptr<Registration>> registrations_;
  std::map<std::uint64_t, OutSession> sessions_;
  // Under mutex_: the registration and the session the last event went to
  // (null once erased).
  REGHANDLE last_handle_ = 0;
  Registration* last_registration_ = nullptr;
  std::uint64_t last_incarnation_ = 0;
  OutSession* last_session_ = nullptr;
  // Under mutex_: EventWrite's record header; the fields no event sets stay as made.
  wire::RecordHeader event_header_;
  EventClock clock_;                                      // under mutex_: the events' time stamps
  std::mutex spare_mutex_;                                // taken last, under mutex_ or send_mutex_
  std::vector<std::vector<std::uint8_t>> spare_buffers_;  // under spare_mutex_
  std::uint32_t generation_ = 0;
  std::atomic<int> registered_{0};
  std::string socket_name_;
  int control_fd_ = -1;
  int wake_fd_ = -1;
  std::map<std::string, Backlog> backlogs_;  // under send_mutex_
  std::map<std::string, int> connected_;     // under send_mutex_: consumer -> socket
  std::vector<std::string> gone_;            // under send_mutex_: for the ETW thread to forget
  // Under send_mutex_: when a writing thread last sent while consumers were
  // behind (and so moved their backlogs on itself).
  std::chrono::steady_clock::time_point backlog_moved_{};
  bool sealed_ = false;                   // under mutex_: Append sealed a buffer
  std::condition_variable backlog_done_;  // backlogs_ became empty
  std::atomic<bool> stop_{false};
  std::atomic<bool> timer_armed_{false};
  std::thread thread_;
  std::thread::id thread_id_;
  std::uint64_t start_time_ = 0;
  std::uint32_t pid_ = 0;  // set by Start, before any event
  AccessCache access_;     // the ETW thread's: who may ask for what

  friend class WriterAccess;
};

}  // namespace platform::etw
