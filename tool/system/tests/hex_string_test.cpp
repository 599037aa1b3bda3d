#include "tool/system/hex_string.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "tool/system/codepage.h"

namespace {

TEST(HexString, DecodesPairsAndReadsOtherCharactersAsZero) {
  struct Case {
    const char* text;
    std::vector<std::uint8_t> bytes;
  };
  const Case cases[] = {
      {"0aFF", {0x0A, 0xFF}}, {"zz", {0x00}}, {"", {}}, {"A0b1c2D3", {0xA0, 0xB1, 0xC2, 0xD3}},
      {"g1", {0x01}},
  };
  for (const auto& c : cases) EXPECT_EQ(hexStringToBytes(c.text), c.bytes) << c.text;
  try {
    hexStringToBytes("abc");
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "hexStringToBytes: invalid arg");
  }
}

TEST(HexString, WritesUpperCaseHighNibbleFirst) {
  EXPECT_EQ(tool::to_hex_string({0x0A, 0xFF}), "0AFF");
  EXPECT_EQ(tool::to_hex_string({}), "");
  const std::vector<std::uint8_t> all = {0x00, 0x7F, 0x80, 0xC3};
  EXPECT_EQ(hexStringToBytes(tool::to_hex_string(all)), all);
}

TEST(HexString, AnsiTextWidensThroughAString) {
  EXPECT_EQ(tool::to_wstring_from_ansi(std::string("caf\xE9")), L"caf\u00E9");
  EXPECT_EQ(tool::to_wstring_from_ansi(std::string()), L"");
}

}  // namespace
