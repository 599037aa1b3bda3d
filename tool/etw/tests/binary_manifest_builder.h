// Builds binary manifests byte by byte from the documented layout: a file
// header "CRIM" with the provider table, per provider a "WEVT" block with its
// element table, elements ("CHAN", "TASK", "EVNT", ...), templates "TEMP" and
// names as a u32 size (counting itself) followed by UTF-16 text.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/guid.h"

namespace etw::testing {

struct BinProperty {
  std::uint32_t flags = 0;
  std::uint8_t in_type = 0;  // structures: index of the first member record
  std::uint8_t out_type = 0;
  std::uint16_t members = 0;  // structures
  std::uint16_t struct_count = 0;
  std::uint16_t value = 0;  // length or count by the flags
  std::u16string name;
};

struct BinEvent {
  std::uint16_t id = 0;
  std::uint8_t version = 0, channel = 0, level = 0, opcode = 0;
  std::uint16_t task = 0;
  std::uint64_t keyword = 0;
  std::uint8_t flags = 0;
  bool has_template = true;
  // Top-level records first; structure members after them, by index.
  std::vector<BinProperty> records;
  std::uint32_t top_level = 0;  // the template's property count
};

struct BinProvider {
  GUID guid;
  std::u16string channel;  // its name gives the provider's name
  std::vector<std::pair<std::uint32_t, std::u16string>> tasks;
  std::vector<BinEvent> events;
};

class BinaryManifest {
 public:
  std::vector<std::uint8_t> Build(const std::vector<BinProvider>& providers) {
    out_.assign(16, 0);
    Put32(0, Sig("CRIM"));
    Put32(4, 0);
    Put32(12, static_cast<std::uint32_t>(providers.size()));
    const std::size_t table = out_.size();
    out_.resize(table + providers.size() * 20, 0);
    for (std::size_t i = 0; i < providers.size(); ++i) {
      const auto& p = providers[i];
      std::memcpy(out_.data() + table + i * 20, platform::GuidToBytes(p.guid).data(), 16);
      Put32(table + i * 20 + 16, static_cast<std::uint32_t>(out_.size()));
      WriteProvider(p);
    }
    return out_;
  }

 private:
  static std::uint32_t Sig(const char* s) {
    std::uint32_t v;
    std::memcpy(&v, s, 4);
    return v;
  }
  void Put32(std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out_[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  void Put16(std::size_t at, std::uint16_t v) {
    out_[at] = static_cast<std::uint8_t>(v);
    out_[at + 1] = static_cast<std::uint8_t>(v >> 8);
  }
  void Put64(std::size_t at, std::uint64_t v) {
    Put32(at, static_cast<std::uint32_t>(v));
    Put32(at + 4, static_cast<std::uint32_t>(v >> 32));
  }
  std::size_t Grow(std::size_t n) {
    const std::size_t at = out_.size();
    out_.resize(at + n, 0);
    return at;
  }
  std::uint32_t Name(const std::u16string& text) {
    const std::size_t at = Grow(4 + (text.size() + 1) * 2);
    Put32(at, static_cast<std::uint32_t>(4 + (text.size() + 1) * 2));
    for (std::size_t i = 0; i < text.size(); ++i) Put16(at + 4 + i * 2, text[i]);
    return static_cast<std::uint32_t>(at);
  }

  void WriteProvider(const BinProvider& p) {
    const std::size_t wevt = Grow(20);
    Put32(wevt, Sig("WEVT"));
    Put32(wevt + 12, 3);
    const std::size_t elements = Grow(3 * 8);
    // A channel.
    const std::size_t chan = Grow(12 + 16);
    Put32(elements, static_cast<std::uint32_t>(chan));
    Put32(chan, Sig("CHAN"));
    Put32(chan + 8, 1);
    Put32(chan + 12, 16);
    Put32(chan + 12 + 4, Name(p.channel));
    // Tasks.
    const std::size_t task = Grow(12 + 28 * p.tasks.size());
    Put32(elements + 8, static_cast<std::uint32_t>(task));
    Put32(task, Sig("TASK"));
    Put32(task + 8, static_cast<std::uint32_t>(p.tasks.size()));
    for (std::size_t i = 0; i < p.tasks.size(); ++i) {
      Put32(task + 12 + i * 28, p.tasks[i].first);
      Put32(task + 12 + i * 28 + 24, Name(p.tasks[i].second));
    }
    // Events.
    const std::size_t evnt = Grow(16 + 48 * p.events.size());
    Put32(elements + 16, static_cast<std::uint32_t>(evnt));
    Put32(evnt, Sig("EVNT"));
    Put32(evnt + 8, static_cast<std::uint32_t>(p.events.size()));
    for (std::size_t i = 0; i < p.events.size(); ++i) {
      const auto& e = p.events[i];
      const std::size_t r = evnt + 16 + i * 48;
      Put16(r, e.id);
      out_[r + 2] = e.version;
      out_[r + 3] = e.channel;
      out_[r + 4] = e.level;
      out_[r + 5] = e.opcode;
      Put16(r + 6, e.task);
      Put64(r + 8, e.keyword);
      out_[r + 44] = e.flags;
      if (e.has_template) Put32(r + 20, WriteTemplate(e));
    }
  }

  std::uint32_t WriteTemplate(const BinEvent& e) {
    const std::size_t t = Grow(40);
    Put32(t, Sig("TEMP"));
    Put32(t + 12, e.top_level);
    const std::size_t records = Grow(20 * e.records.size());
    Put32(t + 16, static_cast<std::uint32_t>(records));
    for (std::size_t i = 0; i < e.records.size(); ++i) {
      const auto& p = e.records[i];
      const std::size_t r = records + i * 20;
      Put32(r, p.flags);
      out_[r + 4] = p.in_type;
      out_[r + 5] = p.out_type;
      Put16(r + 6, p.members);
      Put16(r + 12, p.struct_count);
      Put16(r + 14, p.value);
      Put32(r + 16, Name(p.name));
    }
    return static_cast<std::uint32_t>(t);
  }

  std::vector<std::uint8_t> out_;
};

}  // namespace etw::testing
