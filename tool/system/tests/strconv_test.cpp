#include "tool/system/strconv.h"

#include <gtest/gtest.h>

#include "platform/base/testing/host_root_test.h"

namespace {

TEST(Strconv, FromUtf8) {
  EXPECT_EQ(strconv::from_utf8(static_cast<const char*>(nullptr)), L"");
  EXPECT_EQ(strconv::from_utf8(""), L"");
  EXPECT_EQ(strconv::from_utf8("\xC3\xA9"), L"\u00E9");
  EXPECT_EQ(strconv::from_utf8("\xFF"), L"\uFFFD");
  EXPECT_EQ(strconv::from_utf8(std::string("ab\0cd", 5)), L"ab") << "up to the first NUL";
  EXPECT_EQ(strconv::from_utf8("\xF0\x9F\x98\x80"), std::wstring(1, static_cast<wchar_t>(0x1F600)));
  EXPECT_EQ(strconv::to_utf8(L"\u00E9"), "\xC3\xA9");
}

class ConvToCharTest : public platform::testing::HostRootTest {};

TEST_F(ConvToCharTest, UsesTheAnsiCodePageWithItsDefaultCharacter) {
  EXPECT_EQ(cctool::conv_to_char(L"caf\u00E9"), "caf\xE9");
  EXPECT_EQ(cctool::conv_to_char(L"\u4E2D"), "?");
  EXPECT_EQ(cctool::conv_to_char(L""), "");
}

}  // namespace
