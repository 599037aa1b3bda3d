// Address text conversions of the utilities, written out here so that product
// code needs no socket headers; the forms are the ones Windows writes and reads.
#include <cstdio>
#include <cstring>
#include <string>

#include "tool/system/util.h"

namespace VELTA::util {

namespace {

std::string Ipv4Text(const std::uint8_t* b) {
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

std::string Ipv6Text(const std::uint8_t* b) {
  std::uint16_t words[8];
  for (int i = 0; i < 8; ++i) words[i] = static_cast<std::uint16_t>((b[2 * i] << 8) | b[2 * i + 1]);
  bool first_80_zero =
      words[0] == 0 && words[1] == 0 && words[2] == 0 && words[3] == 0 && words[4] == 0;
  if (first_80_zero && words[5] == 0xFFFF) return "::ffff:" + Ipv4Text(b + 12);
  if (first_80_zero && words[5] == 0 && words[6] != 0) return "::" + Ipv4Text(b + 12);
  int best = -1, best_length = 0;
  for (int i = 0; i < 8;) {
    if (words[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && words[j] == 0) ++j;
    if (j - i > best_length && j - i >= 2) {
      best = i;
      best_length = j - i;
    }
    i = j;
  }
  std::string out;
  char group[8];
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_length - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(group, sizeof(group), "%x", words[i]);
    out += group;
  }
  return out;
}

bool ParseIpv4(const std::string& text, std::uint8_t* out) {
  int part = 0;
  std::size_t i = 0;
  while (part < 4) {
    std::size_t start = i;
    unsigned value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3)
      value = value * 10 + (text[i++] - '0');
    if (i == start || value > 255) return false;
    out[part++] = static_cast<std::uint8_t>(value);
    if (part < 4) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
  }
  return i == text.size();
}

bool ParseIpv6(const std::string& text, std::uint8_t* out) {
  std::uint16_t head[8], tail[8];
  int head_count = 0, tail_count = 0;
  bool compressed = false;
  std::size_t i = 0;
  if (text.compare(0, 2, "::") == 0) {
    compressed = true;
    i = 2;
  } else if (!text.empty() && text[0] == ':') {
    return false;
  }
  while (i < text.size()) {
    std::uint16_t* groups = compressed ? tail : head;
    int& count = compressed ? tail_count : head_count;
    // A dotted IPv4 tail fills the last two groups.
    std::size_t next = text.find(':', i);
    std::string piece = text.substr(i, next == std::string::npos ? std::string::npos : next - i);
    if (next == std::string::npos && piece.find('.') != std::string::npos) {
      std::uint8_t v4[4];
      if (!ParseIpv4(piece, v4) || head_count + tail_count + 2 > 8) return false;
      groups[count++] = static_cast<std::uint16_t>((v4[0] << 8) | v4[1]);
      groups[count++] = static_cast<std::uint16_t>((v4[2] << 8) | v4[3]);
      i = text.size();
      break;
    }
    if (piece.empty() || piece.size() > 4 || head_count + tail_count >= 8) return false;
    unsigned value = 0;
    for (char c : piece) {
      int digit = (c >= '0' && c <= '9')   ? c - '0'
                  : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                  : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                           : -1;
      if (digit < 0) return false;
      value = value * 16 + static_cast<unsigned>(digit);
    }
    groups[count++] = static_cast<std::uint16_t>(value);
    if (next == std::string::npos) {
      i = text.size();
    } else if (text.compare(next, 2, "::") == 0) {
      if (compressed) return false;
      compressed = true;
      i = next + 2;
    } else {
      i = next + 1;
      if (i == text.size()) return false;  // a trailing single colon
    }
  }
  int total = head_count + tail_count;
  if (compressed ? total > 7 : total != 8) return false;
  std::uint16_t words[8] = {};
  for (int k = 0; k < head_count; ++k) words[k] = head[k];
  for (int k = 0; k < tail_count; ++k) words[8 - tail_count + k] = tail[k];
  for (int k = 0; k < 8; ++k) {
    out[2 * k] = static_cast<std::uint8_t>(words[k] >> 8);
    out[2 * k + 1] = static_cast<std::uint8_t>(words[k]);
  }
  return true;
}

}  // namespace

const char* inet_ntop(int family, const void* address, char* buffer, std::size_t size) {
  if (address == nullptr || buffer == nullptr) return nullptr;
  std::string text;
  if (family == AF_INET) {
    text = Ipv4Text(static_cast<const std::uint8_t*>(address));
  } else if (family == AF_INET6) {
    text = Ipv6Text(static_cast<const std::uint8_t*>(address));
  } else {
    return nullptr;
  }
  if (text.size() + 1 > size) return nullptr;
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return buffer;
}

int inet_pton(int family, const char* text, void* address) {
  if (text == nullptr || address == nullptr) return 0;
  std::string input(text, strnlen(text, 65));  // at most 65 characters are looked at
  std::uint8_t bytes[16];
  if (family == AF_INET) {
    if (!ParseIpv4(input, bytes)) return 0;
    std::memcpy(address, bytes, 4);
    return 1;
  }
  if (family == AF_INET6) {
    if (!ParseIpv6(input, bytes)) return 0;
    std::memcpy(address, bytes, 16);
    return 1;
  }
  return 0;
}

}  // namespace VELTA::util
