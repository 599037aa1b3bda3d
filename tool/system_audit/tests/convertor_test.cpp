#include "tool/system_audit/convertor.h"

#include <gtest/gtest.h>

#include "platform/security/sid.h"
#include "tool/system/error.h"

namespace {

namespace convertor = system_audit::convertor;

TEST(ConvertorTest, TimesInIsoForm) {
  const struct {
    std::uint64_t since_1970;
    const wchar_t* text;
  } cases[] = {
      {0, L"1970-01-01T00:00:00.000000000Z"},
      {1, L"1970-01-01T00:00:00.000000100Z"},
      // 2024-02-29T23:59:59.9999999Z
      {17092511999999999ull, L"2024-02-29T23:59:59.999999900Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(convertor::time_to_iso_wstring(c.since_1970), c.text);
    EXPECT_EQ(convertor::filetime_to_string(c.since_1970 + 116444736000000000ull), c.text);
  }
  EXPECT_EQ(convertor::filetime_to_string(0), L"1970-01-01T00:00:00.000000000Z");
}

TEST(ConvertorTest, HexVersionsAndSids) {
  const std::vector<std::uint8_t> bytes = {0x00, 0x0F, 0xA0, 0xFF};
  EXPECT_EQ(convertor::to_hex_wstring(bytes), L"000fa0ff");
  EXPECT_EQ(convertor::to_hex_wstring({}), L"");
  EXPECT_EQ(convertor::version_to_string(0x0002000400010000ull), "2.4.1.0");
  EXPECT_EQ(convertor::version_to_string(0xFFFF00000000FFFFull), "65535.0.0.65535");

  const auto admins =
      platform::security::SidToBinary(platform::security::BuiltinAdministratorsSid());
  const std::vector<std::uint8_t> sid(admins.begin(), admins.end());
  EXPECT_EQ(convertor::sid_to_string(sid), L"S-1-5-32-544");
  for (std::size_t cut : {std::size_t{0}, std::size_t{1}, sid.size() - 1}) {
    EXPECT_THROW(
        convertor::sid_to_string(std::vector<std::uint8_t>(sid.begin(), sid.begin() + cut)),
        winapi::last_error)
        << cut;
  }
  auto longer = sid;
  longer.push_back(0);
  EXPECT_THROW(convertor::sid_to_string(longer), winapi::last_error);
}

}  // namespace
