#include "velta/telemetry/producers/syslog/syslog_format.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace VELTA::BL::Syslog {

namespace {

constexpr std::uint64_t kTicksPerMillisecond = 10000;
constexpr std::uint64_t kTicksPerSecond = 10000000;

// How one character is written in a place: its escape, or the character.
using Escape = const char* (*)(char c);

const char* CefHeaderEscape(char c) {
  switch (c) {
    case '\\':
      return "\\\\";
    case '|':
      return "\\|";
    case '\r':
    case '\n':
      return " ";
    default:
      return nullptr;
  }
}

const char* CefValueEscape(char c) {
  switch (c) {
    case '\\':
      return "\\\\";
    case '=':
      return "\\=";
    case '\r':
      return "\\r";
    case '\n':
      return "\\n";
    default:
      return nullptr;
  }
}

const char* LeefValueEscape(char c) {
  switch (c) {
    case '\t':
      return "\\t";
    default:
      return CefValueEscape(c);
  }
}

const char* StructuredValueEscape(char c) {
  switch (c) {
    case '\\':
      return "\\\\";
    case '"':
      return "\\\"";
    case ']':
      return "\\]";
    case '\r':
      return "\\r";
    case '\n':
      return "\\n";
    default:
      return nullptr;
  }
}

// The UTF-8 length of the sequence a lead byte starts; 0 for a byte that
// cannot start one.
std::size_t SequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 0;
}

// Escapes UTF-8 text into `out`, adding at most `limit` bytes: a text that
// does not fit is cut at a whole character (never inside an escape) and ends
// with the cut mark. Bytes that are not well-formed UTF-8 become '?'.
void AppendEscaped(std::string& out, const std::string& text, Escape escape, std::size_t limit) {
  const std::size_t mark = std::strlen(kCutMark);
  const std::size_t start = out.size();
  std::size_t cut_at = std::string::npos;  // where the text is cut when it does not fit
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = SequenceLength(lead);
    bool valid = length != 0 && i + length <= text.size();
    for (std::size_t k = 1; valid && k < length; ++k)
      valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    // The piece this character is written as.
    const char* piece = text.data() + i;
    std::size_t size = length;
    if (!valid) {
      piece = "?";
      size = 1;
      length = 1;
    } else if (length == 1) {
      if (const char* escaped = escape(text[i])) {
        piece = escaped;
        size = std::strlen(escaped);
      } else if (lead < 0x20 || lead == 0x7F) {
        piece = "?";
      }
    }
    const std::size_t used = out.size() - start;
    if (cut_at == std::string::npos && used + size + mark > limit) cut_at = out.size();
    if (used + size > limit) {
      out.resize(cut_at);
      if (limit >= mark) out += kCutMark;
      return;
    }
    out.append(piece, size);
    i += length;
  }
}

std::string Escaped(const std::string& text, Escape escape) {
  std::string out;
  AppendEscaped(out, text, escape, std::string::npos);
  return out;
}

// UTF-8 of wide text; what is no Unicode scalar value becomes U+FFFD.
std::string Utf8(const std::wstring& text) {
  std::string out;
  out.reserve(text.size());
  for (wchar_t wc : text) {
    auto c = static_cast<std::uint32_t>(wc);
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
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

// The pairs of an extension, in the record's order, as long as they fit
// `budget` bytes: a value that does not fit whole is cut to what is left,
// and the pairs after it are left out.
void AppendPairs(std::string& out, const Record& record, bool leef, Escape escape,
                 char separator, std::size_t budget) {
  const std::size_t start = out.size();
  bool first = true;
  auto add = [&](const char* key, const std::string& value) {
    const std::size_t used = out.size() - start;
    const std::size_t head = (first ? 0 : 1) + std::strlen(key) + 1;
    // A pair needs room for its name and at least the cut mark.
    if (used + head + std::strlen(kCutMark) > budget) return false;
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
  const std::string time = std::to_string(Milliseconds(record.time_stamp));
  if (!add(leef ? "devTime" : "rt", time)) return;
  for (const Field& field : record.fields) {
    const char* key = leef && field.leef_key ? field.leef_key : field.key;
    // A value cut to the room left is the last pair of the line.
    if (!add(key, Utf8(field.value))) return;
  }
}

std::string CefLine(const Sender& sender, const Record& record) {
  char severity[8];
  std::snprintf(severity, sizeof severity, "%d", record.severity);
  std::string out = "CEF:0|" + EscapeCefHeader(kVendor) + "|" + EscapeCefHeader(kProduct) + "|" +
                    EscapeCefHeader(sender.version) + "|" + std::to_string(record.code) + "|" +
                    EscapeCefHeader(record.name) + "|" + severity + "|";
  return out;
}

std::string LeefLine(const Sender& sender, const Record& record) {
  return "LEEF:1.0|" + EscapeCefHeader(kVendor) + "|" + EscapeCefHeader(kProduct) + "|" +
         EscapeCefHeader(sender.version) + "|" + EscapeCefHeader(record.name) + "|";
}

}  // namespace

int Priority(int facility, int severity) {
  if (facility < 0 || facility > 23) facility = 13;
  if (severity < 0 || severity > 7) severity = 5;
  return facility * 8 + severity;
}

std::string EscapeCefHeader(const std::string& text) {
  return Escaped(text, CefHeaderEscape);
}

std::string EscapeCefValue(const std::string& text) {
  return Escaped(text, CefValueEscape);
}

std::string EscapeLeefValue(const std::string& text) {
  return Escaped(text, LeefValueEscape);
}

std::string EscapeStructuredValue(const std::string& text) {
  return Escaped(text, StructuredValueEscape);
}

std::string Rfc3164Time(std::uint64_t time_stamp) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::tm t = UtcOf(time_stamp);
  char text[32];
  std::snprintf(text, sizeof text, "%s %2d %02d:%02d:%02d", kMonths[t.tm_mon % 12], t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec);
  return text;
}

std::string Rfc5424Time(std::uint64_t time_stamp) {
  const std::tm t = UtcOf(time_stamp);
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03uZ", t.tm_year + 1900,
                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                static_cast<unsigned>(Milliseconds(time_stamp) % 1000));
  return text;
}

std::string HeaderHostName(const std::string& host) {
  std::string out;
  for (char c : host) {
    if (c > ' ' && c < 0x7F) out.push_back(c);
  }
  if (out.size() > 255) out.resize(255);
  return out.empty() ? "-" : out;
}

std::string OctetCounted(const std::string& message) {
  return std::to_string(message.size()) + " " + message;
}

std::string FormatMessage(Format format, const Sender& sender, const Record& record) {
  const std::string pri = "<" + std::to_string(Priority(sender.facility, sender.severity)) + ">";
  const std::string host = HeaderHostName(sender.host);
  std::string out;
  out.reserve(512);
  if (format == Format::kRfc5424) {
    out = pri + "1 " + Rfc5424Time(record.time_stamp) + " " + host + " " + kAppName + " - " +
          HeaderHostName(record.name) + " [" + kStructuredDataId + " ";
    // Room for the closing bracket; values are quoted.
    const std::size_t budget = kMaxMessageBytes > out.size() + 1 ? kMaxMessageBytes - out.size() - 1 : 0;
    const std::size_t start = out.size();
    bool first = true;
    auto add = [&](const char* key, const std::string& value) {
      const std::size_t used = out.size() - start;
      const std::size_t head = (first ? 0 : 1) + std::strlen(key) + 3;  // key="" and a blank
      if (used + head + std::strlen(kCutMark) > budget) return false;
      if (!first) out.push_back(' ');
      out += key;
      out += "=\"";
      const std::size_t room = budget - used - head;
      const std::size_t before = out.size();
      AppendEscaped(out, value, StructuredValueEscape, room < kMaxValueBytes ? room : kMaxValueBytes);
      out.push_back('"');
      first = false;
      return out.size() - before - 1 < room || value.empty();
    };
    if (add("rt", std::to_string(Milliseconds(record.time_stamp)))) {
      for (const Field& field : record.fields) {
        if (!add(field.key, Utf8(field.value))) break;
      }
    }
    out.push_back(']');
    return out;
  }
  out = pri + Rfc3164Time(record.time_stamp) + " " + host + " ";
  const bool leef = format == Format::kLeef;
  out += leef ? LeefLine(sender, record) : CefLine(sender, record);
  const std::size_t budget = kMaxMessageBytes > out.size() ? kMaxMessageBytes - out.size() : 0;
  AppendPairs(out, record, leef, leef ? LeefValueEscape : CefValueEscape, leef ? '\t' : ' ',
              budget);
  // The leading pairs always fit; a header of outside text that alone
  // passes the bound is cut too.
  if (out.size() > kMaxMessageBytes) out.resize(kMaxMessageBytes);
  return out;
}

}  // namespace VELTA::BL::Syslog
