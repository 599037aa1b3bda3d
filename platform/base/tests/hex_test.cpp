#include "platform/base/hex.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/base/text.h"

namespace platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(HexDigitValue, DigitsOfEitherCaseAndNothingElse) {
  EXPECT_EQ(HexDigitValue(L'0'), 0);
  EXPECT_EQ(HexDigitValue(L'9'), 9);
  EXPECT_EQ(HexDigitValue(L'a'), 10);
  EXPECT_EQ(HexDigitValue(L'F'), 15);
  for (wchar_t c : {L'g', L'G', L'/', L':', L'@', L'`', L' ', L'\0', L'\u0130', L'\uFF10'})
    EXPECT_EQ(HexDigitValue(c), -1) << static_cast<int>(c);
}

TEST(HexToBytes, PairsOfEitherCaseUpToTheFirstDamagedPair) {
  struct Case {
    std::string text;
    Bytes bytes;
  };
  const Case cases[] = {
      {"", {}},
      {"0aFF00", {0x0A, 0xFF, 0x00}},
      {"0aff0", {0x0A, 0xFF}},  // a lone last digit is dropped
      {"0a1g2b", {0x0A}},       // stops at the first pair that is not hexadecimal
      {"0a 1b", {0x0A}},
      {std::string(1, '\xe9') + "0a", {}},  // a byte beyond ASCII is no digit
      {"9A:", {0x9A}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HexToBytes(c.text), c.bytes) << c.text;
    EXPECT_EQ(HexToBytes(Utf8ToWide(c.text)), c.bytes) << c.text;
  }
  // Wide characters whose low byte is a digit are not digits.
  EXPECT_EQ(HexToBytes(std::wstring{L'\u0130', L'0'}), Bytes{});
  EXPECT_EQ(HexToBytes(L"017f80FE"), (Bytes{0x01, 0x7F, 0x80, 0xFE}));
}

}  // namespace
}  // namespace platform
