// Readers of report keys: a missing key or a value of another JSON type
// raises std::runtime_error, which rejects the whole report.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace web::json {
class value;
}

namespace VELTA::detail {

// A JSON integer read as a signed 32-bit value.
std::int32_t ReadInteger(const web::json::value& object, const char* key);
// A JSON number as an unsigned 64-bit value; a floating-point one is converted.
std::uint64_t ReadNumber(const web::json::value& object, const char* key);
std::wstring ReadText(const web::json::value& object, const char* key);
// Base64 of UTF-8 bytes, cut at the first NUL; *utf8 receives the bytes.
std::wstring ReadEncodedText(const web::json::value& object, const char* key,
                             std::string* utf8 = nullptr);
// An array of texts joined with "|".
std::wstring ReadFrames(const web::json::value& object, const char* key);
// Lower-case hexadecimal digits.
std::string HexText(const std::vector<std::uint8_t>& bytes);

}  // namespace VELTA::detail
