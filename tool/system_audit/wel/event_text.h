// The text forms of one event-log record the event-log notification sends and
// the event-log reader returns: the "LogEvent(" line of a classic record and
// of a rendered event, and the XML document of a classic record. All UTF-8.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tool/system_audit/wel/evt_reader.h"

namespace system_audit::wel {

// UTF-8 of a wide text; a text that is no Unicode (a lone surrogate) raises
// std::runtime_error "conv_to_utf8 called failed.".
std::string to_utf8(const std::wstring& text);

// <channel>LogEvent(<RecordNumber>, <TimeGenerated>, <EventID high 16 bits>,
// <low 16 bits>, <EventType>, <EventCategory>, "<source>", "<string>", ...);
// numbers in "0x" hexadecimal ("0" for zero). `strings` are the record's
// insertion strings (at most 50 are written). Texts inside quotes are escaped
// (backslash, quote and control characters), so a value cannot end its quotes.
std::string log_event_line_xp(const std::wstring& channel,
                              const winapi::eventlog::EVENTLOGRECORD& record,
                              const std::vector<std::wstring>& strings);

// The classic event type of an event level: 0 gives 4, 1 and 2 give 1, 3
// gives 2, every other level 4.
std::uint16_t level_to_event_type(std::uint8_t level);

// <channel>LogEvent(<record id>, <creation time>, <qualifiers>, <event id>,
// <event type of the level>, <task>, "<provider, or the channel without
// one>", then one quoted field per user value of a type the line carries);
// `system` is indexed by EvtSystemPropertyId and holds `system_count` values.
std::string log_event_line(const winapi::eventlog::EVT_VARIANT* system, std::size_t system_count,
                           const winapi::eventlog::EVT_VARIANT* user, std::size_t user_count);

// What the XML form asks of the publisher's metadata: the parameter names of
// an event's template (empty without one) and the text of a message number
// (empty without one; may throw).
struct event_metadata {
  std::function<std::vector<std::wstring>(const std::wstring& provider, std::uint32_t event_id)>
      parameter_names;
  std::function<std::wstring(const std::wstring& provider, std::uint32_t message)> message_text;
};
// The metadata of the publishers installed in the event log.
event_metadata installed_event_metadata();

// A lookup ends the walk over a string's references beyond this many.
inline constexpr std::size_t kMaxParameterLookups = 50;

// Replaces every "%%<number>" of `text` by the message of that number: an
// empty message keeps the reference, a failed look-up drops it, and so does a
// number of more than nine digits; "%%" without a nonzero number is dropped
// with its digits. After kMaxParameterLookups look-ups the rest stays as is.
std::wstring expand_parameter_references(
    const std::wstring& text, const std::function<std::wstring(std::uint32_t)>& message_text);

// The XML document of a classic record: the insertion strings (references
// expanded) as elements named after the template's parameters ("P0", "P1",
// ... without a template), then Channel, EventID, RecordNumber, TimeCreated,
// EventType, EventCategory and Provider; a name given twice keeps its first
// place and its last value. Characters XML cannot carry become U+FFFD and
// names are made into XML names, so the document is always well formed.
std::string event_record_to_xml(const std::wstring& channel,
                                const winapi::eventlog::EVENTLOGRECORD& record,
                                const std::vector<std::wstring>& strings);
std::string event_record_to_xml(const std::wstring& channel,
                                const winapi::eventlog::EVENTLOGRECORD& record,
                                const std::vector<std::wstring>& strings,
                                const event_metadata& metadata);

}  // namespace system_audit::wel
