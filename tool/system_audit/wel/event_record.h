// The event record of one event-log record as the rule sets see it: named
// text values in order, with the keys "ostype", "channel", "evtid",
// "provider", then "p1", "p2", ... for the user values (modern records) or
// the insertion strings (classic records), then the extra values under their
// own keys ("p1000", "p1001"). Also the record's facts, its JSON form, the
// "LogEvent" line and the XML document of a classic record.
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

// Modern form: from the rendered system values, the user values and extra values.
event_record make_event_record(const winapi::eventlog::system_values& system,
                               const std::vector<std::wstring>& user_values,
                               const std::vector<event_record::value_type>& extra);
// Legacy form: the channel, a classic record (its event id's low 16 bits and
// its source name) and its insertion strings (at most 50 are taken).
event_record make_event_record(const std::wstring& channel,
                               const winapi::eventlog::EVENTLOGRECORD& record,
                               const std::vector<std::wstring>& strings);

// One fact ("*", key, value) per value in order; false when the record has none.
bool make_facts(const event_record& record, std::deque<rete::working_memory_element>& facts);

// The record as an indented JSON object of texts, UTF-8.
std::string to_json(const event_record& record);

// "LogEvent(<event id>, <record id>, <level>, \"<provider>\", \"<value>\", ...);"
// in UTF-8. Values are escaped inside their quotes (backslash, quote and
// control characters), so no value can close its quotes.
std::string make_log_event_text(const winapi::eventlog::system_values& system,
                                const std::vector<std::wstring>& user_values);
// Legacy: "LogEvent(<event id>, <record number>, <event type>, \"<source>\", ...);".
std::string make_log_event_text(const winapi::eventlog::EVENTLOGRECORD& record,
                                const std::vector<std::wstring>& strings);

// The XML document of a classic record, UTF-8: "Event" with "Channel",
// "EventID", "RecordNumber", "EventType", "EventCategory", "TimeCreated"
// (SystemTime attribute), "Provider" (Name attribute) and the insertion
// strings as "Data" elements named "p1", "p2", ...
std::string make_legacy_event_xml(const std::wstring& channel,
                                  const winapi::eventlog::EVENTLOGRECORD& record,
                                  const std::vector<std::wstring>& strings);

// The FILETIME of a classic record time (seconds since 1970), and back (0 stays 0).
std::uint64_t classic_time_to_filetime(std::uint32_t seconds);
std::uint64_t filetime_to_classic_time(std::uint64_t filetime);

}  // namespace system_audit::wel
