#include "velta/telemetry/producers/syslog/syslog_format.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>

namespace VELTA::BL::Syslog {

namespace {

constexpr std::uint64_t kTicksPerMillisecond = 10000;
constexpr std::uint64_t kTicksPerSecond = 10000000;

constexpr std::size_t kCutMarkLength = sizeof(kCutMark) - 1;

// How each ASCII character is written in a place: null for the character
// itself, else its escape ("?" for a control character without one).
struct EscapeTable {
  const char* ascii[128] = {};
};

constexpr EscapeTable MakeTable(char place) {
  EscapeTable table;
  for (int c = 0; c < 0x20; ++c) table.ascii[c] = "?";
  table.ascii[0x7F] = "?";
  table.ascii[static_cast<int>('\\')] = "\\\\";
  switch (place) {
    case 'h':  // a CEF or LEEF header field
      table.ascii[static_cast<int>('|')] = "\\|";
      table.ascii[static_cast<int>('\r')] = " ";
      table.ascii[static_cast<int>('\n')] = " ";
      break;
    case 'l':  // a LEEF attribute value
      table.ascii[static_cast<int>('\t')] = "\\t";
      [[fallthrough]];
    case 'c':  // a CEF extension value
      table.ascii[static_cast<int>('=')] = "\\=";
      table.ascii[static_cast<int>('\r')] = "\\r";
      table.ascii[static_cast<int>('\n')] = "\\n";
      break;
    default:  // an RFC 5424 parameter value
      table.ascii[static_cast<int>('"')] = "\\\"";
      table.ascii[static_cast<int>(']')] = "\\]";
      table.ascii[static_cast<int>('\r')] = "\\r";
      table.ascii[static_cast<int>('\n')] = "\\n";
      break;
  }
  return table;
}

constexpr EscapeTable kCefHeader = MakeTable('h');
constexpr EscapeTable kCefValue = MakeTable('c');
constexpr EscapeTable kLeefValue = MakeTable('l');
constexpr EscapeTable kStructuredValue = MakeTable('s');

// What stands for a byte that is not well-formed UTF-8 in a decoded text:
// no Unicode scalar value, so it is written as '?'.
constexpr wchar_t kNotUtf8 = static_cast<wchar_t>(0x7FFFFFFF);

// The UTF-8 of one scalar value into `bytes`; its length.
std::size_t EncodeUtf8(std::uint32_t c, char* bytes) {
  if (c < 0x800) {
    bytes[0] = static_cast<char>(0xC0 | (c >> 6));
    bytes[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    bytes[0] = static_cast<char>(0xE0 | (c >> 12));
    bytes[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    bytes[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  bytes[0] = static_cast<char>(0xF0 | (c >> 18));
  bytes[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  bytes[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  bytes[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

// Escapes wide text into `out` as UTF-8, adding at most `limit` bytes: a
// text that does not fit is cut at a whole character (never inside an
// escape) and ends with the cut mark. What is no Unicode scalar value (a
// lone surrogate, a byte that was no UTF-8) becomes '?'.
void AppendEscaped(std::string& out, std::wstring_view text, const EscapeTable& table,
                   std::size_t limit) {
  const std::size_t mark = kCutMarkLength;
  const std::size_t start = out.size();
  // Room for the whole text at its longest (four bytes a character) with
  // the mark: no character needs the bound checked, and the bytes are
  // written straight into the string's room.
  if (limit >= mark && (limit - mark) / 4 >= text.size()) {
    out.resize(start + text.size() * 4);
    char* at = out.data() + start;
    for (wchar_t wc : text) {
      const auto c = static_cast<std::uint32_t>(wc);
      if (c < 0x80) {
        const char* escaped = table.ascii[c];
        if (escaped == nullptr) {
          *at++ = static_cast<char>(c);
        } else {
          *at++ = escaped[0];
          if (escaped[1] != 0) *at++ = escaped[1];
        }
      } else if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        *at++ = '?';
      } else {
        at += EncodeUtf8(c, at);
      }
    }
    out.resize(static_cast<std::size_t>(at - out.data()));
    return;
  }
  std::size_t cut_at = std::string::npos;  // where the text is cut when it does not fit
  char bytes[4];
  for (wchar_t wc : text) {
    const auto c = static_cast<std::uint32_t>(wc);
    const char* piece = bytes;
    std::size_t size = 1;
    if (c < 0x80) {
      piece = table.ascii[c];
      if (piece == nullptr) {
        bytes[0] = static_cast<char>(c);
        piece = bytes;
      } else {
        size = piece[1] == 0 ? 1 : 2;
      }
    } else if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      piece = "?";
    } else {
      size = EncodeUtf8(c, bytes);
    }
    const std::size_t used = out.size() - start;
    if (cut_at == std::string::npos && used + size + mark > limit) cut_at = out.size();
    if (used + size > limit) {
      out.resize(cut_at);
      if (limit >= mark) out += kCutMark;
      return;
    }
    out.append(piece, size);
  }
}

// Wide text of UTF-8, each byte that is no part of a well-formed sequence
// as kNotUtf8.
std::wstring DecodeUtf8(const std::string& text) {
  std::wstring out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = lead < 0x80             ? 1
                         : (lead & 0xE0) == 0xC0 ? 2
                         : (lead & 0xF0) == 0xE0 ? 3
                         : (lead & 0xF8) == 0xF0 ? 4
                                                 : 0;
    bool valid = length != 0 && i + length <= text.size();
    for (std::size_t k = 1; valid && k < length; ++k)
      valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    if (!valid) {
      out.push_back(kNotUtf8);
      ++i;
      continue;
    }
    std::uint32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k)
      c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out.push_back(static_cast<wchar_t>(c));
    i += length;
  }
  return out;
}

std::string Escaped(const std::string& text, const EscapeTable& table) {
  std::string out;
  AppendEscaped(out, DecodeUtf8(text), table, std::string::npos);
  return out;
}

std::tm UtcOf(std::uint64_t time_stamp) {
  const auto seconds = static_cast<std::time_t>(time_stamp / kTicksPerSecond);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  return parts;
}

std::uint64_t Milliseconds(std::uint64_t time_stamp) {
  return time_stamp / kTicksPerMillisecond;
}

// The decimal digits of a number in `room`.
std::wstring_view DecimalText(std::uint64_t value, wchar_t (&room)[24]) {
  std::size_t at = 24;
  do {
    room[--at] = static_cast<wchar_t>(L'0' + value % 10);
    value /= 10;
  } while (value != 0);
  return std::wstring_view(room + at, 24 - at);
}

// The pairs of an extension, in the record's order, as long as they fit
// `budget` bytes: a value that does not fit whole is cut to what is left,
// and the pairs after it are left out.
void AppendPairs(std::string& out, const Record& record, bool leef, const EscapeTable& escape,
                 char separator, std::size_t budget) {
  const std::size_t start = out.size();
  bool first = true;
  auto add = [&](const char* key, std::wstring_view value) {
    const std::size_t used = out.size() - start;
    const std::size_t head = (first ? 0 : 1) + std::strlen(key) + 1;
    // A pair needs room for its name and at least the cut mark.
    if (used + head + kCutMarkLength > budget) return false;
    if (!first) out.push_back(separator);
    out += key;
    out.push_back('=');
    const std::size_t room = budget - used - head;
    const std::size_t before = out.size();
    AppendEscaped(out, value, escape, room < kMaxValueBytes ? room : kMaxValueBytes);
    first = false;
    // A cut value ends the line: what follows would not fit either.
    return out.size() - before < room || value.empty();
  };
  wchar_t time[24];
  if (!add(leef ? "devTime" : "rt", DecimalText(Milliseconds(record.time_stamp), time))) return;
  for (const Field& field : record.fields) {
    const char* key = leef && field.leef_key ? field.leef_key : field.key;
    // A value cut to the room left is the last pair of the line.
    if (!add(key, field.value)) return;
  }
}

// A header field: as it is when nothing in it needs an escape (our own
// names, a version), escaped otherwise.
void AppendHeaderField(std::string& out, const std::string& text) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x80 && kCefHeader.ascii[u] != nullptr) {
      out += EscapeCefHeader(text);
      out.push_back('|');
      return;
    }
  }
  out += text;
  out.push_back('|');
}

void AppendDecimal(std::string& out, std::uint64_t value) {
  char digits[24];
  std::size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) out.push_back(digits[--n]);
}

void AppendTwoDigits(std::string& out, int value, char pad) {
  out.push_back(value < 10 ? pad : static_cast<char>('0' + value / 10 % 10));
  out.push_back(static_cast<char>('0' + value % 10));
}

// "Mmm dd hh:mm:ss" (the day padded with a blank).
void AppendRfc3164Time(std::string& out, std::uint64_t time_stamp) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::tm t = UtcOf(time_stamp);
  out += kMonths[t.tm_mon % 12];
  out.push_back(' ');
  AppendTwoDigits(out, t.tm_mday, ' ');
  out.push_back(' ');
  AppendTwoDigits(out, t.tm_hour, '0');
  out.push_back(':');
  AppendTwoDigits(out, t.tm_min, '0');
  out.push_back(':');
  AppendTwoDigits(out, t.tm_sec, '0');
}

void AppendHostName(std::string& out, const std::string& host) {
  const std::size_t start = out.size();
  for (char c : host) {
    if (c > ' ' && c < 0x7F && out.size() - start < 255) out.push_back(c);
  }
  if (out.size() == start) out.push_back('-');
}

}  // namespace

int Priority(int facility, int severity) {
  if (facility < 0 || facility > 23) facility = 13;
  if (severity < 0 || severity > 7) severity = 5;
  return facility * 8 + severity;
}

std::string EscapeCefHeader(const std::string& text) {
  return Escaped(text, kCefHeader);
}

std::string EscapeCefValue(const std::string& text) {
  return Escaped(text, kCefValue);
}

std::string EscapeLeefValue(const std::string& text) {
  return Escaped(text, kLeefValue);
}

std::string EscapeStructuredValue(const std::string& text) {
  return Escaped(text, kStructuredValue);
}

std::string Rfc3164Time(std::uint64_t time_stamp) {
  std::string text;
  AppendRfc3164Time(text, time_stamp);
  return text;
}

std::string Rfc5424Time(std::uint64_t time_stamp) {
  const std::tm t = UtcOf(time_stamp);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03uZ", t.tm_year + 1900,
                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                static_cast<unsigned>(Milliseconds(time_stamp) % 1000));
  return text;
}

std::string HeaderHostName(const std::string& host) {
  std::string out;
  AppendHostName(out, host);
  return out;
}

std::string OctetCounted(const std::string& message) {
  return std::to_string(message.size()) + " " + message;
}

std::string FormatMessage(Format format, const Sender& sender, const Record& record) {
  std::string out;
  out.reserve(1024);
  if (format == Format::kRfc5424) {
    const std::string pri = "<" + std::to_string(Priority(sender.facility, sender.severity)) + ">";
    const std::string host = HeaderHostName(sender.host);
    out = pri + "1 " + Rfc5424Time(record.time_stamp) + " " + host + " " + kAppName + " - " +
          HeaderHostName(record.name) + " [" + kStructuredDataId + " ";
    // Room for the closing bracket; values are quoted.
    const std::size_t budget =
        kMaxMessageBytes > out.size() + 1 ? kMaxMessageBytes - out.size() - 1 : 0;
    const std::size_t start = out.size();
    bool first = true;
    auto add = [&](const char* key, std::wstring_view value) {
      const std::size_t used = out.size() - start;
      const std::size_t head = (first ? 0 : 1) + std::strlen(key) + 3;  // key="" and a blank
      if (used + head + kCutMarkLength > budget) return false;
      if (!first) out.push_back(' ');
      out += key;
      out += "=\"";
      const std::size_t room = budget - used - head;
      const std::size_t before = out.size();
      AppendEscaped(out, value, kStructuredValue, room < kMaxValueBytes ? room : kMaxValueBytes);
      out.push_back('"');
      first = false;
      return out.size() - before - 1 < room || value.empty();
    };
    const std::string time = std::to_string(Milliseconds(record.time_stamp));
    if (add("rt", std::wstring(time.begin(), time.end()))) {
      for (const Field& field : record.fields) {
        if (!add(field.key, field.value)) break;
      }
    }
    out.push_back(']');
    return out;
  }
  out.push_back('<');
  AppendDecimal(out, static_cast<std::uint64_t>(Priority(sender.facility, sender.severity)));
  out.push_back('>');
  AppendRfc3164Time(out, record.time_stamp);
  out.push_back(' ');
  AppendHostName(out, sender.host);
  out.push_back(' ');
  const bool leef = format == Format::kLeef;
  out += leef ? "LEEF:1.0|" : "CEF:0|";
  // Our own names: nothing in them to escape.
  out += kVendor;
  out.push_back('|');
  out += kProduct;
  out.push_back('|');
  AppendHeaderField(out, sender.version);
  if (!leef) {
    AppendDecimal(out, static_cast<std::uint32_t>(record.code));
    out.push_back('|');
  }
  AppendHeaderField(out, record.name);
  if (!leef) {
    AppendDecimal(out, static_cast<std::uint32_t>(record.severity < 0 ? 0 : record.severity));
    out.push_back('|');
  }
  const std::size_t budget = kMaxMessageBytes > out.size() ? kMaxMessageBytes - out.size() : 0;
  AppendPairs(out, record, leef, leef ? kLeefValue : kCefValue, leef ? '\t' : ' ', budget);
  // The leading pairs always fit; a header of outside text that alone
  // passes the bound is cut too.
  if (out.size() > kMaxMessageBytes) out.resize(kMaxMessageBytes);
  return out;
}

}  // namespace VELTA::BL::Syslog
