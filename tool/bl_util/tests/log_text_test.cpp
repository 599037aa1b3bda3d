#include "tool/bl_util/log_text.h"

#include <gtest/gtest.h>

#include <boost/optional.hpp>
#include <list>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace VELTA::BL {
namespace {

TEST(LogText, OptionalToText) {
  EXPECT_EQ(OptionalToText(std::optional<int>()), "<none>");
  EXPECT_EQ(OptionalToText(std::optional<int>(0)), "0");
  EXPECT_EQ(OptionalToText(std::optional<std::uint32_t>(4294967295u)), "4294967295");
  EXPECT_EQ(OptionalToText(std::optional<std::string>("")), "");
  EXPECT_EQ(OptionalToText(std::optional<std::string>("abc")), "abc");
  EXPECT_EQ(OptionalToText(std::optional<std::wstring>(L"caf\u00e9")), "caf\xc3\xa9");
  EXPECT_EQ(OptionalToText(std::optional<bool>(false)), "false");
  EXPECT_EQ(OptionalToText(boost::optional<int>()), "<none>");
  EXPECT_EQ(OptionalToText(boost::optional<int>(7)), "7");
}

TEST(LogText, WriteListText) {
  struct Case {
    std::vector<std::string> items;
    const char* text;
  } cases[] = {
      {{}, "[]"},
      {{"a"}, "[a]"},
      {{"a", "b", "c"}, "[a, b, c]"},
      {{"", ""}, "[, ]"},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    WriteListText(out, c.items);
    EXPECT_EQ(out.str(), c.text);
  }
  std::ostringstream out;
  out << "names=";
  WriteListText(out, std::list<std::string>{"x", "y"});
  out << ";";
  EXPECT_EQ(out.str(), "names=[x, y];");
}

}  // namespace
}  // namespace VELTA::BL
