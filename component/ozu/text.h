// The framework's own text and number conversions. They report failures as
// result codes and never throw, except the variant accessors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "component/ozu/memory.h"
#include "component/ozu/result_code.h"

namespace ozu::text {

struct NumberFormat {
  std::int32_t width = 0;       // minimum characters, 0 = none
  std::int32_t base = 10;       // 2-36
  std::int32_t precision = -1;  // minimum digits, -1 = none
  std::int32_t align = 1;       // 1 right, 0 internal, -1 left
  char fill = ' ';
  bool show_base = false;
};

namespace detail {
// Digits of `value` with prefix and padding, appended through push_back.
template <class Out>
void AppendDigits(Out& out, std::uint64_t value, const NumberFormat& format,
                  std::string_view prefix) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  const std::uint64_t base = format.base >= 2 && format.base <= 36 ? format.base : 10;
  char digits[64];
  std::size_t n = 0;
  do {
    digits[sizeof(digits) - 1 - n++] = kDigits[value % base];
    value /= base;
  } while (value != 0);
  const std::size_t zeros = format.precision > 0 && static_cast<std::size_t>(format.precision) > n
                                ? format.precision - n
                                : 0;
  if (prefix.empty() && format.show_base) prefix = base == 16 ? "0x" : base == 8 ? "0" : "";
  const std::size_t used = prefix.size() + zeros + n;
  const std::size_t pad =
      format.width > 0 && static_cast<std::size_t>(format.width) > used ? format.width - used : 0;
  using C = typename Out::value_type;
  auto put = [&](char c) { out.push_back(static_cast<C>(static_cast<unsigned char>(c))); };
  if (format.align > 0)
    for (std::size_t i = 0; i < pad; ++i) put(format.fill);
  for (char c : prefix) put(c);
  if (format.align == 0)
    for (std::size_t i = 0; i < pad; ++i) put(format.fill);
  for (std::size_t i = 0; i < zeros; ++i) put('0');
  for (std::size_t i = sizeof(digits) - n; i < sizeof(digits); ++i) put(digits[i]);
  if (format.align < 0)
    for (std::size_t i = 0; i < pad; ++i) put(format.fill);
}
}  // namespace detail

// Integer to text, appended to any string with push_back (narrow or wide). A
// caller prefix (such as "-") is written first; signed values carry "-" and
// their magnitude only in base 10, other bases write the unsigned bits.
template <class Out>
void FormatUnsigned(Out& out, std::uint64_t value, const NumberFormat& format = {},
                    std::string_view prefix = {}) {
  detail::AppendDigits(out, value, format, prefix);
}
template <class Out>
void FormatUInt32(Out& out, std::uint32_t value, const NumberFormat& format = {}) {
  detail::AppendDigits(out, value, format, {});
}
template <class Out>
void FormatInt32(Out& out, std::int32_t value, const NumberFormat& format = {}) {
  if (format.base == 10 && value < 0) {
    detail::AppendDigits(out, 0u - static_cast<std::uint32_t>(value), format, "-");
  } else {
    detail::AppendDigits(out, static_cast<std::uint32_t>(value), format, {});
  }
}
template <class Out>
void FormatInt64(Out& out, std::int64_t value, const NumberFormat& format = {}) {
  if (format.base == 10 && value < 0) {
    detail::AppendDigits(out, 0ull - static_cast<std::uint64_t>(value), format, "-");
  } else {
    detail::AppendDigits(out, static_cast<std::uint64_t>(value), format, {});
  }
}

// ---- Code points -------------------------------------------------------------------------

// Returns the bytes written (0 above 0x10FFFF).
std::size_t CodePointToUtf8(std::uint32_t cp, char out[4]);
// One sequence; returns its length, 0 for an invalid lead byte or a sequence
// that would run past `end`. Continuation bytes are not checked.
std::size_t Utf8ToCodePoint(const char* p, const char* end, std::uint32_t* cp);
// A surrogate pair inside the text combines; any other unit is its own code point.
std::size_t Utf16ToCodePoint(const char16_t* p, const char16_t* end, std::uint32_t* cp);
// Returns the units written (0 above 0x10FFFF).
std::size_t CodePointToUtf16(std::uint32_t cp, char16_t out[2]);

// Into a buffer of *size bytes: 0x80000041 with *size = bytes written so far
// when the next code point does not fit; else 0 and the bytes written.
result_t Utf16ToUtf8(std::u16string_view text, char* buffer, std::size_t* size);
// Whole-string forms.
std::string Utf16ToUtf8(std::u16string_view text);
std::u16string Utf8ToUtf16(std::string_view text);

// ---- C runtime multibyte encoding ------------------------------------------------------

// Counts the characters of a narrow range; 0x80000046 with the count so far on
// an invalid or incomplete character.
result_t MultibyteCharCount(std::string_view text, std::size_t* count);
// Converts until the first rejected character; returns the characters converted.
std::size_t NarrowToWide(std::string_view text, std::u16string& out);

namespace detail {
// Bytes needed for `text` in the current multibyte encoding; 0x80000046 with
// the count so far at the first code point that cannot be converted.
result_t utf16_multibyte_length(std::u16string_view text, std::size_t* length);
// Converts; a code point that cannot be converted writes nothing. A zero unit
// is written as one zero byte. Returns the bytes written (at most `size`).
std::size_t utf16_to_multibyte(std::u16string_view text, char* out, std::size_t size);
}  // namespace detail

// ---- Base64 ------------------------------------------------------------------------------

// Decodes standard Base64 up to the first character outside the alphabet. The
// output gets a terminating zero byte after the decoded bytes; 0x80000044 when
// `capacity` cannot hold them and the zero. *decoded excludes the zero.
result_t Base64Decode(std::uint8_t* output, std::size_t capacity, std::string_view text,
                      std::size_t* decoded);
std::vector<std::uint8_t> Base64Decode(std::string_view text);

// ---- Variants ----------------------------------------------------------------------------

namespace vt {
inline constexpr std::uint16_t kUInt8 = 2;
inline constexpr std::uint16_t kInt8 = 3;
inline constexpr std::uint16_t kInt16 = 4;
inline constexpr std::uint16_t kInt32 = 5;
inline constexpr std::uint16_t kUInt32 = 6;
inline constexpr std::uint16_t kByte = 7;
inline constexpr std::uint16_t kUInt16 = 8;
inline constexpr std::uint16_t kLong = 9;
inline constexpr std::uint16_t kULong = 10;
inline constexpr std::uint16_t kDouble = 11;
inline constexpr std::uint16_t kString = 15;
inline constexpr std::uint16_t kBool = 16;
inline constexpr std::uint16_t kInt64 = 20;
inline constexpr std::uint16_t kUInt64 = 21;
inline constexpr std::uint16_t kByRef = 0x4000;
}  // namespace vt

struct Variant {
  std::uint16_t type = 0;
  union {
    std::uint8_t u8;
    std::int8_t i8;
    std::int16_t i16;
    std::uint16_t u16;
    std::int32_t i32;
    std::uint32_t u32;
    std::int64_t i64;
    std::uint64_t u64;
    bool b;
    double dbl;
    const void* ref;
  };
  types::wstring_t str;  // type 15
  Variant() : u32(0) {}
};

// Any integer code (by value or by reference) or a double truncated toward
// zero; 64-bit values outside the 32-bit range and anything else throw
// std::bad_cast.
std::int32_t VariantToInt32(const Variant& value);
// Codes 15 and 0x400F; anything else throws std::bad_cast.
types::wstring_t VariantToString(const Variant& value);

}  // namespace ozu::text
