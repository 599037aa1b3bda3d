// Text forms of the typed values a JSON scalar holds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "component/ozu/result_code.h"

namespace ozu::json {

enum class IntegerKind { kNone, kInt32, kInt64, kUInt32, kUInt64 };

// The integer class of a bare token without ".", "E" or "e", by its length and
// character-wise comparison with the limits; kNone for other tokens.
IntegerKind ClassifyInteger(std::string_view token);

std::string FormatBool(bool value);
result_t ParseBool(std::string_view text, bool* value);

template <class T>
std::string FormatInteger(T value) {
  return std::to_string(value);
}
// Optional "-" and decimal digits; 0x80000040 when malformed, 0x80000077 when
// out of the type's range.
result_t ParseInteger(std::string_view text, std::int32_t* value);
result_t ParseInteger(std::string_view text, std::int64_t* value);
result_t ParseInteger(std::string_view text, std::uint32_t* value);
result_t ParseInteger(std::string_view text, std::uint64_t* value);

// C-locale scientific notation with 16 digits after the point.
std::string FormatDouble(double value);
result_t ParseDouble(std::string_view text, double* value);

// 100-nanosecond units since 1601-01-01 UTC as "YYYY-MM-DD hh:mm:ss.ffffff".
std::string FormatDateTime(std::uint64_t value);
// Accepts a blank or "T" between date and time, an optional fraction and an
// optional "Z" or "+hh:mm"/"-hh:mm" offset (converted to UTC).
result_t ParseDateTime(std::string_view text, std::uint64_t* value);

// Bytes as two lowercase hex digits each, separated by one blank.
std::string FormatBytes(const std::uint8_t* data, std::size_t size);
// Each byte one or two hex digits of either case; blanks separate.
result_t ParseBytes(std::string_view text, std::vector<std::uint8_t>* bytes);

}  // namespace ozu::json
