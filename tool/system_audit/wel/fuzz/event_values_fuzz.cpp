// The values of an event-log record come from whoever wrote it (any account
// writes the Application log): a record made of the input is stored as the
// event log keeps it, read back through the modern or the classic reader and
// turned into the rule sets' event record, its JSON form and its facts, as
// the service's event-log watcher does.
//
// Input: a flags byte (bit 0: a classic record), a count byte N and N
// template in-types, then the event's payload in that template's layout (a
// binary property takes its length from the value before it). A classic
// record takes the decoded strings as its insertion strings and the rest of
// the payload as its binary data.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <vector>

#include "platform/base/testing/process_host_root.h"
#include "platform/etw/tdh.h"
#include "platform/eventlog/eventlog.h"
#include "platform/eventlog/host.h"
#include "platform/eventlog/payload.h"
#include "platform/eventlog/test_control.h"
#include "rete/model.h"
#include "tool/system_audit/wel/event_record.h"
#include "tool/system_audit/wel/evt_reader.h"

namespace {

namespace el = platform::eventlog;
using winapi::eventlog::evt_reader;

constexpr char16_t kModernChannel[] = u"Velta-Fuzz/Operational";

void UseOwnEventLog() {
  static const bool done = [] {
    platform::testing::UseProcessHostRoot("wel-event-values-fuzz-");
    el::InitHost();
    el::ChannelInfo channel;
    channel.name = kModernChannel;
    el::test::AddChannel(channel);
    return true;
  }();
  (void)done;
}

void UseRecord(const system_audit::wel::event_record& record) {
  (void)system_audit::wel::to_json(record);
  std::deque<rete::working_memory_element> facts;
  system_audit::wel::make_facts(record, facts);
}

void ReadModern() {
  evt_reader reader(L"Velta-Fuzz/Operational", L"", 0x101);
  std::vector<std::uint8_t> system_buffer, user_buffer;
  for (; !reader.at_end(); reader.next()) {
    const DWORD system_count = reader.render_system(system_buffer);
    const DWORD user_count = reader.render_user(user_buffer);
    UseRecord(system_audit::wel::make_event_record(
        reinterpret_cast<const el::EVT_VARIANT*>(system_buffer.data()), system_count,
        reinterpret_cast<const el::EVT_VARIANT*>(user_buffer.data()), user_count,
        {{L"p1000", L"user"}}));
    (void)reader.user_values();
    (void)reader.render_xml();
  }
}

void ReadClassic() {
  HANDLE log = el::OpenEventLogW(nullptr, L"Application");
  if (log == nullptr) return;
  std::vector<std::uint8_t> buffer;
  for (;;) {
    const auto records = winapi::eventlog::read_records(
        log, el::EVENTLOG_SEQUENTIAL_READ | el::EVENTLOG_BACKWARDS_READ, buffer);
    if (records.empty()) break;
    for (const el::EVENTLOGRECORD* r : records) {
      UseRecord(system_audit::wel::make_event_record(L"Application", *r,
                                                     winapi::eventlog::insertion_strings(*r)));
    }
  }
  el::CloseEventLog(log);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  UseOwnEventLog();
  if (size < 2) return 0;
  const bool classic = data[0] & 1;
  const std::size_t count = std::min<std::size_t>(data[1], 24);
  if (size < 2 + count) return 0;
  platform::etw::ManifestEvent event;
  for (std::size_t i = 0; i < count; ++i) {
    platform::etw::ManifestProperty p;
    p.name = u"v" + std::u16string(1, static_cast<char16_t>(u'a' + i));
    p.in_type = static_cast<std::uint16_t>(1 + data[2 + i] % 21);
    if (p.in_type == el::EvtVarTypeBinary && i > 0) {
      p.flags = PropertyParamLength;
      p.length = static_cast<std::uint16_t>(i - 1);
    }
    event.properties.push_back(p);
  }
  event.top_level = static_cast<std::uint16_t>(count);
  const std::span<const std::uint8_t> payload(data + 2 + count, size - 2 - count);

  el::EventRecord record;
  record.provider = u"FuzzSource";
  record.event_id = 4624;
  record.time_created = 133000000000000000ull;
  record.computer = u"HOST1";
  record.values = el::DecodePayload(event, payload, 8);
  if (classic) {
    record.channel = u"Application";
    record.classic = true;
    record.qualifiers = 0x4000;
    record.event_type = el::EVENTLOG_WARNING_TYPE;
    record.level = el::LevelOfEventType(record.event_type);
    std::vector<el::EventValue> strings;
    for (auto& v : record.values) {
      if (v.type == el::EvtVarTypeString) strings.push_back(std::move(v));
    }
    record.values = std::move(strings);
    record.data.assign(payload.begin(), payload.end());
  } else {
    record.channel = kModernChannel;
  }
  el::test::ClearChannel(record.channel);
  if (el::test::AddRecord(&record) != 0) return 0;
  try {
    if (classic) {
      ReadClassic();
    } else {
      ReadModern();
    }
  } catch (const std::exception&) {
    // A record the reader refuses is refused with an exception.
  }
  return 0;
}
