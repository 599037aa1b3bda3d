#include "platform/eventlog/channel_sink.h"

#include <map>
#include <mutex>

#include "platform/base/os_identity.h"
#include "platform/base/text.h"
#include "platform/etw/etw.h"
#include "platform/etw/tdh.h"
#include "platform/eventlog/payload.h"
#include "platform/eventlog/store.h"

namespace platform::eventlog {

namespace {

class EventLogSink : public etw::ChannelSink {
 public:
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

  void Store(std::vector<etw::ChannelEvent> events) override {
    auto records = RecordsOfChannelEvents(events);
    // A busy database drops the batch; the store counts it per channel.
    eventlog::Store::Current()->Append(&records);
  }
};

EventLogSink& Sink() {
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
  return etw::Writer::Instance().DrainChannels(timeout);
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
    if (!(h.activity == GUID{})) r.activity = h.activity;
    if (!(h.related_activity == GUID{})) r.related_activity = h.related_activity;
    r.computer = computer;
    for (const auto& ev : provider->events) {
      if (ev.id == r.event_id && ev.version == r.version) {
        const std::size_t pointer = (h.flags & EVENT_HEADER_FLAG_32_BIT_HEADER) ? 4 : 8;
        r.values = DecodePayload(ev, e.user_data, pointer);
      }
    }
    records.push_back(std::move(r));
  }
  return records;
}

}  // namespace platform::eventlog
