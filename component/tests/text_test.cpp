/*
 * Checks the text helpers by value: number formatting, code point and UTF-16 conversion,
 * locale-bound multibyte conversion, Base64 and variant access. The tests share no state, and each
 * feeds literals to the functions and compares what comes back. Much of the weight is on the
 * edges: short buffers, broken sequences and values that do not fit. There, the returned count or
 * size matters as much as the result, since it tells the caller how far the conversion got.
 */
#include "component/ozu/text.h"

#include <gtest/gtest.h>

#include <typeinfo>

namespace ozu::text {
namespace {

TEST(NumberText, FormatsByFormatString) {
  struct Case {
    std::string expected;
    std::string actual;
  };
  // Hands the formatter an empty string and returns it filled, so that a table row can be a single
  // expression.
  auto fmt = [](auto fn) {
    std::string s;
    fn(s);
    return s;
  };
  NumberFormat hex_base;
  hex_base.base = 16;
  hex_base.show_base = true;
  NumberFormat padded;
  padded.width = 6;
  padded.fill = '*';
  // Copied from padded, so width and fill are the same and the alignment alone moves the stars:
  // right by default, left for -1.
  NumberFormat left = padded;
  left.align = -1;
  // Alignment 0 puts the fill between the base prefix and the digits: 255 at width 6 gives 0x00ff,
  // the prefix counting toward the width.
  NumberFormat internal = hex_base;
  internal.width = 6;
  internal.fill = '0';
  internal.align = 0;
  NumberFormat base36;
  base36.base = 36;
  NumberFormat octal;
  octal.base = 8;
  octal.show_base = true;
  // A negative number in base 16 shows its 32-bit two's complement, so -42 is 0xffffffd6 without a
  // sign. In base 36, 36 * 36 - 1 is the largest two-digit number, zz. INT64_MIN is listed because
  // its magnitude does not fit in a signed 64-bit integer.
  const Case cases[] = {
      {"0xff", fmt([&](std::string& s) { FormatUInt32(s, 255, hex_base); })},
      {"0", fmt([&](std::string& s) { FormatUInt32(s, 0); })},
      {"-42", fmt([&](std::string& s) { FormatInt32(s, -42); })},
      {"0xffffffd6", fmt([&](std::string& s) { FormatInt32(s, -42, hex_base); })},
      {"****42", fmt([&](std::string& s) { FormatInt32(s, 42, padded); })},
      {"42****", fmt([&](std::string& s) { FormatInt32(s, 42, left); })},
      {"0x00ff", fmt([&](std::string& s) { FormatUInt32(s, 255, internal); })},
      {"zz", fmt([&](std::string& s) { FormatUInt32(s, 36 * 36 - 1, base36); })},
      {"010", fmt([&](std::string& s) { FormatUInt32(s, 8, octal); })},
      {"-9223372036854775808", fmt([&](std::string& s) { FormatInt64(s, INT64_MIN); })},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected);
  std::u16string wide;
  FormatInt32(wide, -7);
  EXPECT_EQ(wide, u"-7");
}

TEST(CodePoints, Utf8AndUtf16Forms) {
  char bytes[4];
  // The return value is the number of bytes written, with 0 for no valid code point. 0x7FF and
  // 0xFFFF are the last values that fit in two and three bytes, and 0x110000 is the first beyond
  // Unicode.
  EXPECT_EQ(CodePointToUtf8(0x41, bytes), 1u);
  EXPECT_EQ(CodePointToUtf8(0x7FF, bytes), 2u);
  EXPECT_EQ(CodePointToUtf8(0xFFFF, bytes), 3u);
  ASSERT_EQ(CodePointToUtf8(0x1F600, bytes), 4u);
  EXPECT_EQ(std::string(bytes, 4), "\xF0\x9F\x98\x80");
  EXPECT_EQ(CodePointToUtf8(0x110000, bytes), 0u);
  char16_t units[2];
  ASSERT_EQ(CodePointToUtf16(0x1F600, units), 2u);
  // 0x1F600 - 0x10000 = 0xF600; its upper ten bits 0x3D go onto 0xD800 and its lower ten bits
  // 0x200 onto 0xDC00.
  EXPECT_EQ(units[0], 0xD83D);
  EXPECT_EQ(units[1], 0xDE00);
  EXPECT_EQ(CodePointToUtf16(0x110000, units), 0u);

  std::uint32_t cp = 0;
  const char* seq = "\xF0\x9F\x98\x80";
  EXPECT_EQ(Utf8ToCodePoint(seq, seq + 4, &cp), 4u);
  EXPECT_EQ(cp, 0x1F600u);
  EXPECT_EQ(Utf8ToCodePoint(seq, seq + 3, &cp), 0u);  // runs past the end
  // 0xFF cannot occur in UTF-8, so the answer is 0 although a byte is there to read.
  const char bad[] = "\xFF";
  EXPECT_EQ(Utf8ToCodePoint(bad, bad + 1, &cp), 0u);

  const char16_t pair[] = {0xD83D, 0xDE00};
  EXPECT_EQ(Utf16ToCodePoint(pair, pair + 2, &cp), 2u);
  EXPECT_EQ(cp, 0x1F600u);
  // Unlike a broken UTF-8 sequence, an unpaired surrogate is not refused: it counts as one unit
  // and comes back as its own value.
  EXPECT_EQ(Utf16ToCodePoint(pair, pair + 1, &cp), 1u);  // lone high surrogate
  EXPECT_EQ(cp, 0xD83Du);
}

TEST(Utf16ToUtf8, ReportsShortBufferWithBytesWritten) {
  const std::u16string text = u"a\U0001F600";  // needs 5 bytes
  char buffer[8];
  // The size goes in as the capacity and comes out as the bytes written. With 4, the "a" is stored
  // and the four-byte character no longer fits, so it is left out whole and 1 is reported.
  std::size_t size = 4;
  EXPECT_EQ(Utf16ToUtf8(text, buffer, &size), 0x80000041u);
  EXPECT_EQ(size, 1u);
  size = sizeof(buffer);
  EXPECT_EQ(Utf16ToUtf8(text, buffer, &size), 0u);
  EXPECT_EQ(size, 5u);
  // An unpaired surrogate is encoded like any other three-byte value, although strict UTF-8 does
  // not allow it.
  const char16_t lone[] = {0xDC00};
  EXPECT_EQ(Utf16ToUtf8(std::u16string_view(lone, 1)), "\xED\xB0\x80");
}

// Relies on the "C" locale, in which a program starts, so a setlocale call elsewhere in the test
// program could change these results. On failure the count tells how many characters were good
// before the bad one.
TEST(Multibyte, CLocaleRejectsNonAscii) {
  std::size_t count = 0;
  EXPECT_EQ(MultibyteCharCount("abc", &count), 0u);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(MultibyteCharCount("ab\xC3\xA9", &count), 0x80000046u);
  EXPECT_EQ(count, 2u);
  std::u16string wide;
  // Conversion stops at the bad byte and keeps what came before it, returning that length.
  EXPECT_EQ(NarrowToWide("ok\xFFrest", wide), 2u);
  EXPECT_EQ(wide, u"ok");
  std::size_t length = 0;
  EXPECT_EQ(detail::utf16_multibyte_length(u"ab\u00e9", &length), 0x80000046u);
  EXPECT_EQ(length, 2u);
  char out[8] = {};
  // The length 4 is given explicitly because the text contains a zero. The character that cannot
  // be converted is skipped and the zero is kept, leaving three bytes.
  EXPECT_EQ(detail::utf16_to_multibyte(std::u16string_view(u"a\u00e9\0b", 4), out, sizeof(out)),
            3u);
  EXPECT_EQ(std::string(out, 3), std::string("a\0b", 3));
}

TEST(Base64, DecodesGroupsAndStopsAtFirstForeignCharacter) {
  struct Case {
    const char* text;
    std::string bytes;
  };
  // An unpadded tail still decodes (TQ gives M), but a lone T holds just 6 bits and yields no
  // byte. The space ends decoding, so the second group is ignored without an error.
  const Case cases[] = {{"TWFu", "Man"},      {"TWE=", "Ma"}, {"TQ==", "M"}, {"TWFuTQ", "ManM"},
                        {"TWFu TWFu", "Man"}, {"T", ""},      {"", ""},      {"/+8=", "\xFF\xEF"}};
  for (const auto& c : cases) {
    const auto out = Base64Decode(c.text);
    EXPECT_EQ(std::string(out.begin(), out.end()), c.bytes) << c.text;
  }
  // The buffer needs room for one byte more than the data, as a zero is stored behind it: "TWFu"
  // decodes to 3 bytes, fits in 4 and is refused with 3.
  std::uint8_t buffer[4];
  std::size_t decoded = 0;
  EXPECT_EQ(Base64Decode(buffer, sizeof(buffer), "TWFu", &decoded), 0u);
  EXPECT_EQ(decoded, 3u);
  EXPECT_EQ(buffer[3], 0);
  EXPECT_EQ(Base64Decode(buffer, 3, "TWFu", &decoded), 0x80000044u);
}

TEST(Variant, IntegerAndStringAccessors) {
  Variant v;
  v.type = vt::kInt16;
  v.i16 = -3;
  EXPECT_EQ(VariantToInt32(v), -3);
  // The fraction is cut toward zero: -2.9 gives -2, not -3.
  v.type = vt::kDouble;
  v.dbl = -2.9;
  EXPECT_EQ(VariantToInt32(v), -2);
  std::uint16_t referenced = 65535;
  // With the by-reference bit set, the value is read through ref. The type still decides the width
  // and sign, so 65535 does not turn into -1.
  v.type = vt::kUInt16 | vt::kByRef;
  v.ref = &referenced;
  EXPECT_EQ(VariantToInt32(v), 65535);
  v.type = vt::kString;
  v.str = u"text";
  // Strings are not parsed as numbers, and further down an integer is not turned into text: a type
  // mismatch throws.
  EXPECT_THROW(VariantToInt32(v), std::bad_cast);
  EXPECT_EQ(VariantToString(v).view(), u"text");
  v.type = vt::kInt32;
  EXPECT_THROW(VariantToString(v), std::bad_cast);
  v.type = vt::kDouble;
  // Far beyond the 32-bit range, so the accessor throws instead of returning a wrapped or clipped
  // number.
  v.dbl = 1e20;
  EXPECT_THROW(VariantToInt32(v), std::bad_cast);
}

}  // namespace
}  // namespace ozu::text
