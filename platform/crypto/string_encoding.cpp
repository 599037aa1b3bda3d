/*
 * Converts bytes to Base64 or hexadecimal text and back for narrow and wide callers. The four
 * public functions are thin: both encoders go through one template, and both decoders through
 * DecodeInto, the wide one after narrowing its text. The low 16 bits of the flags choose the form,
 * and when encoding the high bits choose the line ending. Apart from raw hexadecimal, a result is
 * built whole in memory before its size is compared with the caller's buffer, so a size query for
 * those forms does the full work and a short buffer receives no partial data.
 */
#include "platform/crypto/string_encoding.h"

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/hex.h"

namespace platform::crypto {
namespace {

// Separates the form from the option bits: 0x40000001 is Base64 (1) with CRYPT_STRING_NOCRLF.
constexpr DWORD kFormatMask = 0x0000FFFF;
constexpr char kBase64Digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Must stay a multiple of 4, since Base64Lines adds four characters at a time and tests for
// equality; 64 characters carry 48 bytes.
constexpr std::size_t kBase64Line = 64;
constexpr std::size_t kHexLine = 16;
// The width of a full line of hexadecimal bytes: 16 pairs, 14 single
// blanks and the double blank after the eighth.
constexpr std::size_t kHexWidth = kHexLine * 2 + 14 + 2;

struct Header {
  DWORD format;
  const char* label;
};
// Labels written when encoding; decoding does not compare them. CRYPT_STRING_BASE64HEADER is 0, so
// flags without any form bits select the certificate lines.
constexpr Header kHeaders[] = {
    {CRYPT_STRING_BASE64HEADER, "CERTIFICATE"},
    {CRYPT_STRING_BASE64REQUESTHEADER, "NEW CERTIFICATE REQUEST"},
    {CRYPT_STRING_BASE64X509CRLHEADER, "X509 CRL"},
};

// Takes three bytes at a time as a 24-bit group and cuts it into four 6-bit digits, with '=' for
// digits that have no input. The single byte 0x41 gives the group 0x410000, digits 16 and 16, and
// so "QQ==". Empty input gives empty text without a line end.
std::string Base64Lines(const BYTE* data, std::size_t size, const std::string& eol) {
  std::string out;
  std::string line;
  for (std::size_t i = 0; i < size; i += 3) {
    const std::uint32_t a = data[i];
    const std::uint32_t b = i + 1 < size ? data[i + 1] : 0;
    const std::uint32_t c = i + 2 < size ? data[i + 2] : 0;
    const std::uint32_t group = a << 16 | b << 8 | c;
    line.push_back(kBase64Digits[(group >> 18) & 63]);
    line.push_back(kBase64Digits[(group >> 12) & 63]);
    line.push_back(i + 1 < size ? kBase64Digits[(group >> 6) & 63] : '=');
    line.push_back(i + 2 < size ? kBase64Digits[group & 63] : '=');
    if (line.size() == kBase64Line) {
      out += line + eol;
      line.clear();
    }
  }
  // The last, shorter line. Input that fills its lines exactly, such as 48 bytes, leaves nothing
  // here and gets no blank line.
  if (!line.empty()) out += line + eol;
  return out;
}

constexpr char kHexDigits[] = "0123456789abcdef";

// Two lower-case digits of a byte.
void AppendHexPair(std::string& out, BYTE byte) {
  out.push_back(kHexDigits[byte >> 4]);
  out.push_back(kHexDigits[byte & 0xF]);
}

std::string HexLines(const BYTE* data, std::size_t size, bool address, bool ascii,
                     const std::string& eol) {
  std::string out;
  char pair[32];
  for (std::size_t offset = 0; offset < size; offset += kHexLine) {
    std::string line;
    if (address) {
      // At least four digits, more once the offset passes 0xffff; the second line starts with
      // "0010" and four blanks.
      std::snprintf(pair, sizeof(pair), "%04zx    ", offset);
      line += pair;
    }
    const std::size_t count = std::min(kHexLine, size - offset);
    std::string hex;
    for (std::size_t i = 0; i < count; ++i) {
      // The separator goes before a byte, so a line has no trailing blank; the wider gap precedes
      // the ninth byte.
      if (i > 0) hex += i == 8 ? "  " : " ";
      AppendHexPair(hex, data[offset + i]);
    }
    line += hex;
    if (ascii) {
      // Pads a short last line so that its text column lines up with the others: 3 bytes take 8
      // characters and get 40 blanks. A full line is exactly kHexWidth long, so the subtraction
      // cannot wrap.
      line.append(kHexWidth - hex.size(), ' ');
      line += "   ";
      for (std::size_t i = 0; i < count; ++i) {
        const BYTE c = data[offset + i];
        // Bytes outside printable ASCII become dots, which also keeps line breaks in the data from
        // splitting the dump.
        line.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.');
      }
    }
    out += line + eol;
  }
  return out;
}

const char* EndOfLine(DWORD flags) {
  // CRYPT_STRING_NOCRLF wins when both flags are set.
  return (flags & CRYPT_STRING_NOCRLF) ? "" : (flags & CRYPT_STRING_NOCR) ? "\n" : "\r\n";
}

// Every form but raw hexadecimal, which EncodeInto writes itself.
std::optional<std::string> Encode(const BYTE* data, std::size_t size, DWORD flags) {
  const std::string eol = EndOfLine(flags);
  const DWORD format = flags & kFormatMask;
  switch (format) {
    case CRYPT_STRING_BASE64:
    case CRYPT_STRING_BASE64_ANY:
      return Base64Lines(data, size, eol);
    case CRYPT_STRING_BINARY:
      return std::string(reinterpret_cast<const char*>(data), size);
    case CRYPT_STRING_HEX:
      return HexLines(data, size, false, false, eol);
    case CRYPT_STRING_HEXASCII:
      return HexLines(data, size, false, true, eol);
    case CRYPT_STRING_HEXADDR:
      return HexLines(data, size, true, false, eol);
    case CRYPT_STRING_HEXASCIIADDR:
      return HexLines(data, size, true, true, eol);
    default:
      break;
  }
  for (const Header& header : kHeaders) {
    if (header.format == format) {
      // The Base64 body already ends with a line break unless it is empty, so the END line needs
      // none before it. With CRYPT_STRING_NOCRLF everything runs together on one line.
      return std::string("-----BEGIN ") + header.label + "-----" + eol +
             Base64Lines(data, size, eol) + "-----END " + header.label + "-----" + eol;
    }
  }
  return std::nullopt;
}

// On entry *text_size is the room in characters including the terminator; on success it becomes
// the length without it. Three bytes as raw hexadecimal with CRYPT_STRING_NOCRLF need 7 and report
// 6; with the default line end they need 9 and report 8.
template <class Char>
BOOL EncodeInto(const BYTE* binary, DWORD binary_size, DWORD flags, Char* text, DWORD* text_size) {
  if (text_size == nullptr || (binary == nullptr && binary_size > 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (sizeof(Char) != 1 && (flags & kFormatMask) == CRYPT_STRING_BINARY) {
    SetLastError(ERROR_INVALID_PARAMETER);  // bytes have no wide form
    return FALSE;
  }
  // Raw hexadecimal (hash texts, the common form) is written straight into
  // the caller's buffer: its length is known without encoding, so a size
  // query costs nothing and the text is built once.
  const bool raw_hex = (flags & kFormatMask) == CRYPT_STRING_HEXRAW;
  const std::string_view eol = EndOfLine(flags);
  std::optional<std::string> encoded;
  if (!raw_hex) {
    encoded = Encode(binary, binary_size, flags);
    if (!encoded) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
  }
  const DWORD needed = static_cast<DWORD>(
      (raw_hex ? std::size_t{binary_size} * 2 + eol.size() : encoded->size()) + 1);
  if (text == nullptr) {
    *text_size = needed;
    return TRUE;
  }
  // Nothing is written to the buffer in this case; the caller learns the needed size and can call
  // again.
  if (*text_size < needed) {
    *text_size = needed;
    SetLastError(ERROR_MORE_DATA);
    return FALSE;
  }
  Char* out = text;
  if (raw_hex) {
    for (DWORD i = 0; i < binary_size; ++i) {
      *out++ = static_cast<Char>(kHexDigits[binary[i] >> 4]);
      *out++ = static_cast<Char>(kHexDigits[binary[i] & 0xF]);
    }
    for (char c : eol) *out++ = static_cast<Char>(c);
  } else {
    for (char c : *encoded) *out++ = static_cast<Char>(static_cast<unsigned char>(c));
  }
  *out = 0;
  *text_size = needed - 1;
  return TRUE;
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Gives -1 for '=' too, so DecodeBase64 has to deal with padding before it asks for a value.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The body between a "-----BEGIN ...-----" line and its "-----END ...-----"
// line, and where the body starts.
std::optional<std::vector<BYTE>> DecodeHeadered(std::string_view text, DWORD* skip) {
  // Text before the BEGIN line is allowed and passed over.
  const std::size_t begin = text.find("-----BEGIN ");
  if (begin == std::string_view::npos) return std::nullopt;
  const std::size_t label_end = text.find("-----", begin + 11);
  if (label_end == std::string_view::npos) return std::nullopt;
  // Moves past the closing dashes and then the line breaks, so `body` is the number of characters
  // before the Base64 data. For "-----BEGIN X-----" and one LF that is 17 + 1 = 18.
  std::size_t body = label_end + 5;
  while (body < text.size() && (text[body] == '\r' || text[body] == '\n')) ++body;
  const std::size_t end = text.find("-----END ", body);
  if (end == std::string_view::npos) return std::nullopt;
  // Everything up to the END line must be Base64 or white space; a header field such as "Name:
  // value" fails on its colon.
  auto bytes = detail::DecodeBase64(text.substr(body, end - body));
  // Written on success alone, so a fallback to another form in Decode still reports 0.
  if (bytes && skip) *skip = static_cast<DWORD>(body);
  return bytes;
}

std::optional<std::vector<BYTE>> Decode(std::string_view text, DWORD format, DWORD* skip,
                                        DWORD* used) {
  *skip = 0;
  *used = format;
  switch (format) {
    case CRYPT_STRING_BASE64:
      return detail::DecodeBase64(text);
    case CRYPT_STRING_BASE64HEADER:
    case CRYPT_STRING_BASE64REQUESTHEADER:
    case CRYPT_STRING_BASE64X509CRLHEADER:
      return DecodeHeadered(text, skip);
    case CRYPT_STRING_BASE64_ANY:
    case CRYPT_STRING_ANY:
      // The header form goes first because the plain decoder rejects the dashes. Whatever the
      // label was, the form reported is CRYPT_STRING_BASE64HEADER.
      if (auto bytes = DecodeHeadered(text, skip)) {
        *used = CRYPT_STRING_BASE64HEADER;
        return bytes;
      }
      if (auto bytes = detail::DecodeBase64(text)) {
        *used = CRYPT_STRING_BASE64;
        return bytes;
      }
      // With CRYPT_STRING_ANY this makes decoding succeed for any text. Short words can still
      // count as Base64: "abcd" gives three decoded bytes, while "hello" has one digit left over
      // and comes back as its own five bytes.
      if (format == CRYPT_STRING_ANY) {
        *used = CRYPT_STRING_BINARY;
        return std::vector<BYTE>(text.begin(), text.end());
      }
      return std::nullopt;
    case CRYPT_STRING_BINARY:
      return std::vector<BYTE>(text.begin(), text.end());
    case CRYPT_STRING_HEX:
    case CRYPT_STRING_HEXRAW:
    case CRYPT_STRING_HEX_ANY:
      if (format == CRYPT_STRING_HEX_ANY) *used = CRYPT_STRING_HEX;
      return detail::DecodeHexPairs(text);
    default:
      return std::nullopt;
  }
}

// Relies on the numeric order of the constants: 0 to 9 pass except 5, then 0xC; the two address
// forms, 0xA and 0xB, fall outside.
bool Decodable(DWORD format) {
  return (format <= CRYPT_STRING_BASE64X509CRLHEADER && format != CRYPT_STRING_HEXASCII) ||
         format == CRYPT_STRING_HEXRAW;
}

BOOL DecodeInto(std::string_view text, DWORD flags, BYTE* binary, DWORD* binary_size, DWORD* skip,
                DWORD* used_format) {
  const DWORD format = flags & kFormatMask;
  if (binary_size == nullptr || !Decodable(format)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DWORD skipped = 0;
  DWORD used = format;
  const auto bytes = Decode(text, format, &skipped, &used);
  if (!bytes) {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  const DWORD needed = static_cast<DWORD>(bytes->size());
  // A short buffer updates *binary_size but leaves *skip and *used_format alone; a size query
  // fills all three.
  if (binary != nullptr) {
    if (*binary_size < needed) {
      *binary_size = needed;
      SetLastError(ERROR_MORE_DATA);
      return FALSE;
    }
    // An empty vector may have a null data pointer, which memcpy must not be given.
    if (needed > 0) std::memcpy(binary, bytes->data(), needed);
  }
  *binary_size = needed;
  if (skip) *skip = skipped;
  if (used_format) *used_format = used;
  return TRUE;
}

}  // namespace

namespace detail {

// Collects 6-bit values and emits three bytes for every four of them; the remainder is settled
// after the loop.
std::optional<std::vector<BYTE>> DecodeBase64(std::string_view text) {
  std::vector<BYTE> out;
  std::uint32_t group = 0;
  int sextets = 0;
  int padding = 0;
  for (char c : text) {
    if (IsSpace(c)) continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    const int value = Base64Value(c);
    if (value < 0 || padding > 0) return std::nullopt;  // a digit after padding is damage
    group = group << 6 | static_cast<std::uint32_t>(value);
    if (++sextets == 4) {
      out.push_back(static_cast<BYTE>(group >> 16));
      out.push_back(static_cast<BYTE>(group >> 8));
      out.push_back(static_cast<BYTE>(group));
      group = 0;
      sextets = 0;
    }
  }
  // One left-over digit holds 6 bits, too few for a byte. Padding may be missing, but if present
  // it must complete the group: "QQ" and "QQ==" both give 0x41, "QQ=" and "QUJD=" are refused.
  if (sextets == 1 || padding > 2 || (padding > 0 && sextets + padding != 4)) return std::nullopt;
  // Two digits hold 12 bits, of which the low 4 are filler: for "QQ", 1040 >> 4 is 65. Three
  // digits hold 18 bits, two bytes and 2 bits of filler.
  if (sextets == 2) out.push_back(static_cast<BYTE>(group >> 4));
  if (sextets == 3) {
    out.push_back(static_cast<BYTE>(group >> 10));
    out.push_back(static_cast<BYTE>(group >> 2));
  }
  return out;
}

std::optional<std::vector<BYTE>> DecodeHexPairs(std::string_view text) {
  std::vector<BYTE> out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (IsSpace(text[i])) {
      ++i;
      continue;
    }
    // A lone digit at the end is refused: "41 42" gives two bytes, "414" none at all.
    if (i + 1 >= text.size()) return std::nullopt;
    const int high = HexDigitValue(static_cast<unsigned char>(text[i]));
    const int low = HexDigitValue(static_cast<unsigned char>(text[i + 1]));
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<BYTE>(high << 4 | low));
    i += 2;
  }
  return out;
}

}  // namespace detail

BOOL CryptBinaryToStringA(const BYTE* binary, DWORD binary_size, DWORD flags, char* text,
                          DWORD* text_size) {
  return EncodeInto(binary, binary_size, flags, text, text_size);
}

BOOL CryptBinaryToStringW(const BYTE* binary, DWORD binary_size, DWORD flags, wchar_t* text,
                          DWORD* text_size) {
  return EncodeInto(binary, binary_size, flags, text, text_size);
}

BOOL CryptStringToBinaryA(const char* text, DWORD text_size, DWORD flags, BYTE* binary,
                          DWORD* binary_size, DWORD* skip, DWORD* used_format) {
  if (text == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // A size of 0 means terminated text, so the pointer must then lead to a terminator.
  const std::string_view view(text, text_size == 0 ? std::strlen(text) : text_size);
  return DecodeInto(view, flags, binary, binary_size, skip, used_format);
}

BOOL CryptStringToBinaryW(const wchar_t* text, DWORD text_size, DWORD flags, BYTE* binary,
                          DWORD* binary_size, DWORD* skip, DWORD* used_format) {
  // These two forms could return the text's own bytes, which wide characters do not have.
  if (text == nullptr || (flags & kFormatMask) == CRYPT_STRING_BINARY ||
      (flags & kFormatMask) == CRYPT_STRING_ANY) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::size_t length = text_size == 0 ? std::wcslen(text) : text_size;
  std::string narrow;
  narrow.reserve(length);
  for (std::size_t i = 0; i < length; ++i) {
    // Every character of Base64 and hexadecimal text is ASCII; anything else
    // cannot be part of it.
    narrow.push_back(text[i] > 0 && text[i] < 0x80 ? static_cast<char>(text[i]) : '\x01');
  }
  return DecodeInto(narrow, flags, binary, binary_size, skip, used_format);
}

}  // namespace platform::crypto
