// The event record of one event-log record as the rule sets see it: named
// text values in order, with the keys "ostype", "channel", "evtid",
// "provider", then "p7", "p8", ... for the user values (modern records) or
// the insertion strings (classic records), then the caller's extra values
// under their own keys ("p1000", "p1001") and the user SID as "p1003". Also
// the record's facts and its JSON form.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "tool/system_audit/wel/evt_reader.h"

namespace rete {
class working_memory_element;
}

namespace system_audit::wel {

class event_record {
 public:
  using value_type = std::pair<std::wstring, std::wstring>;

  void add(std::wstring key, std::wstring value);
  // The value of the first entry with `key`; nullptr when none.
  const std::wstring* find(const std::wstring& key) const;
  const std::vector<value_type>& values() const { return values_; }
  bool empty() const { return values_.empty(); }

 private:
  std::vector<value_type> values_;
};

// "XP" on a system of major version below 6, else "Vista+".
std::wstring os_type();

// Modern form: from the rendered system values (indexed by
// EvtSystemPropertyId), the user values and the caller's extra pairs.
event_record make_event_record(const winapi::eventlog::EVT_VARIANT* system,
                               std::size_t system_count, const winapi::eventlog::EVT_VARIANT* user,
                               std::size_t user_count,
                               const std::vector<event_record::value_type>& extra);
// The text of one user value as the rules compare it: numbers as the unsigned
// decimal of their bits (an SByte of -1 is "255"), binary data as each byte's
// hexadecimal without leading zeros ("a0ff" for 0A 00 FF), GUIDs without
// braces, SIDs as text, HexInt32 and HexInt64 as "0x.."; times, floating
// point and sizes as empty texts.
std::wstring fact_value_text(const winapi::eventlog::EVT_VARIANT& value);
// Each byte in lower-case hexadecimal without leading zeros, one after the
// other ("1ab" for 01 AB).
std::wstring unpadded_hex(const std::uint8_t* bytes, std::size_t size);
// Legacy form: the channel, a classic record (its event id's low 16 bits and
// its source name) and its insertion strings (at most 50 are taken).
event_record make_event_record(const std::wstring& channel,
                               const winapi::eventlog::EVENTLOGRECORD& record,
                               const std::vector<std::wstring>& strings);

// One fact ("*", key, value) per value in order; false when the record has none.
bool make_facts(const event_record& record, std::deque<rete::working_memory_element>& facts);

// The record as an indented JSON object of texts, UTF-8.
std::string to_json(const event_record& record);

// UTF-8 of `text` in double quotes, with backslash and quote escaped by a
// backslash, CR, LF and TAB by their letters and other control characters as
// "\u00XX", so no value can end its quotes (the JSON form and the "LogEvent("
// lines write their texts so).
std::string quoted_utf8(const std::wstring& text);

// The FILETIME of a classic record time (seconds since 1970), and back (0 stays 0).
std::uint64_t classic_time_to_filetime(std::uint32_t seconds);
std::uint64_t filetime_to_classic_time(std::uint64_t filetime);

}  // namespace system_audit::wel
