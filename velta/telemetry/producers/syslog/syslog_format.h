// The texts a syslog receiver gets: one event as a record of named fields,
// written as a CEF or LEEF line or as an RFC 5424 line with structured data,
// behind a syslog header, with every value escaped as its format asks and
// bounded so that no text of a monitored program can break or bloat a line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace VELTA::BL::Syslog {

// A value longer than this (in UTF-8 bytes, escaped) is cut and ends with
// the cut mark.
inline constexpr std::size_t kMaxValueBytes = 2048;
// The whole message (header and payload, without the TCP frame): what every
// receiver takes by default (rsyslog's 8 KiB) and what fits a datagram.
inline constexpr std::size_t kMaxMessageBytes = 8192;
inline constexpr char kCutMark[] = "...";

inline constexpr char kVendor[] = "LumetricaLab";
inline constexpr char kProduct[] = "VELTA";
inline constexpr char kAppName[] = "velta";
// The structured-data id of the RFC 5424 lines (our private enterprise number).
inline constexpr char kStructuredDataId[] = "velta@52718";

enum class Format { kRfc5424 = 0, kCef = 1, kLeef = 2 };

// One named value; the LEEF name where that dictionary has its own.
struct Field {
  const char* key;
  const char* leef_key;
  std::wstring value;
};

// One event: its wire type, the CEF severity (0-10) and the fields, the most
// telling first (a line too long for the bound loses its last fields).
struct Record {
  std::int32_t code = 0;
  const char* name = "";
  int severity = 3;
  std::uint64_t time_stamp = 0;  // 100-ns units since 1970 (UTC)
  std::vector<Field> fields;
};

// Who sends: the syslog priority parts, this host and the product version.
struct Sender {
  int facility = 13;
  int severity = 5;
  std::string host;     // UTF-8
  std::string version;  // UTF-8
};

// <facility * 8 + severity>; a facility outside 0-23 or a severity outside
// 0-7 takes the setting's default (13, 5).
int Priority(int facility, int severity);

// The escapes of each place, on UTF-8 text. A CEF header field: backslash
// and pipe escaped, line breaks made blanks. A CEF extension value:
// backslash, equals sign and line breaks (\n, \r) escaped. A LEEF value:
// backslash, equals sign, tab and line breaks escaped. An RFC 5424
// parameter value: backslash, quote and closing bracket escaped, line breaks
// written as \n and \r. Every other control character becomes '?'.
std::string EscapeCefHeader(const std::string& text);
std::string EscapeCefValue(const std::string& text);
std::string EscapeLeefValue(const std::string& text);
std::string EscapeStructuredValue(const std::string& text);

// The whole message for the format, at most kMaxMessageBytes.
std::string FormatMessage(Format format, const Sender& sender, const Record& record);

// The syslog timestamps of an event time (100-ns units since 1970, UTC):
// "Mmm dd hh:mm:ss" (RFC 3164) and "yyyy-mm-ddThh:mm:ss.mmmZ" (RFC 5424).
std::string Rfc3164Time(std::uint64_t time_stamp);
std::string Rfc5424Time(std::uint64_t time_stamp);

// The TCP frame of RFC 6587 (octet counting): "<length> <message>".
std::string OctetCounted(const std::string& message);

// A host name as the syslog header takes it: printable ASCII without
// blanks, "-" when nothing is left.
std::string HeaderHostName(const std::string& host);

}  // namespace VELTA::BL::Syslog
