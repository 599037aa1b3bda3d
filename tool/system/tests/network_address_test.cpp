// Socket addresses as text: both families, a text longer than the first
// buffer, and the failures that leave the caller's text alone.
#include "tool/system/network_address.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace network {
namespace {

// SOCKADDR_IN: family 2, port (network order), four address bytes, 8 zeros.
std::vector<std::uint8_t> Inet4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                                std::uint16_t port) {
  std::vector<std::uint8_t> bytes(16, 0);
  bytes[0] = 2;
  bytes[2] = static_cast<std::uint8_t>(port >> 8);
  bytes[3] = static_cast<std::uint8_t>(port);
  bytes[4] = a, bytes[5] = b, bytes[6] = c, bytes[7] = d;
  return bytes;
}

// SOCKADDR_IN6: family 23, port, flow information, 16 address bytes, scope.
std::vector<std::uint8_t> Inet6(std::uint8_t fill, std::uint16_t port, std::uint32_t scope) {
  std::vector<std::uint8_t> bytes(28, 0);
  bytes[0] = 23;
  bytes[2] = static_cast<std::uint8_t>(port >> 8);
  bytes[3] = static_cast<std::uint8_t>(port);
  for (int i = 8; i < 24; ++i) bytes[i] = fill;
  for (int i = 0; i < 4; ++i) bytes[24 + i] = static_cast<std::uint8_t>(scope >> (8 * i));
  return bytes;
}

TEST(AddressToString, WritesBothFamiliesAndGrowsForLongTexts) {
  struct Case {
    std::vector<std::uint8_t> address;
    const wchar_t* text;
  } cases[] = {
      {Inet4(192, 168, 1, 20, 0), L"192.168.1.20"},
      {Inet4(127, 0, 0, 1, 8080), L"127.0.0.1:8080"},
      {Inet6(0, 0, 0), L"::"},
      // 56 characters: more than the first buffer of 32 holds.
      {Inet6(0xff, 65535, 4294967295u),
       L"[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff%4294967295]:65535"},
  };
  for (const Case& c : cases) {
    std::wstring text = L"before";
    ASSERT_TRUE(address_to_string(c.address.data(), c.address.size(), text)) << c.text;
    EXPECT_EQ(text, c.text);
  }
}

TEST(AddressToString, RefusedAddressesLeaveTheTextUnchanged) {
  auto short4 = Inet4(10, 0, 0, 1, 0);
  short4.resize(8);
  auto family = Inet4(10, 0, 0, 1, 0);
  family[0] = 17;
  const std::vector<std::uint8_t> cases[] = {short4, family, {}};
  for (const auto& address : cases) {
    std::wstring text = L"kept";
    EXPECT_FALSE(
        address_to_string(address.empty() ? nullptr : address.data(), address.size(), text));
    EXPECT_EQ(text, L"kept");
  }
}

}  // namespace
}  // namespace network
