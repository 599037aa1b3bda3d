#include "tool/bl_util/find_no_case.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(FindNoCase, Table) {
  constexpr auto none = std::wstring_view::npos;
  const struct {
    const wchar_t* text;
    const wchar_t* needle;
    std::size_t position;
  } cases[] = {
      {L"xAAAB", L"aab", 2},
      {L"xAAAB", L"", 0},
      {L"", L"", 0},
      {L"", L"a", none},
      {L"abc", L"abcd", none},
      {L"C:\\Windows\\System32", L"c:\\windows", 0},
      {L"\u00C4rger", L"\u00E4", 0},
      {L"abcabc", L"CA", 2},
      {L"ab", L"b", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VELTA::BL::FindNoCase(c.text, c.needle), c.position)
        << testing::PrintToString(std::wstring(c.text)) << " "
        << testing::PrintToString(std::wstring(c.needle));
  }
}

}  // namespace
