// A classic event-log record built as the log lays it out: the fixed part,
// the source and computer ("HOST1") names, then the strings and the closing
// length.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tool/system_audit/wel/evt_reader.h"

namespace system_audit::wel::testing {

// Header values a test may vary. The default event id carries bits above the low 16, so a reader
// that reports 7036 has dropped the upper half.
struct classic_fields {
  DWORD number = 12;
  DWORD time = 1700000000;
  DWORD event_id = 0x40000000u | 7036u;
  WORD type = 4;
  WORD category = 0;
};

inline std::vector<std::uint8_t> classic_record_bytes(const std::u16string& source,
                                                      const std::vector<std::u16string>& strings,
                                                      const classic_fields& fields = {}) {
  using winapi::eventlog::EVENTLOGRECORD;
  std::vector<std::uint8_t> bytes(sizeof(EVENTLOGRECORD));
  // Copies the terminator too, hence size() + 1 units of two bytes.
  auto append = [&](const std::u16string& s) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.c_str());
    bytes.insert(bytes.end(), p, p + (s.size() + 1) * 2);
  };
  append(source);
  append(u"HOST1");
  while (bytes.size() % 4 != 0) bytes.push_back(0);
  // For the source "Service Control Manager" the names take 48 and 12 bytes after the 56-byte
  // fixed part, so the strings start at 116.
  const auto string_offset = static_cast<DWORD>(bytes.size());
  for (const auto& s : strings) append(s);
  while (bytes.size() % 4 != 0) bytes.push_back(0);
  // Room for the closing length, which must be added before Length is taken because it counts
  // towards it.
  bytes.resize(bytes.size() + 4);
  EVENTLOGRECORD r{};
  r.Length = static_cast<DWORD>(bytes.size());
  r.Reserved = 0x654C664C;
  r.RecordNumber = fields.number;
  r.TimeGenerated = fields.time;
  r.EventID = fields.event_id;
  r.EventType = fields.type;
  r.NumStrings = static_cast<WORD>(strings.size());
  r.EventCategory = fields.category;
  r.StringOffset = string_offset;
  // The header goes in last, over the space reserved at the start, because its length and string
  // offset are known only now.
  std::memcpy(bytes.data(), &r, sizeof r);
  std::memcpy(bytes.data() + bytes.size() - 4, &r.Length, 4);
  return bytes;
}

}  // namespace system_audit::wel::testing
