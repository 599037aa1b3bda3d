#include "extlib/cctool/src/serialization/xml_value_text.h"

#include <cwctype>
#include <limits>

#include "platform/base/text.h"

namespace cctool::Serialization::detail {

std::optional<bool> ParseBoolText(std::wstring_view text) {
  const std::wstring lower = platform::ToLower(text);
  if (lower == L"yes" || lower == L"true" || lower == L"1") return true;
  if (lower == L"no" || lower == L"false" || lower == L"0") return false;
  return std::nullopt;
}

template <class T>
std::optional<T> ParseIntegerText(std::wstring_view text) {
  std::size_t i = 0;
  while (i < text.size() && std::iswspace(static_cast<wint_t>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == L'-' || text[i] == L'+')) negative = text[i++] == L'-';
  const std::size_t digits_begin = i;
  // Magnitudes up to 2^64 - 1 fit; one more digit is an overflow.
  unsigned __int128 magnitude = 0;
  for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
    magnitude = magnitude * 10 + static_cast<unsigned>(text[i] - L'0');
    if (magnitude > std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  }
  if (i == digits_begin) return std::nullopt;
  if (negative) {
    const unsigned __int128 limit =
        static_cast<unsigned __int128>(-static_cast<__int128>(std::numeric_limits<T>::min()));
    if (magnitude > limit) return std::nullopt;
    return static_cast<T>(-static_cast<__int128>(magnitude));
  }
  if (magnitude > static_cast<unsigned __int128>(std::numeric_limits<T>::max()))
    return std::nullopt;
  return static_cast<T>(magnitude);
}

template std::optional<std::int8_t> ParseIntegerText(std::wstring_view);
template std::optional<char> ParseIntegerText(std::wstring_view);
template std::optional<std::uint8_t> ParseIntegerText(std::wstring_view);
template std::optional<std::int16_t> ParseIntegerText(std::wstring_view);
template std::optional<std::uint16_t> ParseIntegerText(std::wstring_view);
template std::optional<std::int32_t> ParseIntegerText(std::wstring_view);
template std::optional<std::uint32_t> ParseIntegerText(std::wstring_view);
template std::optional<std::int64_t> ParseIntegerText(std::wstring_view);
template std::optional<std::uint64_t> ParseIntegerText(std::wstring_view);

bool ParseVersionText(std::wstring_view text, std::uint16_t& major, std::uint16_t& minor) {
  const std::size_t dot = text.find(L'.');
  if (dot == std::wstring_view::npos) return false;
  const std::wstring_view parts[2] = {text.substr(0, dot), text.substr(dot + 1)};
  std::uint16_t values[2];
  for (int p = 0; p < 2; ++p) {
    if (parts[p].empty()) return false;
    std::uint64_t value = 0;
    for (wchar_t c : parts[p]) {
      if (c < L'0' || c > L'9') return false;
      // Kept to 16 bits; saturating the accumulator avoids overflow on long texts.
      value = value > 0xFFFFFFFFull ? value : value * 10 + static_cast<unsigned>(c - L'0');
    }
    values[p] = static_cast<std::uint16_t>(value);
  }
  major = values[0];
  minor = values[1];
  return true;
}

bool IsXmlText(std::wstring_view text) {
  for (wchar_t c : text) {
    const auto u = static_cast<std::uint32_t>(c);
    const bool ok = u == 0x9 || u == 0xA || u == 0xD || (u >= 0x20 && u <= 0xD7FF) ||
                    (u >= 0xE000 && u <= 0xFFFD) || (u >= 0x10000 && u <= 0x10FFFF);
    if (!ok) return false;
  }
  return true;
}

}  // namespace cctool::Serialization::detail
