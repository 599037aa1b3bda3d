/*
 * Turns wide text, end points, hashes and codes into the strings that rows and log lines carry,
 * and compares names for look-ups. The functions keep no state between calls and depend on no
 * order.
 */
#include "velta/kill_chain/event_text.h"

#include "platform/base/text.h"
#include "tool/system_audit/convertor.h"

namespace VELTA::kill_chain {

std::string Utf8(std::wstring_view text) {
  return platform::WideToUtf8(text);
}

std::string FormatEndpoint(const std::string& address, std::uint16_t port, bool ipv6) {
  std::string text;
  // Eight covers the longest addition: two brackets, a colon and a five-digit port such as 65535.
  text.reserve(address.size() + 8);
  if (ipv6) {
    text += '[';
    text += address;
    text += "]:";
  } else {
    text += address;
    text += ':';
  }
  text += std::to_string(port);
  return text;
}

std::string HexText(const std::vector<std::uint8_t>& bytes) {
  // The convertor's hex text (CryptBinaryToString, raw, lower case), written
  // here: a build converts three of them for every file it reads.
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 0xF];
  }
  return text;
}

std::string ShowbaseHex(std::uint64_t value) {
  if (value == 0) return "0";
  static const char kDigits[] = "0123456789abcdef";
  std::string digits;
  // Takes the lowest four bits first and puts each digit in front: 0x1F gives "f", then "1f".
  for (; value != 0; value >>= 4) digits.insert(digits.begin(), kDigits[value & 0xF]);
  return "0x" + digits;
}

bool SameIndexedName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Plain ASCII arithmetic, so the locale has no say and UTF-8 bytes above 127 stay unchanged.
    auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
    if (upper(a[i]) != upper(b[i])) return false;
  }
  return true;
}

}  // namespace VELTA::kill_chain
