#include "component/ozu/text.h"

#include <climits>
#include <cwchar>
#include <typeinfo>

namespace ozu::text {

std::size_t CodePointToUtf8(std::uint32_t cp, char out[4]) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp <= 0xFFFF) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  if (cp <= 0x10FFFF) {
    out[0] = static_cast<char>(0xF0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
  }
  return 0;
}

std::size_t Utf8ToCodePoint(const char* p, const char* end, std::uint32_t* cp) {
  if (p >= end) return 0;
  const auto lead = static_cast<unsigned char>(*p);
  std::size_t length;
  std::uint32_t value;
  if (lead < 0x80) {
    *cp = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2;
    value = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    value = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    value = lead & 0x07;
  } else {
    return 0;
  }
  if (static_cast<std::size_t>(end - p) < length) return 0;
  for (std::size_t i = 1; i < length; ++i)
    value = (value << 6) | (static_cast<unsigned char>(p[i]) & 0x3F);
  *cp = value;
  return length;
}

std::size_t Utf16ToCodePoint(const char16_t* p, const char16_t* end, std::uint32_t* cp) {
  if (p >= end) return 0;
  const std::uint32_t unit = *p;
  if (unit >= 0xD800 && unit <= 0xDBFF && p + 1 < end && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
    *cp = 0x10000 + ((unit - 0xD800) << 10) + (p[1] - 0xDC00);
    return 2;
  }
  *cp = unit;
  return 1;
}

std::size_t CodePointToUtf16(std::uint32_t cp, char16_t out[2]) {
  if (cp <= 0xFFFF) {
    out[0] = static_cast<char16_t>(cp);
    return 1;
  }
  if (cp <= 0x10FFFF) {
    out[0] = static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
    out[1] = static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    return 2;
  }
  return 0;
}

result_t Utf16ToUtf8(std::u16string_view text, char* buffer, std::size_t* size) {
  if (size == nullptr) return result::kInvalidArgument;
  const std::size_t capacity = buffer ? *size : 0;
  std::size_t written = 0;
  const char16_t* p = text.data();
  const char16_t* end = p + text.size();
  while (p < end) {
    std::uint32_t cp = 0;
    p += Utf16ToCodePoint(p, end, &cp);
    char bytes[4];
    const std::size_t n = CodePointToUtf8(cp, bytes);
    if (capacity - written < n) {
      *size = written;
      return result::kOutOfMemory;
    }
    for (std::size_t i = 0; i < n; ++i) buffer[written++] = bytes[i];
  }
  *size = written;
  return result::kOk;
}

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  const char16_t* p = text.data();
  const char16_t* end = p + text.size();
  while (p < end) {
    std::uint32_t cp = 0;
    p += Utf16ToCodePoint(p, end, &cp);
    char bytes[4];
    out.append(bytes, CodePointToUtf8(cp, bytes));
  }
  return out;
}

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    std::uint32_t cp = 0;
    const std::size_t n = Utf8ToCodePoint(p, end, &cp);
    if (n == 0) {
      out.push_back(u'\xFFFD');
      ++p;
      continue;
    }
    p += n;
    char16_t units[2];
    const std::size_t u = CodePointToUtf16(cp, units);
    if (u == 0) out.push_back(u'\xFFFD');
    out.append(units, u);
  }
  return out;
}

result_t MultibyteCharCount(std::string_view text, std::size_t* count) {
  std::size_t n = 0;
  std::mbstate_t state{};
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t r = std::mbrlen(text.data() + pos, text.size() - pos, &state);
    if (r == static_cast<std::size_t>(-1) || r == static_cast<std::size_t>(-2)) {
      if (count) *count = n;
      return result::kInvalidArgument;
    }
    pos += r == 0 ? 1 : r;
    ++n;
  }
  if (count) *count = n;
  return result::kOk;
}

std::size_t NarrowToWide(std::string_view text, std::u16string& out) {
  std::size_t converted = 0;
  std::mbstate_t state{};
  std::size_t pos = 0;
  while (pos < text.size()) {
    wchar_t wc = 0;
    const std::size_t r = std::mbrtowc(&wc, text.data() + pos, text.size() - pos, &state);
    if (r == static_cast<std::size_t>(-1) || r == static_cast<std::size_t>(-2)) break;
    char16_t units[2];
    const std::size_t u = CodePointToUtf16(static_cast<std::uint32_t>(wc), units);
    if (u == 0) break;
    out.append(units, u);
    pos += r == 0 ? 1 : r;
    ++converted;
  }
  return converted;
}

namespace detail {

result_t utf16_multibyte_length(std::u16string_view text, std::size_t* length) {
  std::size_t total = 0;
  std::mbstate_t state{};
  const char16_t* p = text.data();
  const char16_t* end = p + text.size();
  char scratch[MB_LEN_MAX > 8 ? MB_LEN_MAX : 8];
  while (p < end) {
    std::uint32_t cp = 0;
    p += Utf16ToCodePoint(p, end, &cp);
    const std::size_t n = std::wcrtomb(scratch, static_cast<wchar_t>(cp), &state);
    if (n == static_cast<std::size_t>(-1)) {
      if (length) *length = total;
      return result::kInvalidArgument;
    }
    total += n;
  }
  if (length) *length = total;
  return result::kOk;
}

std::size_t utf16_to_multibyte(std::u16string_view text, char* out, std::size_t size) {
  std::size_t written = 0;
  std::mbstate_t state{};
  const char16_t* p = text.data();
  const char16_t* end = p + text.size();
  char scratch[MB_LEN_MAX > 8 ? MB_LEN_MAX : 8];
  while (p < end) {
    std::uint32_t cp = 0;
    p += Utf16ToCodePoint(p, end, &cp);
    const std::size_t n = std::wcrtomb(scratch, static_cast<wchar_t>(cp), &state);
    if (n == static_cast<std::size_t>(-1)) {
      state = std::mbstate_t{};
      continue;
    }
    if (size - written < n) break;
    for (std::size_t i = 0; i < n; ++i) out[written++] = scratch[i];
  }
  return written;
}

}  // namespace detail

namespace {

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::size_t Base64Run(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && Base64Value(text[n]) >= 0) ++n;
  return n;
}

std::size_t Base64DecodedSize(std::size_t chars) {
  const std::size_t rest = chars % 4;
  return chars / 4 * 3 + (rest == 2 ? 1 : rest == 3 ? 2 : 0);
}

std::size_t Base64DecodeRun(std::string_view text, std::size_t chars, std::uint8_t* out) {
  std::size_t o = 0;
  std::size_t i = 0;
  for (; i + 4 <= chars; i += 4) {
    const std::uint32_t v = (Base64Value(text[i]) << 18) | (Base64Value(text[i + 1]) << 12) |
                            (Base64Value(text[i + 2]) << 6) | Base64Value(text[i + 3]);
    out[o++] = static_cast<std::uint8_t>(v >> 16);
    out[o++] = static_cast<std::uint8_t>(v >> 8);
    out[o++] = static_cast<std::uint8_t>(v);
  }
  const std::size_t rest = chars - i;
  if (rest >= 2) {
    std::uint32_t v = (Base64Value(text[i]) << 18) | (Base64Value(text[i + 1]) << 12);
    if (rest == 3) v |= Base64Value(text[i + 2]) << 6;
    out[o++] = static_cast<std::uint8_t>(v >> 16);
    if (rest == 3) out[o++] = static_cast<std::uint8_t>(v >> 8);
  }
  return o;
}

}  // namespace

result_t Base64Decode(std::uint8_t* output, std::size_t capacity, std::string_view text,
                      std::size_t* decoded) {
  const std::size_t chars = Base64Run(text);
  const std::size_t size = Base64DecodedSize(chars);
  if (output == nullptr || capacity < size + 1) {
    if (decoded) *decoded = size;
    return result::kBufferTooSmall;
  }
  Base64DecodeRun(text, chars, output);
  output[size] = 0;
  if (decoded) *decoded = size;
  return result::kOk;
}

std::vector<std::uint8_t> Base64Decode(std::string_view text) {
  const std::size_t chars = Base64Run(text);
  std::vector<std::uint8_t> out(Base64DecodedSize(chars));
  Base64DecodeRun(text, chars, out.data());
  return out;
}

std::int32_t VariantToInt32(const Variant& value) {
  const bool by_ref = (value.type & vt::kByRef) != 0;
  const std::uint16_t base = value.type & ~vt::kByRef;
  if (by_ref && value.ref == nullptr) throw std::bad_cast();
  auto read = [&](auto field) {
    using T = decltype(field);
    return by_ref ? *static_cast<const T*>(value.ref) : field;
  };
  switch (base) {
    case vt::kUInt8:
    case vt::kByte:
      return read(value.u8);
    case vt::kInt8:
      return read(value.i8);
    case vt::kInt16:
      return read(value.i16);
    case vt::kUInt16:
      return read(value.u16);
    case vt::kInt32:
    case vt::kLong:
      return read(value.i32);
    case vt::kUInt32:
    case vt::kULong:
      return static_cast<std::int32_t>(read(value.u32));
    case vt::kInt64: {
      const std::int64_t v = read(value.i64);
      if (v < INT32_MIN || v > INT32_MAX) throw std::bad_cast();
      return static_cast<std::int32_t>(v);
    }
    case vt::kUInt64: {
      const std::uint64_t v = read(value.u64);
      if (v > static_cast<std::uint64_t>(INT32_MAX)) throw std::bad_cast();
      return static_cast<std::int32_t>(v);
    }
    case vt::kDouble: {
      const double d = read(value.dbl);
      // Out-of-range doubles have no integer value to truncate to.
      if (!(d > -2147483649.0 && d < 2147483648.0)) throw std::bad_cast();
      return static_cast<std::int32_t>(d);
    }
    default:
      throw std::bad_cast();
  }
}

types::wstring_t VariantToString(const Variant& value) {
  if (value.type == vt::kString) return value.str;
  if (value.type == (vt::kString | vt::kByRef) && value.ref != nullptr) {
    return *static_cast<const types::wstring_t*>(value.ref);
  }
  throw std::bad_cast();
}

}  // namespace ozu::text
