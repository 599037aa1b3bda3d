/*
 * Converts GUIDs between fields, text and 16 bytes, and makes random and name-based ones. The
 * narrow and wide text functions share one implementation in each direction: narrow parsing widens
 * its input, wide formatting widens the narrow result. Ordering and hashing both work on the bytes
 * from GuidToBytes, so they depend on that layout. Name-based GUIDs use a different, big-endian
 * layout for hashing, and the two must not be mixed.
 */
#include "platform/base/guid.h"

#include <sys/random.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "platform/base/hex.h"

// Compares the memory form, not the numeric fields or the text: Data1 0x00000100 starts with byte
// 00 and so sorts before 0x00000001, which starts with 01.
bool operator<(const GUID& a, const GUID& b) {
  const auto x = platform::GuidToBytes(a);
  const auto y = platform::GuidToBytes(b);
  return x < y;
}

namespace platform {

namespace {

// The caller must make sure that pos + digits lies within the text, as there is no bounds check
// here. At most 16 digits fit in `out`.
bool ReadHex(std::wstring_view s, std::size_t pos, std::size_t digits, std::uint64_t& out) {
  out = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    int v = HexDigitValue(s[pos + i]);
    if (v < 0) return false;
    out = (out << 4) | static_cast<unsigned>(v);
  }
  return true;
}

}  // namespace

std::optional<GUID> ParseGuid(std::wstring_view text) {
  // 38 characters can only be the braced form. Stripping the braces leaves 36, so the fixed
  // offsets below serve both forms.
  if (text.size() == 38) {
    if (text.front() != L'{' || text.back() != L'}') return std::nullopt;
    text = text.substr(1, 36);
  }
  if (text.size() != 36) return std::nullopt;
  if (text[8] != L'-' || text[13] != L'-' || text[18] != L'-' || text[23] != L'-')
    return std::nullopt;
  GUID g;
  std::uint64_t v = 0;
  if (!ReadHex(text, 0, 8, v)) return std::nullopt;
  g.Data1 = static_cast<std::uint32_t>(v);
  if (!ReadHex(text, 9, 4, v)) return std::nullopt;
  g.Data2 = static_cast<std::uint16_t>(v);
  if (!ReadHex(text, 14, 4, v)) return std::nullopt;
  g.Data3 = static_cast<std::uint16_t>(v);
  // Where each Data4 byte starts in the text. The step from 21 to 24 skips the dash at 23.
  static constexpr std::size_t kByteOffsets[8] = {19, 21, 24, 26, 28, 30, 32, 34};
  for (int i = 0; i < 8; ++i) {
    if (!ReadHex(text, kByteOffsets[i], 2, v)) return std::nullopt;
    g.Data4[i] = static_cast<std::uint8_t>(v);
  }
  return g;
}

std::optional<GUID> ParseGuid(std::string_view text) {
  std::wstring wide(text.begin(), text.end());
  for (char c : text) {
    // Non-ASCII bytes are refused before the widened copy is parsed, so a byte of a multi-byte
    // character is never taken for a wide character of its own.
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
  }
  return ParseGuid(std::wstring_view(wide));
}

std::string FormatGuidA(const GUID& g, GuidFormat format) {
  const bool upper = format == GuidFormat::kBracesUpper || format == GuidFormat::kPlainUpper;
  const bool braces = format == GuidFormat::kBracesUpper || format == GuidFormat::kBracesLower;
  // Holds the 36 characters and the terminator; the braces are added afterwards to the string.
  char buf[40];
  std::snprintf(buf, sizeof(buf),
                upper ? "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X"
                      : "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                static_cast<unsigned>(g.Data1), static_cast<unsigned>(g.Data2),
                static_cast<unsigned>(g.Data3), g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  std::string s(buf);
  return braces ? "{" + s + "}" : s;
}

std::wstring FormatGuid(const GUID& guid, GuidFormat format) {
  const std::string s = FormatGuidA(guid, format);
  return std::wstring(s.begin(), s.end());
}

// Shifts rather than a struct copy keep the result independent of host byte order: Data1
// 0x6B29FC40 becomes 40 FC 29 6B. GuidFromBytes is the exact inverse.
std::array<std::uint8_t, 16> GuidToBytes(const GUID& g) {
  std::array<std::uint8_t, 16> b{};
  for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(g.Data1 >> (8 * i));
  b[4] = static_cast<std::uint8_t>(g.Data2);
  b[5] = static_cast<std::uint8_t>(g.Data2 >> 8);
  b[6] = static_cast<std::uint8_t>(g.Data3);
  b[7] = static_cast<std::uint8_t>(g.Data3 >> 8);
  std::memcpy(b.data() + 8, g.Data4, 8);
  return b;
}

// Reads exactly 16 bytes, which the caller must provide.
GUID GuidFromBytes(const std::uint8_t* b) {
  GUID g;
  g.Data1 = static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
            (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
  g.Data2 = static_cast<std::uint16_t>(b[4] | (b[5] << 8));
  g.Data3 = static_cast<std::uint16_t>(b[6] | (b[7] << 8));
  std::memcpy(g.Data4, b + 8, 8);
  return g;
}

GUID NewGuid() {
  std::uint8_t b[16];
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked for, so the loop continues from where it stopped.
  while (got < sizeof(b)) {
    ssize_t n = getrandom(b + got, sizeof(b) - got, 0);
    if (n < 0) throw std::runtime_error("NewGuid: the system random source failed");
    got += static_cast<std::size_t>(n);
  }
  GUID g = GuidFromBytes(b);
  // Puts version 4 in the top four bits and keeps the other twelve: 0xABCD becomes 0x4BCD.
  g.Data3 = static_cast<std::uint16_t>((g.Data3 & 0x0FFF) | 0x4000);
  // Sets the top two bits to binary 10, the RFC 4122 variant, so the fourth text group starts with
  // 8, 9, A or B.
  g.Data4[0] = static_cast<std::uint8_t>((g.Data4[0] & 0x3F) | 0x80);
  return g;
}

namespace {

// SHA-1 of a small message; only name-based GUIDs use it, so no crypto
// library is needed at this layer.
std::array<std::uint8_t, 20> Sha1(const std::vector<std::uint8_t>& message) {
  std::uint32_t h[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
  std::vector<std::uint8_t> m = message;
  // Taken from the unpadded message, because the length field must not count the padding.
  const std::uint64_t bits = static_cast<std::uint64_t>(message.size()) * 8;
  // Padding fills whole 64-byte blocks: a 19-byte message gets 0x80, 36 zeros and the 8-byte
  // big-endian length, 64 in all. A 56-byte message no longer leaves room for the length and grows
  // to 128.
  m.push_back(0x80);
  while (m.size() % 64 != 56) m.push_back(0);
  for (int i = 7; i >= 0; --i) m.push_back(static_cast<std::uint8_t>(bits >> (i * 8)));
  auto rotl = [](std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); };
  for (std::size_t block = 0; block < m.size(); block += 64) {
    std::uint32_t w[80];
    for (int i = 0; i < 16; ++i) {
      w[i] = static_cast<std::uint32_t>(m[block + i * 4]) << 24 |
             static_cast<std::uint32_t>(m[block + i * 4 + 1]) << 16 |
             static_cast<std::uint32_t>(m[block + i * 4 + 2]) << 8 | m[block + i * 4 + 3];
    }
    // Each word depends on earlier ones, so the schedule must be filled in ascending order.
    for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
      std::uint32_t f, k;
      if (i < 20) {
        f = (b & c) | (~b & d), k = 0x5A827999u;
      } else if (i < 40) {
        f = b ^ c ^ d, k = 0x6ED9EBA1u;
      } else if (i < 60) {
        f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDCu;
      } else {
        f = b ^ c ^ d, k = 0xCA62C1D6u;
      }
      const std::uint32_t t = rotl(a, 5) + f + e + k + w[i];
      // The order matters: each variable takes its neighbour's old value before that one is
      // overwritten, and `t` was computed from all the old values.
      e = d, d = c, c = rotl(b, 30), b = a, a = t;
    }
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e;
  }
  std::array<std::uint8_t, 20> out{};
  // Writes each state word most significant byte first, as SHA-1 defines the digest.
  for (int i = 0; i < 20; ++i) out[i] = static_cast<std::uint8_t>(h[i / 4] >> (24 - 8 * (i % 4)));
  return out;
}

}  // namespace

GUID NameBasedGuid(const GUID& name_space, std::string_view name) {
  std::vector<std::uint8_t> message;
  // The fields are written out by hand because GuidToBytes puts Data1 to Data3 in little-endian
  // order, which would give a different digest and so different GUIDs for the same names.
  message.push_back(static_cast<std::uint8_t>(name_space.Data1 >> 24));
  message.push_back(static_cast<std::uint8_t>(name_space.Data1 >> 16));
  message.push_back(static_cast<std::uint8_t>(name_space.Data1 >> 8));
  message.push_back(static_cast<std::uint8_t>(name_space.Data1));
  message.push_back(static_cast<std::uint8_t>(name_space.Data2 >> 8));
  message.push_back(static_cast<std::uint8_t>(name_space.Data2));
  message.push_back(static_cast<std::uint8_t>(name_space.Data3 >> 8));
  message.push_back(static_cast<std::uint8_t>(name_space.Data3));
  message.insert(message.end(), std::begin(name_space.Data4), std::end(name_space.Data4));
  message.insert(message.end(), name.begin(), name.end());
  const auto digest = Sha1(message);
  GUID g;
  // The digest is read back big-endian, matching the way the namespace went in. Only its first 16
  // of 20 bytes are used.
  g.Data1 = static_cast<std::uint32_t>(digest[0]) << 24 |
            static_cast<std::uint32_t>(digest[1]) << 16 |
            static_cast<std::uint32_t>(digest[2]) << 8 | digest[3];
  g.Data2 = static_cast<std::uint16_t>(digest[4] << 8 | digest[5]);
  // Marks version 5: digest bytes AB CD give 0x5BCD.
  g.Data3 = static_cast<std::uint16_t>(((digest[6] << 8 | digest[7]) & 0x0FFF) | 0x5000);
  std::copy(digest.begin() + 8, digest.begin() + 16, g.Data4);
  g.Data4[0] = static_cast<std::uint8_t>((g.Data4[0] & 0x3F) | 0x80);
  return g;
}

}  // namespace platform

// Mixes in the same 16 bytes that hold every field, so GUIDs that compare equal hash equally, as
// unordered containers require.
std::size_t std::hash<GUID>::operator()(const GUID& g) const noexcept {
  const auto b = platform::GuidToBytes(g);
  std::size_t h = 1469598103934665603ull;
  for (auto x : b) h = (h ^ x) * 1099511628211ull;
  return h;
}
