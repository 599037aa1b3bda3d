/*
 * Turns the hexadecimal digits of a GUID text into bytes and builds a language-country name from a
 * Windows locale id. The two functions are independent and keep no state; the first reports bad
 * input by throwing, the second by an empty string.
 */
#include "component/process/environment.h"

#include <stdexcept>

#include "platform/base/locale.h"

namespace ozu_utils {

namespace {
int HexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}
}  // namespace

std::array<std::uint8_t, 16> ParseHexGuid(const char16_t* text, std::size_t length) {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t stored = 0;
  // The high digit waiting for its partner, or -1 when none is. In "{4F" the brace is skipped, 4
  // waits, and F completes 4 << 4 | 15 = 0x4F.
  int pending = -1;
  for (std::size_t i = 0; i < length; ++i) {
    const int value = HexValue(text[i]);
    if (value < 0) continue;
    if (pending < 0) {
      pending = value;
      continue;
    }
    if (stored == bytes.size()) throw std::runtime_error("Invalid GUID. Too much hexes");
    bytes[stored++] = static_cast<std::uint8_t>(pending << 4 | value);
    pending = -1;
  }
  if (stored != bytes.size()) throw std::runtime_error("Invalid GUID. Not enough hexes");
  return bytes;
}

}  // namespace ozu_utils

namespace VELTA {

std::wstring GetLocaleName(DWORD locale_id) {
  if (locale_id == 0) return std::wstring();
  auto query = [locale_id](platform::LCTYPE type, std::wstring* out) {
    const int size = platform::GetLocaleInfo(locale_id, type, nullptr, 0);
    if (size <= 0) return false;
    std::wstring text(static_cast<std::size_t>(size), L'\0');
    // The size counts the terminating null: "en" reports 3 and is cut to 2 below. A second call
    // that returns another size counts as failure.
    if (platform::GetLocaleInfo(locale_id, type, text.data(), size) != size) return false;
    text.resize(static_cast<std::size_t>(size - 1));
    *out = std::move(text);
    return true;
  };
  std::wstring language, country;
  // Both parts are required, so a half name such as "en-" is never returned.
  if (!query(platform::LOCALE_SISO639LANGNAME, &language) ||
      !query(platform::LOCALE_SISO3166CTRYNAME, &country))
    return std::wstring();
  return language + L"-" + country;
}

}  // namespace VELTA
