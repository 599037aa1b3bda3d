#include "tool/system/hex_string.h"

#include <cstdio>
#include <stdexcept>

namespace {

std::uint8_t DigitValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  return 0;
}

}  // namespace

std::vector<std::uint8_t> hexStringToBytes(std::string_view text) {
  if (text.size() % 2 != 0) throw std::runtime_error("hexStringToBytes: invalid arg");
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t at = 0; at < text.size(); at += 2)
    bytes.push_back(
        static_cast<std::uint8_t>((DigitValue(text[at]) << 4) | DigitValue(text[at + 1])));
  return bytes;
}

namespace tool {

std::string to_hex_string(const std::vector<std::uint8_t>& bytes, bool lower_case) {
  const char* kDigits = lower_case ? "0123456789abcdef" : "0123456789ABCDEF";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (std::uint8_t byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xF];
  }
  return text;
}

std::string to_hex_number(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof(text), "%x", value);
  return text;
}

}  // namespace tool
