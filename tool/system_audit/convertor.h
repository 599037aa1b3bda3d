// The service-wide text forms of binary host data: bytes in hexadecimal and
// Base64, SIDs, FILETIMEs as Unix times and ISO 8601 texts, version numbers
// and logon-session ids. Most come in a narrow and a wide form with the same
// content.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace platform::security {
struct LUID;
}

namespace system_audit::convertor {

using byte_list = std::vector<std::uint8_t>;

// Two lower-case hexadecimal digits per byte, no separators; "" for no data or
// a null pointer.
std::string to_hex_string(const std::uint8_t* data, std::size_t size);
std::string to_hex_string(const byte_list& data);
std::wstring to_hex_wstring(const std::uint8_t* data, std::size_t size);
std::wstring to_hex_wstring(const byte_list& data);
// Pairs of hexadecimal digits (white space between them skipped); a text that
// is not one gives an empty list. Never raises.
byte_list from_hex_string(std::string_view text);
byte_list from_hex_wstring(std::wstring_view text);

inline constexpr std::size_t kAllBytes = std::numeric_limits<std::size_t>::max();
// Standard Base64 with "=" padding of the first min(size, limit) bytes, without
// line breaks.
std::string to_base64_string(const byte_list& data, std::size_t limit = kAllBytes);
std::wstring to_base64_wstring(const byte_list& data, std::size_t limit = kAllBytes);
std::wstring to_base64_wstring(const std::uint8_t* data, std::size_t size,
                               std::size_t limit = kAllBytes);
// Standard Base64 (white space skipped); a text that is not one gives an empty
// list. Never raises.
byte_list from_base64_string(std::string_view text);

// "S-1-..." of a binary SID; bytes that are not one whole SID raise
// error::win32exception (ERROR_INVALID_SID).
std::wstring sid_to_string(const byte_list& sid);
std::string sid_to_string_a(const byte_list& sid);
// The binary SID of "S-1-..."; "" gives an empty list; a malformed text raises
// error::win32exception "Unable to convert string sid to binary".
byte_list string_sid_to_sid(const std::wstring& sid);
// "SidTypeUser", ... for a SID_NAME_USE; "SidTypeUnknown" for other numbers.
std::wstring sid_type_to_string(int sid_type);

// Seconds since 1970 to a FILETIME, modulo 2^64.
std::uint64_t unix_time_to_filetime(std::int64_t unix_time);
// Whole seconds (milliseconds) since 1970, rounded down: negative before 1970;
// a zero FILETIME gives 0.
std::int64_t filetime_to_unix_time(std::uint64_t filetime);
std::int64_t filetime_to_unix_time_ms(std::uint64_t filetime);
// 100-nanosecond units since 1970 (negative before), without a case for 0.
std::int64_t filetime_to_unix_time_100ns(std::uint64_t filetime);
std::uint64_t unix_time_100ns_to_filetime(std::int64_t time_100ns);

// "YYYY-MM-DDThh:mm:ssZ" in UTC; a FILETIME at or above 2^63, which has no
// calendar date, gives "0000-00-00T00:00:00Z".
std::string filetime_to_string(std::uint64_t filetime);
std::wstring filetime_to_wstring(std::uint64_t filetime);
std::string unix_time_to_string(std::int64_t unix_time);
std::wstring unix_time_to_wstring(std::int64_t unix_time);
// "YYYY-MM-DDThh:mm:ss.nnnnnnnnnZ": nine digits of nanoseconds.
std::string filetime_to_precise_string(std::uint64_t filetime);
std::wstring filetime_to_precise_wstring(std::uint64_t filetime);
std::string unix_time_100ns_to_precise_string(std::int64_t time_100ns);
std::wstring unix_time_100ns_to_precise_wstring(std::int64_t time_100ns);
// The sensor interface's name of the wide precise form of a 1970-based time.
inline std::wstring time_to_iso_wstring(std::uint64_t time_since_1970) {
  return unix_time_100ns_to_precise_wstring(static_cast<std::int64_t>(time_since_1970));
}

// Reads `text` by a time format of %Y, %m, %d, %H, %M, %S and literal
// characters (compared exactly) as UTC; false when it does not fit.
bool string_to_filetime(const std::wstring& text, const std::wstring& format,
                        std::uint64_t& filetime);
// "2020-01-02t03:04:05z", then "2020-01-02T03:04:05Z".
bool iso8601_to_filetime(const std::wstring& text, std::uint64_t& filetime);

// Four 16-bit parts in decimal, most significant first ("1.2.3.4").
std::string version_to_string(std::uint64_t version);
std::wstring version_to_wstring(std::uint64_t version);
// "0x1f" (lower case, no padding); "0" for 0.
std::string uint64_to_hex_string(std::uint64_t value);
// "hhhhhhhh:llllllll", each part eight lower-case hexadecimal digits.
std::wstring luid_to_wstring(const platform::security::LUID& luid);

}  // namespace system_audit::convertor
