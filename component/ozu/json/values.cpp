#include "component/ozu/json/values.h"

#include <charconv>
#include <cstdio>
#include <limits>

#include "platform/base/time.h"

namespace ozu::json {

namespace {

bool NotGreater(std::string_view token, std::string_view limit) {
  return token.size() < limit.size() || (token.size() == limit.size() && token <= limit);
}

template <class T>
result_t ParseIntegerImpl(std::string_view text, T* value) {
  if (value == nullptr) return result::kInvalidArgument;
  std::size_t digits_at = !text.empty() && text[0] == '-' ? 1 : 0;
  if (digits_at == text.size()) return result::kUnexpected;
  for (std::size_t i = digits_at; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return result::kUnexpected;
  }
  if (digits_at == 1 && std::is_unsigned_v<T>) {
    // "-0" is zero; any other negative value is outside an unsigned type.
    if (text.find_first_not_of('0', 1) == std::string_view::npos) {
      *value = 0;
      return result::kOk;
    }
    return result::kNumericalOverflow;
  }
  T parsed{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  if (ec == std::errc::result_out_of_range) return result::kNumericalOverflow;
  if (ec != std::errc() || end != text.data() + text.size()) return result::kUnexpected;
  *value = parsed;
  return result::kOk;
}

bool ReadDigits(std::string_view text, std::size_t& pos, std::size_t count, unsigned* value) {
  unsigned v = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (pos >= text.size() || text[pos] < '0' || text[pos] > '9') return false;
    v = v * 10 + static_cast<unsigned>(text[pos++] - '0');
  }
  *value = v;
  return true;
}

bool Expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

int ValuesHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

IntegerKind ClassifyInteger(std::string_view token) {
  if (token.empty() || token.find_first_of(".Ee") != std::string_view::npos)
    return IntegerKind::kNone;
  if (token[0] == '-') {
    if (NotGreater(token, "-2147483647")) return IntegerKind::kInt32;
    if (NotGreater(token, "-9223372036854775807")) return IntegerKind::kInt64;
    return IntegerKind::kNone;
  }
  if (NotGreater(token, "4294967295")) return IntegerKind::kUInt32;
  if (NotGreater(token, "18446744073709551615")) return IntegerKind::kUInt64;
  return IntegerKind::kNone;
}

std::string FormatBool(bool value) {
  return value ? "true" : "false";
}

result_t ParseBool(std::string_view text, bool* value) {
  if (value == nullptr) return result::kInvalidArgument;
  if (text == "true") {
    *value = true;
  } else if (text == "false") {
    *value = false;
  } else {
    return result::kUnexpected;
  }
  return result::kOk;
}

result_t ParseInteger(std::string_view text, std::int32_t* value) {
  return ParseIntegerImpl(text, value);
}
result_t ParseInteger(std::string_view text, std::int64_t* value) {
  return ParseIntegerImpl(text, value);
}
result_t ParseInteger(std::string_view text, std::uint32_t* value) {
  return ParseIntegerImpl(text, value);
}
result_t ParseInteger(std::string_view text, std::uint64_t* value) {
  return ParseIntegerImpl(text, value);
}

std::string FormatDouble(double value) {
  char buffer[64];
  const auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::scientific, 16);
  if (ec != std::errc()) return "0.0000000000000000e+00";
  return std::string(buffer, end);
}

result_t ParseDouble(std::string_view text, double* value) {
  if (value == nullptr) return result::kInvalidArgument;
  double parsed = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  if (ec != std::errc() || end != text.data() + text.size()) return result::kUnexpected;
  *value = parsed;
  return result::kOk;
}

std::string FormatDateTime(std::uint64_t value) {
  const auto st = platform::FileTimeToSystemTime(value);
  if (!st) return std::string();
  const unsigned micro = static_cast<unsigned>(value / 10 % 1000000);
  char buffer[96];
  std::snprintf(buffer, sizeof(buffer), "%04u-%02u-%02u %02u:%02u:%02u.%06u", st->wYear, st->wMonth,
                st->wDay, st->wHour, st->wMinute, st->wSecond, micro);
  return buffer;
}

result_t ParseDateTime(std::string_view text, std::uint64_t* value) {
  if (value == nullptr) return result::kInvalidArgument;
  std::size_t pos = 0;
  unsigned year, month, day, hour, minute, second;
  if (!ReadDigits(text, pos, 4, &year) || !Expect(text, pos, '-') ||
      !ReadDigits(text, pos, 2, &month) || !Expect(text, pos, '-') ||
      !ReadDigits(text, pos, 2, &day)) {
    return result::kUnexpected;
  }
  if (pos >= text.size() || (text[pos] != ' ' && text[pos] != 'T')) return result::kUnexpected;
  ++pos;
  if (!ReadDigits(text, pos, 2, &hour) || !Expect(text, pos, ':') ||
      !ReadDigits(text, pos, 2, &minute) || !Expect(text, pos, ':') ||
      !ReadDigits(text, pos, 2, &second)) {
    return result::kUnexpected;
  }
  std::uint64_t fraction_ticks = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::uint64_t scale = 1000000;  // ticks of the first fractional digit
    const std::size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      fraction_ticks += static_cast<std::uint64_t>(text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return result::kUnexpected;
  }
  std::int64_t offset_minutes = 0;
  if (pos < text.size()) {
    const char c = text[pos++];
    if (c == 'Z') {
    } else if (c == '+' || c == '-') {
      unsigned oh, om;
      if (!ReadDigits(text, pos, 2, &oh) || !Expect(text, pos, ':') ||
          !ReadDigits(text, pos, 2, &om) || oh > 23 || om > 59) {
        return result::kUnexpected;
      }
      offset_minutes = static_cast<std::int64_t>(oh * 60 + om) * (c == '+' ? 1 : -1);
    } else {
      return result::kUnexpected;
    }
  }
  if (pos != text.size()) return result::kUnexpected;
  SYSTEMTIME st;
  st.wYear = static_cast<WORD>(year);
  st.wMonth = static_cast<WORD>(month);
  st.wDay = static_cast<WORD>(day);
  st.wHour = static_cast<WORD>(hour);
  st.wMinute = static_cast<WORD>(minute);
  st.wSecond = static_cast<WORD>(second);
  const auto base = platform::SystemTimeToFileTime(st);
  if (!base) return result::kUnexpected;
  const std::int64_t shift =
      -offset_minutes * 60 * static_cast<std::int64_t>(platform::kFileTimeTicksPerSecond);
  const std::uint64_t local = *base + fraction_ticks;
  if (shift < 0 && local < static_cast<std::uint64_t>(-shift)) return result::kUnexpected;
  *value = local + static_cast<std::uint64_t>(shift);
  return result::kOk;
}

std::string FormatBytes(const std::uint8_t* data, std::size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 3);
  for (std::size_t i = 0; i < size; ++i) {
    if (i) out.push_back(' ');
    out.push_back(kHex[data[i] >> 4]);
    out.push_back(kHex[data[i] & 0xF]);
  }
  return out;
}

result_t ParseBytes(std::string_view text, std::vector<std::uint8_t>* bytes) {
  if (bytes == nullptr) return result::kInvalidArgument;
  std::vector<std::uint8_t> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (text[pos] == ' ') {
      ++pos;
      continue;
    }
    const int hi = ValuesHexValue(text[pos]);
    if (hi < 0) return result::kUnexpected;
    ++pos;
    int value = hi;
    if (pos < text.size() && text[pos] != ' ') {
      const int lo = ValuesHexValue(text[pos]);
      if (lo < 0) return result::kUnexpected;
      value = hi * 16 + lo;
      ++pos;
    }
    if (pos < text.size() && text[pos] != ' ') return result::kUnexpected;
    out.push_back(static_cast<std::uint8_t>(value));
  }
  *bytes = std::move(out);
  return result::kOk;
}

}  // namespace ozu::json
