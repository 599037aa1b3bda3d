/*
 * Turns log records, and the moments a sink starts and ends, into finished text, either as padded
 * columns or as XML event elements. Both layouts take their clock text from one formatter with a
 * per-thread cache, and each builds its leading fields in a helper shared by its records, header
 * and footer. An XML document is complete only with the header first and the footer last, since
 * these open and close the trace element.
 */
#include "logging/layout.h"

#include <charconv>
#include <cstdio>
#include <string_view>

#include "logging/priority.h"
#include "platform/base/local_time.h"
#include "platform/base/process_info.h"

namespace logging {

// The ids are the caller's, so a header or footer shows the thread that asked for it.
log_moment current_moment() {
  return log_moment{current_time_buffer(), platform::GetCurrentProcessId(),
                    platform::GetCurrentThreadId()};
}

namespace detail {

std::string record_time_text(std::int64_t seconds, std::uint16_t milliseconds) {
  // Records come many to a second: each thread keeps the clock text of the
  // last second it formatted.
  struct last_second {
    // Second 0 is a real time, so a separate flag tells an empty cache from one that holds it.
    bool valid = false;
    std::int64_t seconds = 0;
    char clock[16] = "00:00:00";
  };
  thread_local last_second last;
  if (!last.valid || last.seconds != seconds) {
    // Reset first: if the conversion yields nothing, the text would otherwise still show the
    // previous second. The fallback is then cached like any other result.
    std::snprintf(last.clock, sizeof(last.clock), "00:00:00");
    if (auto tm = platform::UtcCalendarTime(seconds))
      std::strftime(last.clock, sizeof(last.clock), "%H:%M:%S", &*tm);
    last.seconds = seconds;
    last.valid = true;
  }
  std::string out(last.clock);
  if (milliseconds < 1000) {
    // "%03d" spelled out: this runs for every record.
    const char digits[4] = {'.', static_cast<char>('0' + milliseconds / 100),
                            static_cast<char>('0' + milliseconds / 10 % 10),
                            static_cast<char>('0' + milliseconds % 10)};
    out.append(digits, sizeof(digits));
  } else {
    // Values of 1000 and up keep all their digits, 1234 giving ".1234"; the 16-bit maximum, 65535,
    // still fits.
    char wide[16];
    std::snprintf(wide, sizeof(wide), ".%03d", static_cast<int>(milliseconds));
    out += wide;
  }
  return out;
}

std::string moment_text(const log_time_buffer& time) {
  char calendar[64] = "00/00/0000 00:00:00";
  // "%x %X" of the C locale, spelled out so the process locale cannot change it.
  if (auto tm = platform::UtcCalendarTime(time.time)) {
    std::strftime(calendar, sizeof(calendar), "%m/%d/%y %H:%M:%S", &*tm);
  }
  char out[96];
  // timezone counts minutes west, so dividing by -60 gives signed hours east: 300 becomes "-05"
  // and -60 becomes "+01". The sign counts towards the width of 3.
  std::snprintf(out, sizeof(out), "%s GMT %+03d:00", calendar, time.timezone / -60);
  return out;
}

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\'':
        out += "&apos;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\t':
      case '\r':
      case '\n':
        out += c;
        break;
      default:
        // The cast keeps bytes of 0x80 and above: where char is signed they are negative and would
        // otherwise turn into '?'.
        out += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
        break;
    }
  }
  return out;
}

}  // namespace detail

namespace {

// Text left-aligned in a column of at least width characters, as setw pads.
void append_padded(std::string& out, std::string_view text, size_t width) {
  // Longer text is not cut; it pushes the later columns to the right.
  out += text;
  if (text.size() < width) out.append(width - text.size(), ' ');
}

void append_hex(std::string& out, std::uint32_t value, size_t width) {
  // A 32-bit value needs at most 8 hex digits, so the conversion cannot run out of room. Digits
  // are lowercase without a prefix, and width 0 adds no padding.
  char digits[16];
  const auto end = std::to_chars(digits, digits + sizeof(digits), value, 16).ptr;
  append_padded(out, std::string_view(digits, static_cast<size_t>(end - digits)), width);
}

void append_decimal(std::string& out, std::uint32_t value) {
  char digits[16];
  const auto end = std::to_chars(digits, digits + sizeof(digits), value).ptr;
  out.append(digits, static_cast<size_t>(end - digits));
}

// The five leading columns of the basic layout. Records are formatted straight
// into their line: no stream, no locale, on the path every record takes.
void basic_columns(std::string& out, const std::string& time, std::uint32_t pid, std::uint32_t tid,
                   const char* level_name, std::string_view channel) {
  append_padded(out, time, 14);
  append_hex(out, pid, 5);
  append_hex(out, tid, 5);
  append_padded(out, level_name, 10);
  // The channel column is measured from here, brackets included: "bl" gives "[bl]", 4 characters,
  // so 8 spaces follow. From 12 characters on, nothing is added.
  const size_t start = out.size();
  out += '[';
  out += channel;
  out += ']';
  const size_t bracketed = out.size() - start;
  if (bracketed < 12) out.append(12 - bracketed, ' ');
}

// Inserts channel as given between single quotes, so callers must pass it already escaped, or a
// quote in it would end the attribute.
void xml_event_open(std::string& out, const std::string& time, const char* level_name,
                    std::string_view channel, std::uint32_t pid, std::uint32_t tid) {
  out += "\t<event time='";
  out += time;
  out += "' level='";
  out += level_name;
  out += "' subsys='";
  out += channel;
  out += "' pid='";
  append_hex(out, pid, 0);
  out += "' tid='";
  append_hex(out, tid, 0);
  out += "'>";
}

}  // namespace

std::string default_log_layout::format(const log_event& event) const {
  std::string out;
  // 45 allows for the 34 characters of the first four columns, the brackets, some padding and CR
  // LF. It only saves reallocations; the string still grows if needed.
  out.reserve(45 + event.subsystem.size() + event.text.size());
  basic_columns(out, detail::record_time_text(event.timestamp.time, event.timestamp.millitm),
                event.process_id, event.thread_id, priority::name_of(event.level), event.subsystem);
  out += event.text;
  out += "\r\n";
  return out;
}

std::string default_log_layout::header_at(const log_moment& m) const {
  std::string out;
  basic_columns(out, detail::record_time_text(m.time.time, m.time.millitm), m.process_id,
                m.thread_id, "info", "logger");
  out += "start on '";
  out += detail::moment_text(m.time);
  out += "' pid='";
  append_decimal(out, m.process_id);
  out += "'\r\n";
  return out;
}

std::string default_log_layout::footer_at(const log_moment& m) const {
  std::string out;
  basic_columns(out, detail::record_time_text(m.time.time, m.time.millitm), m.process_id,
                m.thread_id, "info", "logger");
  out += "end on '";
  out += detail::moment_text(m.time);
  out += "'\r\n";
  return out;
}

std::string xml_log_layout::format(const log_event& event) const {
  std::string out;
  // The escaped channel is a temporary that lives until this call ends, which is long enough for
  // the view parameter that refers to it.
  xml_event_open(out, detail::record_time_text(event.timestamp.time, event.timestamp.millitm),
                 priority::name_of(event.level), detail::xml_escape(event.subsystem),
                 event.process_id, event.thread_id);
  out += detail::xml_escape(event.text);
  out += "</event>\r\n";
  return out;
}

std::string xml_log_layout::header_at(const log_moment& m) const {
  std::string out = "<?xml version='1.0' ?>\r\n<trace>\r\n";
  xml_event_open(out, detail::record_time_text(m.time.time, m.time.millitm), "info", "logger",
                 m.process_id, m.thread_id);
  out += "start on '";
  out += detail::moment_text(m.time);
  out += "' pid='";
  append_decimal(out, m.process_id);
  out += "'</event>\r\n";
  return out;
}

std::string xml_log_layout::footer_at(const log_moment& m) const {
  std::string out;
  xml_event_open(out, detail::record_time_text(m.time.time, m.time.millitm), "info", "logger",
                 m.process_id, m.thread_id);
  out += "end on '";
  out += detail::moment_text(m.time);
  out += "'</event>\r\n</trace>";
  return out;
}

}  // namespace logging
