/*
 * Turns manifest events handed over by the ETW writer into event-log records and stores them on a
 * separate thread. Store queues each batch under a mutex, and Run takes batches in order, decodes
 * them with RecordsOfChannelEvents and appends them to the store with the mutex released. The
 * counts of batches handed over and finished let a caller wait for what was queued before it
 * asked. Static initialisation installs the sink, so registrations made after that ask it which
 * channels to keep.
 */
#include "platform/eventlog/channel_sink.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "platform/base/os_identity.h"
#include "platform/base/text.h"
#include "platform/etw/etw.h"
#include "platform/etw/tdh.h"
#include "platform/eventlog/payload.h"
#include "platform/eventlog/store.h"

namespace platform::eventlog {

namespace {

// Batches wait here for the sink's own thread, bounded like the writer's
// queue; beyond either bound a batch is dropped and counted.
constexpr std::size_t kMaxQueuedEvents = 65536;
constexpr std::size_t kMaxQueuedBytes = 16 * 1024 * 1024;

class EventLogSink : public etw::ChannelSink {
 public:
  // The answer reflects which channels are enabled at the time of the call. A provider that is not
  // installed, or has no enabled channel in the store, gets an empty list.
  std::vector<std::uint8_t> KeptChannels(const GUID& provider) override {
    std::vector<std::uint8_t> kept;
    auto store = eventlog::Store::Current();
    for (const auto& p : etw::InstalledProviders()) {
      if (!(p.guid == provider)) continue;
      for (const auto& c : p.channels) {
        auto channel = store->FindChannel(c.name);
        if (channel && channel->enabled) kept.push_back(c.value);
      }
    }
    return kept;
  }

  // Runs on the writer's ETW thread: the batch is handed over, never stored
  // here, so a busy database (up to its 2 s time-out) holds up only this
  // sink's thread, not the process's buffers and control messages.
  void Store(std::vector<etw::ChannelEvent> events) override {
    if (events.empty()) return;
    std::size_t bytes = 0;
    for (const auto& e : events) bytes += etw::ChannelEventBytes(e);
    {
      std::lock_guard lock(mutex_);
      // A batch is taken whole or not at all: with 65,000 events queued, one of 600 would make
      // 65,600, above 65,536, so all 600 are dropped.
      if (queued_events_ + events.size() > kMaxQueuedEvents ||
          queued_bytes_ + bytes > kMaxQueuedBytes) {
        dropped_ += events.size();
        return;
      }
      queued_events_ += events.size();
      queued_bytes_ += bytes;
      queue_.push_back({std::move(events), bytes});
      ++handed_;
      // The thread starts with the first accepted batch. The check is made under mutex_, so two
      // callers cannot both start one.
      if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    }
    wake_.notify_one();
  }

  bool WaitStored(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mutex_);
    // Batches finish in the order they were handed over, so a count is enough: with 5 handed and 3
    // stored, this returns at 5 even if a sixth arrives meanwhile. Dropped batches never enter
    // handed_ and cannot stall it.
    const std::uint64_t target = handed_;
    return stored_cv_.wait_for(lock, timeout, [&] { return stored_ >= target; });
  }

 private:
  struct Batch {
    std::vector<etw::ChannelEvent> events;
    std::size_t bytes = 0;
  };

  // The sink lives as long as the process, and so does its thread.
  void Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !queue_.empty(); });
      Batch batch = std::move(queue_.front());
      queue_.pop_front();
      queued_events_ -= batch.events.size();
      queued_bytes_ -= batch.bytes;
      // Decoding and the database append run unlocked, so Store can keep queuing. The batch has
      // already left the totals, so the bounds cover only what still waits.
      lock.unlock();
      auto records = RecordsOfChannelEvents(batch.events);
      // A busy database drops the batch; the store counts it per channel.
      eventlog::Store::Current()->Append(&records);
      lock.lock();
      // Counted once Append returns, whatever its result, so a failed append cannot leave
      // WaitStored hanging.
      ++stored_;
      stored_cv_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable stored_cv_;
  std::deque<Batch> queue_;
  std::size_t queued_events_ = 0;
  std::size_t queued_bytes_ = 0;
  std::uint64_t handed_ = 0;
  std::uint64_t stored_ = 0;
  std::uint64_t dropped_ = 0;
  std::thread thread_;
};

EventLogSink& Sink() {
  // Built on first use, which may be during static initialisation, and never deleted: destroying a
  // joinable std::thread would terminate the process.
  static auto* sink = new EventLogSink;
  return *sink;
}

[[maybe_unused]] const bool g_attached = (AttachToEtw(), true);

}  // namespace

void AttachToEtw() {
  etw::SetChannelSink(&Sink());
}

etw::ChannelSink* EventLogSinkForTest() {
  return &Sink();
}

bool DrainChannelEvents(std::chrono::milliseconds timeout) {
  // Both waits share one deadline: if the writer takes 300 of 1000 ms, the sink gets the remaining
  // 700. The writer must drain first, since WaitStored only covers batches already handed to the
  // sink.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  return etw::Writer::Instance().DrainChannels(timeout) &&
         Sink().WaitStored(std::chrono::duration_cast<std::chrono::milliseconds>(
             deadline - std::chrono::steady_clock::now()));
}

std::vector<EventRecord> RecordsOfChannelEvents(const std::vector<etw::ChannelEvent>& events) {
  std::vector<EventRecord> records;
  const auto providers = etw::InstalledProviders();
  const auto computer = ToUtf16(GetComputerName());
  for (const auto& e : events) {
    const auto& h = e.header;
    const etw::ManifestProvider* provider = nullptr;
    for (const auto& p : providers) {
      if (p.guid == h.provider) provider = &p;
    }
    // An event whose provider or channel is not in an installed manifest yields no record, so the
    // result can be shorter than the input.
    if (!provider) continue;
    const etw::ManifestChannel* channel = nullptr;
    for (const auto& c : provider->channels) {
      if (c.value == h.descriptor.Channel) channel = &c;
    }
    if (!channel) continue;
    EventRecord r;
    r.channel = channel->name;
    r.provider = provider->name;
    r.provider_guid = provider->guid;
    r.event_id = h.descriptor.Id;
    r.version = h.descriptor.Version;
    r.level = h.descriptor.Level;
    r.task = h.descriptor.Task;
    r.opcode = h.descriptor.Opcode;
    r.keywords = h.descriptor.Keyword;
    r.time_created = static_cast<std::uint64_t>(h.timestamp);
    r.pid = h.pid;
    r.tid = h.tid;
    // An all-zero GUID means no activity was set, so the field stays unset.
    if (!(h.activity == GUID{})) r.activity = h.activity;
    if (!(h.related_activity == GUID{})) r.related_activity = h.related_activity;
    r.computer = computer;
    for (const auto& ev : provider->events) {
      if (ev.id == r.event_id && ev.version == r.version) {
        // Pointer-sized fields take 4 bytes in events from 32-bit writers and 8 otherwise; the
        // wrong size would shift every field after them. Without a manifest event of the same id
        // and version, the record is kept with no values.
        const std::size_t pointer = (h.flags & EVENT_HEADER_FLAG_32_BIT_HEADER) ? 4 : 8;
        r.values = DecodePayload(ev, e.user_data, pointer);
      }
    }
    records.push_back(std::move(r));
  }
  return records;
}

}  // namespace platform::eventlog
