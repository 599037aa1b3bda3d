// The texts every visit of the event writer and every look-up shares: event
// times on the tables' scale, wide texts in UTF-8, end points, hexadecimal
// hashes, and the registry-key filter's pattern.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace VELTA::kill_chain {

// 1601-01-01 to 1970-01-01 in 100-nanosecond units.
inline constexpr std::uint64_t kFileTimeOf1970 = 116444736000000000ull;

// An event time (100-ns units since 1970) on the FILETIME scale of the rows.
inline std::uint64_t RowTime(std::uint64_t event_time) {
  return event_time + kFileTimeOf1970;
}

// The UTF-8 form of a wide text as WideCharToMultiByte(CP_UTF8) gives it
// without WC_ERR_INVALID_CHARS: an unpaired surrogate becomes U+FFFD, so no
// text (an attacker's registry key, say) makes the event fail.
std::string Utf8(std::wstring_view text);

// "[address]:port" for IPv6, otherwise "address:port".
std::string FormatEndpoint(const std::string& address, std::uint16_t port, bool ipv6);

// Lower-case hexadecimal without separators; no bytes give "".
std::string HexText(const std::vector<std::uint8_t>& bytes);

// A code in hexadecimal with the prefix 0x, lower-case; zero as "0".
std::string ShowbaseHex(std::uint64_t value);

// Whether two names are equal as the text index compares them: ASCII letters
// without regard to case, every other byte as it is.
bool SameIndexedName(std::string_view a, std::string_view b);

}  // namespace VELTA::kill_chain
