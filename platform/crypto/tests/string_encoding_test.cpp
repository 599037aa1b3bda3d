/*
 * Turns bytes into Base64 and hexadecimal text and back, comparing each result with exact expected
 * strings, sizes and error codes. EncodeA and DecodeA wrap the usual pair of calls, one for the
 * size and one for the data, and check that the two agree. Fixed tables pin down layout and
 * refusals, and the last test joins both helpers in a round trip over many lengths. The tests
 * share no state, so their order does not matter.
 */
#include "platform/crypto/string_encoding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/error.h"

namespace platform::crypto {
namespace {

// For "Hello, world!" in Base64 without line ends, 13 bytes make five groups of four characters:
// the query answers 21 and the second call 20.
std::string EncodeA(const std::vector<BYTE>& bytes, DWORD flags) {
  DWORD size = 0;
  EXPECT_TRUE(
      CryptBinaryToStringA(bytes.data(), static_cast<DWORD>(bytes.size()), flags, nullptr, &size));
  std::string text(size, '\0');
  DWORD written = size;
  EXPECT_TRUE(CryptBinaryToStringA(bytes.data(), static_cast<DWORD>(bytes.size()), flags,
                                   text.data(), &written));
  EXPECT_EQ(written + 1, size);  // the query counts the terminator, the answer does not
  // This drops the place reserved for the terminator, so the result compares equal to a plain
  // string.
  text.resize(written);
  return text;
}

// The string's own length is used, so zero bytes inside it would be kept.
std::vector<BYTE> AsBytes(const std::string& text) {
  return std::vector<BYTE>(text.begin(), text.end());
}

TEST(CryptBinaryToString, EveryFormatAsWindowsWritesIt) {
  const std::vector<BYTE> hello = AsBytes("Hello, world!");
  std::vector<BYTE> long_data(49);
  // The products pass 255 from index 37 on, where 259 becomes 3, and the cast keeps the low byte.
  for (std::size_t i = 0; i < long_data.size(); ++i) long_data[i] = static_cast<BYTE>(i * 7);
  struct Case {
    std::vector<BYTE> data;
    DWORD flags;
    std::string text;
  };
  // The hexadecimal column is 48 characters wide: sixteen pairs, fifteen spaces and one more after
  // the eighth byte. Two bytes take 5 of them, hence the 43 spaces of padding, and three more
  // spaces come before the text. Bytes that cannot be printed appear there as dots.
  const Case cases[] = {
      {hello, CRYPT_STRING_BASE64, "SGVsbG8sIHdvcmxkIQ==\r\n"},
      {hello, CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF, "SGVsbG8sIHdvcmxkIQ=="},
      {hello, CRYPT_STRING_BASE64_ANY, "SGVsbG8sIHdvcmxkIQ==\r\n"},  // value 6 writes Base64
      {hello, CRYPT_STRING_BASE64 | CRYPT_STRING_NOCR, "SGVsbG8sIHdvcmxkIQ==\n"},
      {hello, CRYPT_STRING_BASE64HEADER,
       "-----BEGIN CERTIFICATE-----\r\nSGVsbG8sIHdvcmxkIQ==\r\n-----END CERTIFICATE-----\r\n"},
      {hello, CRYPT_STRING_HEXRAW, "48656c6c6f2c20776f726c6421\r\n"},
      {hello, CRYPT_STRING_HEXRAW | CRYPT_STRING_NOCRLF, "48656c6c6f2c20776f726c6421"},
      {hello, CRYPT_STRING_HEX, "48 65 6c 6c 6f 2c 20 77  6f 72 6c 64 21\r\n"},
      {hello, CRYPT_STRING_HEXASCII,
       "48 65 6c 6c 6f 2c 20 77  6f 72 6c 64 21            Hello, world!\r\n"},
      {AsBytes(std::string("\x01\x7f", 2)), CRYPT_STRING_HEXASCIIADDR,
       "0000    01 7f" + std::string(43, ' ') + "   ..\r\n"},
      {{}, CRYPT_STRING_BASE64, ""},
      {{}, CRYPT_STRING_HEXRAW | CRYPT_STRING_NOCRLF, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(EncodeA(c.data, c.flags), c.text) << std::hex << c.flags;

  // 49 bytes are 68 Base64 characters: a line of 64 and one of 4.
  const std::string lines = EncodeA(long_data, CRYPT_STRING_BASE64);
  ASSERT_EQ(lines.size(), 64u + 2 + 4 + 2);
  EXPECT_EQ(lines.substr(64, 2), "\r\n");
  // Seventeen bytes of hexadecimal text are two lines, the second with its address.
  const std::string addressed = EncodeA(std::vector<BYTE>(17, 0xAB), CRYPT_STRING_HEXADDR);
  // Addresses are hexadecimal, so the line that starts at byte 16 begins with 0010.
  EXPECT_NE(addressed.find("\r\n0010    ab\r\n"), std::string::npos) << addressed;
}

TEST(CryptBinaryToString, WideTextAndShortBuffers) {
  const std::vector<BYTE> data = {0xde, 0xad, 0xbe, 0xef};
  DWORD size = 0;
  ASSERT_TRUE(CryptBinaryToStringW(data.data(), 4, CRYPT_STRING_HEXRAW | CRYPT_STRING_NOCRLF,
                                   nullptr, &size));
  // Four bytes give eight digits, and the terminator makes nine. The size counts characters and
  // not bytes, which matters where wchar_t is wider than one byte.
  EXPECT_EQ(size, 9u);
  wchar_t wide[9];
  ASSERT_TRUE(
      CryptBinaryToStringW(data.data(), 4, CRYPT_STRING_HEXRAW | CRYPT_STRING_NOCRLF, wide, &size));
  EXPECT_STREQ(wide, L"deadbeef");
  char small[4];
  size = sizeof(small);
  EXPECT_FALSE(CryptBinaryToStringA(data.data(), 4, CRYPT_STRING_HEXRAW, small, &size));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  // Eight digits, a line end of two characters and the terminator make 11, reported so that the
  // caller can retry with enough room.
  EXPECT_EQ(size, 11u);
  // This format means "detect which kind of hexadecimal", which makes sense only when reading, so
  // encoding rejects it.
  EXPECT_FALSE(CryptBinaryToStringA(data.data(), 4, CRYPT_STRING_HEX_ANY, nullptr, &size));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

std::vector<BYTE> DecodeA(const std::string& text, DWORD flags, DWORD* used = nullptr,
                          DWORD* skip = nullptr) {
  // The size query passes length 0, which means the text ends at its terminator, while the second
  // call passes the real length, so both ways are exercised. A refused text gives the single byte
  // 0xEE, which equals none of the results expected below. The API takes skip before used, the
  // reverse of this helper.
  DWORD size = 0;
  if (!CryptStringToBinaryA(text.c_str(), 0, flags, nullptr, &size, nullptr, nullptr))
    return {0xEE};
  std::vector<BYTE> out(size);
  EXPECT_TRUE(CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()), flags, out.data(),
                                   &size, skip, used));
  return out;
}

TEST(CryptStringToBinary, Base64WithAndWithoutHeadersAndHexText) {
  const std::vector<BYTE> hello = AsBytes("Hello, world!");
  // Both start at a value that is never expected, so a call that failed to set them would be
  // noticed.
  DWORD used = 99;
  DWORD skip = 99;
  EXPECT_EQ(DecodeA("SGVsbG8sIHdvcmxkIQ==", CRYPT_STRING_BASE64), hello);
  EXPECT_EQ(DecodeA("SGVs bG8s\r\nIHdv cmxk IQ==\r\n", CRYPT_STRING_BASE64), hello);
  const std::string pem =
      "-----BEGIN CERTIFICATE-----\nSGVsbG8sIHdvcmxkIQ==\n-----END CERTIFICATE-----\n";
  EXPECT_EQ(DecodeA(pem, CRYPT_STRING_BASE64_ANY, &used, &skip), hello);
  EXPECT_EQ(used, CRYPT_STRING_BASE64HEADER);
  // The BEGIN line has 27 characters and its newline makes 28, which is where the data starts.
  EXPECT_EQ(skip, 28u);
  EXPECT_EQ(DecodeA("SGVsbG8sIHdvcmxkIQ==", CRYPT_STRING_BASE64_ANY, &used), hello);
  EXPECT_EQ(used, CRYPT_STRING_BASE64);
  // Neither Base64 nor hexadecimal fits this text, so the detecting format falls back to returning
  // the characters unchanged.
  EXPECT_EQ(DecodeA("not base64!", CRYPT_STRING_ANY, &used), AsBytes("not base64!"));
  EXPECT_EQ(used, CRYPT_STRING_BINARY);
  EXPECT_EQ(DecodeA("48656c6c6f2c20776f726c6421", CRYPT_STRING_HEXRAW), hello);
  EXPECT_EQ(DecodeA("48 65 6c 6C\r\n6f 2c 20 77 6f 72 6c 64 21", CRYPT_STRING_HEX), hello);

  // Every text that is none of these is refused, never read past.
  struct Bad {
    std::string text;
    DWORD flags;
  };
  // The Base64 rows cover text after the padding, a lone character (six bits, too few for a byte),
  // padding in the middle or in excess, and a foreign character. The header rows lack an END line
  // or any header, and the hexadecimal rows have an odd digit, a split pair or a letter past f.
  const Bad bad[] = {
      {"SGVsbG8=x", CRYPT_STRING_BASE64}, {"S", CRYPT_STRING_BASE64},
      {"SG=VsbG8", CRYPT_STRING_BASE64},  {"SGVsbG8sIHdvcmxkIQ===", CRYPT_STRING_BASE64},
      {"SGV$bG8s", CRYPT_STRING_BASE64},  {"-----BEGIN X-----\nSGVs", CRYPT_STRING_BASE64HEADER},
      {"4865 6", CRYPT_STRING_HEX},       {"4 865", CRYPT_STRING_HEX},
      {"486g", CRYPT_STRING_HEXRAW},      {"no header", CRYPT_STRING_BASE64HEADER},
  };
  for (const Bad& b : bad) {
    DWORD size = 0;
    EXPECT_FALSE(CryptStringToBinaryA(b.text.c_str(), 0, b.flags, nullptr, &size, nullptr, nullptr))
        << b.text;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA) << b.text;
  }
  DWORD size = 2;
  BYTE two[2];
  EXPECT_FALSE(
      CryptStringToBinaryA("48656c", 0, CRYPT_STRING_HEXRAW, two, &size, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  // Six digits are three bytes, one more than the buffer holds, and the needed size is reported.
  EXPECT_EQ(size, 3u);
  EXPECT_FALSE(
      CryptStringToBinaryA("00", 0, CRYPT_STRING_HEXASCII, nullptr, &size, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  // Wide text: the same forms, and anything beyond ASCII is no Base64.
  size = 0;
  ASSERT_TRUE(CryptStringToBinaryW(L"SGVsbG8sIHdvcmxkIQ==", 0, CRYPT_STRING_BASE64, nullptr, &size,
                                   nullptr, nullptr));
  EXPECT_EQ(size, hello.size());
  // The low byte of this character is zero. Narrowing it without a check would end the text after
  // "SGVs", which is valid Base64 by itself.
  EXPECT_FALSE(CryptStringToBinaryW(L"SGVs\u0100G8=", 0, CRYPT_STRING_BASE64, nullptr, &size,
                                    nullptr, nullptr));
}

TEST(CryptStringToBinary, EncodedBytesOfEveryLengthReadBack) {
  // Lengths 0 to 69 cover all three Base64 remainders and cross the line breaks: 48 bytes fill one
  // line of 64 characters and 49 need a second, while spaced hexadecimal wraps after 16 bytes.
  for (std::size_t length = 0; length < 70; ++length) {
    std::vector<BYTE> data(length);
    for (std::size_t i = 0; i < length; ++i) data[i] = static_cast<BYTE>(i * 37 + length);
    for (DWORD flags : {CRYPT_STRING_BASE64, CRYPT_STRING_BASE64HEADER, CRYPT_STRING_HEXRAW,
                        CRYPT_STRING_HEX, CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF}) {
      const std::string text = EncodeA(data, flags);
      // The mask removes modifiers such as CRYPT_STRING_NOCRLF and leaves the format itself. Text
      // with a header is read by the detecting format, so recognition of the header is tested too.
      DWORD read_as =
          (flags & 0xFFFF) == CRYPT_STRING_BASE64HEADER ? CRYPT_STRING_BASE64_ANY : flags & 0xFFFF;
      EXPECT_EQ(DecodeA(text, read_as), data) << length << " " << flags;
    }
  }
}

}  // namespace
}  // namespace platform::crypto
