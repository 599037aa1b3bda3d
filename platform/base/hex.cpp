#include "platform/base/hex.h"

namespace platform {

namespace {

template <class Char>
std::vector<std::uint8_t> HexPairsToBytes(std::basic_string_view<Char> text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    const int high = HexDigitValue(static_cast<wchar_t>(text[i]));
    const int low = HexDigitValue(static_cast<wchar_t>(text[i + 1]));
    if (high < 0 || low < 0) break;
    out.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return out;
}

}  // namespace

int HexDigitValue(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  return -1;
}

std::vector<std::uint8_t> HexToBytes(std::string_view text) {
  return HexPairsToBytes(text);
}

std::vector<std::uint8_t> HexToBytes(std::wstring_view text) {
  return HexPairsToBytes(text);
}

}  // namespace platform
