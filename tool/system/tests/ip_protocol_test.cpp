#include "tool/system/ip_protocol.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "platform/base/text.h"

namespace winapi {
namespace {

// The names table, kept as data beside the test.
std::map<std::uint32_t, std::string> ReadNames() {
  std::ifstream in(std::string(TOOL_SYSTEM_TEST_DATA) + "/ip_protocol_names.txt");
  std::map<std::uint32_t, std::string> names;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::uint32_t number = 0;
    std::string name;
    fields >> number >> name;
    names[number] = name;
  }
  return names;
}

TEST(IpProtocolName, EveryNumberGivesItsNameOrOther) {
  const auto names = ReadNames();
  ASSERT_EQ(names.size(), 29u);
  for (std::uint32_t number = 0; number <= 300; ++number) {
    const auto it = names.find(number);
    EXPECT_EQ(platform::WideToUtf8(ip_protocol_name(number)),
              it == names.end() ? "OTHER" : it->second)
        << number;
  }
  EXPECT_EQ(ip_protocol_name(6), L"TCP");
  EXPECT_EQ(ip_protocol_name(200), L"OTHER");
  EXPECT_EQ(ip_protocol_name(0x10006), L"OTHER");
}

}  // namespace
}  // namespace winapi
