#include "logging/layout.h"

#include <cstdio>
#include <iomanip>
#include <sstream>

#include "logging/priority.h"
#include "platform/base/local_time.h"
#include "platform/base/process_info.h"

namespace logging {

log_moment current_moment() {
  return log_moment{current_time_buffer(), platform::GetCurrentProcessId(),
                    platform::GetCurrentThreadId()};
}

namespace detail {

std::string record_time_text(std::int64_t seconds, std::uint16_t milliseconds) {
  char clock[16] = "00:00:00";
  if (auto tm = platform::UtcCalendarTime(seconds))
    std::strftime(clock, sizeof(clock), "%H:%M:%S", &*tm);
  char out[32];
  std::snprintf(out, sizeof(out), "%s.%03d", clock, static_cast<int>(milliseconds));
  return out;
}

std::string moment_text(const log_time_buffer& time) {
  char calendar[64] = "00/00/0000 00:00:00";
  // "%x %X" of the C locale, spelled out so the process locale cannot change it.
  if (auto tm = platform::UtcCalendarTime(time.time)) {
    std::strftime(calendar, sizeof(calendar), "%m/%d/%y %H:%M:%S", &*tm);
  }
  char out[96];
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
        out += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
        break;
    }
  }
  return out;
}

}  // namespace detail

namespace {

// The five leading columns of the basic layout.
void basic_columns(std::ostringstream& os, const std::string& time, std::uint32_t pid,
                   std::uint32_t tid, const char* level_name, std::string_view channel) {
  os << std::left << std::setfill(' ');
  os << std::setw(14) << time;
  os << std::hex << std::setw(5) << pid << std::setw(5) << tid << std::dec;
  os << std::setw(10) << level_name;
  std::string bracketed;
  bracketed.reserve(channel.size() + 2);
  bracketed += '[';
  bracketed += channel;
  bracketed += ']';
  os << std::setw(12) << bracketed;
}

void xml_event_open(std::ostringstream& os, const std::string& time, const char* level_name,
                    std::string_view channel, std::uint32_t pid, std::uint32_t tid) {
  os << "\t<event time='" << time << "' level='" << level_name << "' subsys='" << channel
     << "' pid='" << std::hex << pid << "' tid='" << tid << std::dec << "'>";
}

}  // namespace

std::string default_log_layout::format(const log_event& event) const {
  std::ostringstream os;
  basic_columns(os, detail::record_time_text(event.timestamp.time, event.timestamp.millitm),
                event.process_id, event.thread_id, priority::name_of(event.level), event.subsystem);
  os << event.text << "\r\n";
  return os.str();
}

std::string default_log_layout::header_at(const log_moment& m) const {
  std::ostringstream os;
  basic_columns(os, detail::record_time_text(m.time.time, m.time.millitm), m.process_id,
                m.thread_id, "info", "logger");
  os << "start on '" << detail::moment_text(m.time) << "' pid='" << m.process_id << "'\r\n";
  return os.str();
}

std::string default_log_layout::footer_at(const log_moment& m) const {
  std::ostringstream os;
  basic_columns(os, detail::record_time_text(m.time.time, m.time.millitm), m.process_id,
                m.thread_id, "info", "logger");
  os << "end on '" << detail::moment_text(m.time) << "'\r\n";
  return os.str();
}

std::string xml_log_layout::format(const log_event& event) const {
  std::ostringstream os;
  xml_event_open(os, detail::record_time_text(event.timestamp.time, event.timestamp.millitm),
                 priority::name_of(event.level), detail::xml_escape(event.subsystem),
                 event.process_id, event.thread_id);
  os << detail::xml_escape(event.text) << "</event>\r\n";
  return os.str();
}

std::string xml_log_layout::header_at(const log_moment& m) const {
  std::ostringstream os;
  os << "<?xml version='1.0' ?>\r\n<trace>\r\n";
  xml_event_open(os, detail::record_time_text(m.time.time, m.time.millitm), "info", "logger",
                 m.process_id, m.thread_id);
  os << "start on '" << detail::moment_text(m.time) << "' pid='" << m.process_id << "'</event>\r\n";
  return os.str();
}

std::string xml_log_layout::footer_at(const log_moment& m) const {
  std::ostringstream os;
  xml_event_open(os, detail::record_time_text(m.time.time, m.time.millitm), "info", "logger",
                 m.process_id, m.thread_id);
  os << "end on '" << detail::moment_text(m.time) << "'</event>\r\n</trace>";
  return os.str();
}

}  // namespace logging
