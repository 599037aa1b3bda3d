// Texts the audit records and the sensor interface write: times, versions,
// SIDs and bytes in hexadecimal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace system_audit::convertor {

// 100-nanosecond units since 1970-01-01 UTC as "YYYY-MM-DDThh:mm:ss.nnnnnnnnnZ"
// (nine fraction digits, the last two always 0).
std::wstring time_to_iso_wstring(std::uint64_t time_since_1970);
// A FILETIME (100-nanosecond units since 1601) in the same form; times before
// 1970 come out as 1970-01-01T00:00:00.000000000Z.
std::wstring filetime_to_string(std::uint64_t filetime);

// Two lower-case hexadecimal digits per byte, no separators; empty for no data.
std::wstring to_hex_wstring(const std::uint8_t* data, std::size_t size);
std::wstring to_hex_wstring(const std::vector<std::uint8_t>& data);

// "S-1-..." of a binary SID; throws winapi::last_error (ERROR_INVALID_SID)
// for bytes that are not one whole SID.
std::wstring sid_to_string(const std::vector<std::uint8_t>& sid);

// Four dotted decimal 16-bit parts, most significant first ("2.4.1.0").
std::string version_to_string(std::uint64_t version);

}  // namespace system_audit::convertor
