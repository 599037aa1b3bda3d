#include "logging/pipe_record.h"

#include <charconv>
#include <cstring>
#include <vector>

namespace logging {

namespace detail {

namespace {

bool is_escape_letter(char c) {
  return c == 't' || c == 'r' || c == 'n' || c == '\\';
}
bool is_escaped_control(char c) {
  return c == '\t' || c == '\r' || c == '\n';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

template <class T>
bool parse_number(std::string_view text, T* value) {
  if (text.empty()) return false;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), *value);
  return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

std::vector<std::string_view> split_tabs(std::string_view message) {
  std::vector<std::string_view> fields;
  for (;;) {
    const auto tab = message.find('\t');
    fields.push_back(message.substr(0, tab));
    if (tab == std::string_view::npos) break;
    message.remove_prefix(tab + 1);
  }
  return fields;
}

}  // namespace

std::string escape_pipe_field(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\\': {
        // Only a backslash that a reader could take for the start of an
        // escape is doubled.
        const bool ambiguous = i + 1 < text.size() &&
                               (is_escape_letter(text[i + 1]) || is_escaped_control(text[i + 1]));
        out += ambiguous ? "\\\\" : "\\";
        break;
      }
      default:
        out += c;
        break;
    }
  }
  return out;
}

std::string unescape_pipe_field(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && is_escape_letter(text[i + 1])) {
      const char e = text[++i];
      out += e == 't' ? '\t' : e == 'r' ? '\r' : e == 'n' ? '\n' : '\\';
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string time_buffer_hex(const log_time_buffer& time) {
  unsigned char bytes[16] = {};
  const auto time_value = static_cast<std::uint64_t>(time.time);
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(time_value >> (8 * i));
  const auto put16 = [&](int at, std::uint16_t v) {
    bytes[at] = static_cast<unsigned char>(v);
    bytes[at + 1] = static_cast<unsigned char>(v >> 8);
  };
  put16(8, time.millitm);
  put16(10, static_cast<std::uint16_t>(time.timezone));
  put16(12, static_cast<std::uint16_t>(time.dstflag));
  // Bytes 14 and 15 are padding of the runtime's structure; we send zeros.
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out(32, '0');
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xF];
  }
  return out;
}

bool parse_time_buffer_hex(std::string_view hex, log_time_buffer* time) {
  if (hex.size() != 32) return false;
  unsigned char bytes[16];
  for (int i = 0; i < 16; ++i) {
    const int hi = hex_value(hex[2 * i]);
    const int lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  std::uint64_t t = 0;
  for (int i = 7; i >= 0; --i) t = t << 8 | bytes[i];
  time->time = static_cast<std::int64_t>(t);
  time->millitm = static_cast<std::uint16_t>(bytes[8] | bytes[9] << 8);
  time->timezone = static_cast<std::int16_t>(bytes[10] | bytes[11] << 8);
  time->dstflag = static_cast<std::int16_t>(bytes[12] | bytes[13] << 8);
  return true;
}

}  // namespace detail

std::string format_pipe_record(const log_event& event) {
  std::string out = "evt:\t";
  out += detail::escape_pipe_field(event.subsystem);
  out += '\t';
  out += detail::escape_pipe_field(event.text);
  out += '\t';
  out += std::to_string(event.level);
  out += '\t';
  out += detail::time_buffer_hex(event.timestamp);
  out += '\t';
  out += std::to_string(event.clock);
  out += '\t';
  out += std::to_string(event.thread_id);
  out += '\t';
  out += std::to_string(event.process_id);
  return out;
}

bool read_pipe_record_short(std::string_view message, pipe_record* record) {
  const auto fields = detail::split_tabs(message);
  if (fields.size() < 3 || fields[0] != "evt:") return false;
  record->subsystem = detail::unescape_pipe_field(fields[1]);
  record->text = detail::unescape_pipe_field(fields[2]);
  return true;
}

bool read_pipe_record(std::string_view message, pipe_record* record) {
  const auto fields = detail::split_tabs(message);
  if (fields.size() != 8 || fields[0] != "evt:") return false;
  pipe_record r;
  r.subsystem = detail::unescape_pipe_field(fields[1]);
  r.text = detail::unescape_pipe_field(fields[2]);
  if (!detail::parse_number(fields[3], &r.level)) return false;
  if (!detail::parse_time_buffer_hex(fields[4], &r.timestamp)) return false;
  if (!detail::parse_number(fields[5], &r.clock)) return false;
  if (!detail::parse_number(fields[6], &r.thread_id)) return false;
  if (!detail::parse_number(fields[7], &r.process_id)) return false;
  *record = std::move(r);
  return true;
}

}  // namespace logging
