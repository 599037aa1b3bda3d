/*
 * Pins text conversion down to exact bytes and code points: UTF-16 and UTF-8 round trips,
 * malformed input, code pages and case mapping. The lenient decoders and their strict Try forms
 * are given the same malformed input, so repair and refusal are checked side by side. Tests that
 * rely on the configured ANSI code page use a fixture built on HostRootTest, while the plain ones
 * pass explicit page numbers or need none.
 */
#include "platform/base/text.h"

#include <locale.h>
#include <wctype.h>

#include <gtest/gtest.h>

#include "platform/base/os_identity.h"
#include "platform/base/testing/host_root_test.h"

namespace platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Utf16Le, RoundTripsBmpAndSurrogatePairs) {
  const std::wstring text = L"A\u00e9\u4e2d\U0001F600z";
  const Bytes bytes = Utf16LeEncode(text);
  // U+1F600 less 0x10000 is 0xF600; its upper ten bits (0x3D) and lower ten (0x200) give the units
  // D83D and DE00, each stored low byte first.
  const Bytes expected = {0x41, 0x00, 0xE9, 0x00, 0x2D, 0x4E, 0x3D, 0xD8, 0x00, 0xDE, 0x7A, 0x00};
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(Utf16LeDecode(bytes), text);
  // Five wide characters take six units, because the last but one needs a pair.
  EXPECT_EQ(Utf16Length(text), 6u);
}

TEST(Utf16Le, TerminatorAndStopAtNul) {
  const Bytes bytes = Utf16LeEncode(L"ab", true);
  EXPECT_EQ(bytes, (Bytes{'a', 0, 'b', 0, 0, 0}));
  const Bytes with_tail = {'a', 0, 0, 0, 'b', 0};
  EXPECT_EQ(Utf16LeDecode(with_tail, true), L"a");
  // The explicit length 3 keeps the embedded NUL; built from the bare literal, the string would
  // end after "a".
  EXPECT_EQ(Utf16LeDecode(with_tail, false), std::wstring(L"a\0b", 3));
}

struct InvalidUtf16Case {
  const char* name;
  Bytes bytes;
  std::wstring lenient;
};

TEST(Utf16Le, InvalidInput) {
  // A bad unit costs one U+FFFD and nothing more: the letter after a lone surrogate has to
  // survive.
  const InvalidUtf16Case cases[] = {
      {"odd trailing byte dropped", {'a', 0, 'b'}, L"a"},
      {"lone high surrogate at end", {'a', 0, 0x3D, 0xD8}, L"a\uFFFD"},
      {"lone low surrogate", {0x00, 0xDE, 'x', 0}, L"\uFFFDx"},
      {"high surrogate followed by letter", {0x3D, 0xD8, 'x', 0}, L"\uFFFDx"},
      {"reversed pair", {0x00, 0xDE, 0x3D, 0xD8}, L"\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf16LeDecode(c.bytes), c.lenient) << c.name;
    EXPECT_FALSE(TryUtf16LeDecode(c.bytes.data(), c.bytes.size()).has_value()) << c.name;
  }
  const Bytes good = Utf16LeEncode(L"ok\U00010348");
  EXPECT_EQ(TryUtf16LeDecode(good.data(), good.size()),
            std::optional<std::wstring>(L"ok\U00010348"));
}

TEST(Utf16, WideCharactersUtf16CannotCarryBecomeReplacement) {
  // Built with casts, since a universal character name may not denote a surrogate or a value above
  // U+10FFFF.
  const std::wstring bad = {L'a', static_cast<wchar_t>(0xD800), static_cast<wchar_t>(0x110000)};
  EXPECT_EQ(ToUtf16(bad), u"a\uFFFD\uFFFD");
  // E000 and FFFF are edges of the one-unit range, and 0x10000 is the first value that needs a
  // pair, D800 DC00.
  const std::wstring mixed = {
      L'a',      static_cast<wchar_t>(0xDFFF), static_cast<wchar_t>(-1), L'\uE000',
      L'\uFFFF', static_cast<wchar_t>(0x10000)};
  EXPECT_EQ(Utf16LeEncode(mixed, true), (Bytes{'a', 0, 0xFD, 0xFF, 0xFD, 0xFF, 0x00, 0xE0, 0xFF,
                                               0xFF, 0x00, 0xD8, 0x00, 0xDC, 0, 0}));
}

TEST(Utf8, RoundTripAndInvalidSequences) {
  const std::wstring text = L"Gr\u00fc\u00dfe \U0001F600";
  EXPECT_EQ(Utf8ToWide(WideToUtf8(text)), text);
  EXPECT_EQ(Utf8ToWide("a\xC3"), L"a\uFFFD");        // truncated sequence
  EXPECT_EQ(Utf8ToWide("\xC0\xAF"), L"\uFFFD");      // overlong form
  EXPECT_EQ(Utf8ToWide("\xED\xA0\x80"), L"\uFFFD");  // encoded surrogate
  // FF cannot start a sequence, so it is consumed alone and z is decoded normally.
  EXPECT_EQ(Utf8ToWide("\xFFz"), L"\uFFFDz");
  EXPECT_FALSE(TryUtf8ToWide("a\xC3").has_value());
  EXPECT_EQ(TryUtf8ToWide("ok"), std::optional<std::wstring>(L"ok"));
}

class CodePageTest : public platform::testing::HostRootTest {};

TEST_F(CodePageTest, AnsiIsWindows1252ByDefault) {
  // Starts out true to prove that the call clears the flag.
  bool used_default = true;
  EXPECT_EQ(WideToMultiByte(CP_ACP, L"\u20ac\u00e9", '?', &used_default), "\x80\xE9");
  EXPECT_FALSE(used_default);
  EXPECT_EQ(AnsiToWide("\x80\xE9"), L"\u20ac\u00e9");
}

TEST_F(CodePageTest, UnmappableCharactersBecomeDefaultChar) {
  bool used_default = false;
  EXPECT_EQ(WideToMultiByte(CP_ACP, L"a\u4e2db", '?', &used_default), "a?b");
  EXPECT_TRUE(used_default);
  // One wide character gives one default character, although UTF-16 would need two units for it.
  EXPECT_EQ(WideToMultiByte(CP_ACP, L"\U0001F600", '#'), "#");
}

TEST_F(CodePageTest, UndefinedWindows1252BytesMapToControlCharacters) {
  EXPECT_EQ(AnsiToWide("\x81x"), L"\u0081x");
}

TEST_F(CodePageTest, AnsiCodePageFollowsOsIdentity) {
  OsIdentity id = GetOsIdentity();
  id.ansi_code_page = 1251;
  SetOsIdentity(id);
  EXPECT_EQ(AnsiToWide("\xC0"), L"\u0410");
  EXPECT_EQ(WideToAnsi(L"\u0410"), "\xC0");
  // An explicit page number is unaffected by the ANSI setting changed above.
  EXPECT_EQ(MultiByteToWide(CP_UTF8, "\xD0\x90"), L"\u0410");
}

// ASCII text converts one byte to one character in the code pages that
// extend ASCII; the others still go through their converter.
TEST(CodePage, AsciiTextAndCodePagesThatAreNotAscii) {
  // The last two texts consist of ASCII bytes yet must not be widened byte by byte: "AB" is 41 42,
  // which read low byte first is 0x4241.
  const struct {
    UINT code_page;
    const char* text;
    const wchar_t* wide;
  } cases[] = {
      {1252, "Settings\\Application.xml", L"Settings\\Application.xml"},
      {1251, "abc", L"abc"},
      {932, "a\\b", L"a\\b"},
      {20127, "~", L"~"},
      {1200, "AB", L"\u4241"},  // UTF-16LE: two bytes are one character
      {65000, "+AGE-", L"a"},   // UTF-7: ASCII bytes that spell other characters
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MultiByteToWide(c.code_page, c.text), c.wide) << c.code_page;
  }
}

TEST(CodePage, UnknownCodePage) {
  EXPECT_FALSE(IsValidCodePage(999999));
  EXPECT_TRUE(IsValidCodePage(1252));
}

TEST(Case, InsensitiveCompareCoversNonAscii) {
  EXPECT_TRUE(EqualsNoCase(L"SystemRoot", L"SYSTEMROOT"));
  EXPECT_TRUE(EqualsNoCase(L"\u00e9t\u00e9", L"\u00c9T\u00c9"));
  EXPECT_FALSE(EqualsNoCase(L"abc", L"abcd"));
  EXPECT_LT(CompareNoCase(L"abc", L"ABD"), 0);
  EXPECT_EQ(ToUpper(L"stra\u00dfe"), L"STRA\u00dfE");  // no length-changing mappings
}

TEST(Case, AsciiMapsAsTheLocaleTablesDo) {
  const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  ASSERT_NE(utf8, static_cast<locale_t>(nullptr));
  // Running to 0xFF crosses 0x80, where the ASCII shortcut hands over to the locale tables.
  for (wchar_t c = 0; c < 0x100; ++c) {
    EXPECT_EQ(ToUpper(c), static_cast<wchar_t>(towupper_l(static_cast<wint_t>(c), utf8))) << int(c);
    EXPECT_EQ(ToLower(c), static_cast<wchar_t>(towlower_l(static_cast<wint_t>(c), utf8))) << int(c);
  }
  freelocale(utf8);
  EXPECT_EQ(ToUpper(static_cast<wchar_t>(-1)), static_cast<wchar_t>(-1));
}

}  // namespace
}  // namespace platform
