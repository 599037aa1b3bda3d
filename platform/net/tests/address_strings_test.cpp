#include "platform/net/address_strings.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

namespace platform::net {
namespace {

constexpr DWORD kIsolationForms = NET_STRING_IPV4_ADDRESS | NET_STRING_IPV4_NETWORK |
                                  NET_STRING_IPV6_ADDRESS | NET_STRING_IPV6_NETWORK;

struct ParseCase {
  const wchar_t* text;
  DWORD types;
  DWORD result;
  NET_ADDRESS_FORMAT format;
  BYTE prefix;
  std::uint32_t v4_host_order;  // IPv4 results
};

TEST(ParseNetworkString, AcceptsTheRequestedNumericFormsOnly) {
  const ParseCase cases[] = {
      {L"10.0.0.1", kIsolationForms, 0, NET_ADDRESS_IPV4, 255, 0x0A000001},
      {L"10.0.0.0/8", kIsolationForms, 0, NET_ADDRESS_IPV4, 8, 0x0A000000},
      {L"0.0.0.0/0", kIsolationForms, 0, NET_ADDRESS_IPV4, 0, 0},
      {L"fe80::/64", kIsolationForms, 0, NET_ADDRESS_IPV6, 64, 0},
      {L"::1", kIsolationForms, 0, NET_ADDRESS_IPV6, 255, 0},
      {L"10.0.0.0/8", NET_STRING_IPV4_ADDRESS, ERROR_INVALID_PARAMETER, {}, 0, 0},
      {L"10.0.0.1", NET_STRING_IPV6_ADDRESS, ERROR_INVALID_PARAMETER, {}, 0, 0},
      {L"10.0.0.0/33", kIsolationForms, ERROR_INVALID_PARAMETER, {}, 0, 0},
      {L"fe80::/129", kIsolationForms, ERROR_INVALID_PARAMETER, {}, 0, 0},
      {L"10.0.0", kIsolationForms, ERROR_INVALID_PARAMETER, {}, 0, 0},
      {L"256.0.0.1", kIsolationForms, ERROR_INVALID_PARAMETER, {}, 0, 0},
      {L"10.0.0.1:80", kIsolationForms, ERROR_INVALID_PARAMETER, {}, 0, 0},
      {L"10.0.0.1:80", NET_STRING_IPV4_SERVICE, 0, NET_ADDRESS_IPV4, 255, 0x0A000001},
      {L"host.example", kIsolationForms, ERROR_INVALID_PARAMETER, {}, 0, 0},
      {L"", kIsolationForms, ERROR_INVALID_PARAMETER, {}, 0, 0},
      {L"10.0.0.1/", kIsolationForms, ERROR_INVALID_PARAMETER, {}, 0, 0},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(std::string(c.text, c.text + wcslen(c.text)));
    NET_ADDRESS_INFO info;
    BYTE prefix = 0;
    USHORT port = 0;
    ASSERT_EQ(ParseNetworkString(c.text, c.types, &info, &port, &prefix), c.result);
    if (c.result != 0) continue;
    EXPECT_EQ(info.Format, c.format);
    EXPECT_EQ(prefix, c.prefix);
    if (c.format == NET_ADDRESS_IPV4) {
      EXPECT_EQ(info.Ipv4Address.sin_family, 2);
      EXPECT_EQ(ntohl(info.Ipv4Address.sin_addr.S_addr), c.v4_host_order);
    } else {
      EXPECT_EQ(info.Ipv6Address.sin6_family, 23);
    }
  }
  EXPECT_EQ(ParseNetworkString(nullptr, kIsolationForms, nullptr, nullptr, nullptr),
            ERROR_INVALID_PARAMETER);
}

TEST(RtlStringToAddress, StrictIpv4AndIpv6WithPortsAndScopes) {
  IN_ADDR v4{};
  USHORT port = 1;
  ASSERT_EQ(RtlIpv4StringToAddressExW(L"192.168.1.2:8080", 1, &v4, &port), STATUS_SUCCESS);
  EXPECT_EQ(ntohl(v4.S_addr), 0xC0A80102u);
  EXPECT_EQ(ntohs(port), 8080);
  EXPECT_EQ(RtlIpv4StringToAddressExW(L"10.1", 1, &v4, &port), STATUS_INVALID_PARAMETER);
  ASSERT_EQ(RtlIpv4StringToAddressExW(L"10.1", 0, &v4, &port), STATUS_SUCCESS);
  EXPECT_EQ(ntohl(v4.S_addr), 0x0A000001u);
  EXPECT_EQ(RtlIpv4StringToAddressExW(L"10.0.0.0/8", 1, &v4, &port), STATUS_INVALID_PARAMETER);

  IN6_ADDR v6{};
  ULONG scope = 0;
  ASSERT_EQ(RtlIpv6StringToAddressExW(L"[fe80::1%4]:443", &v6, &scope, &port), STATUS_SUCCESS);
  EXPECT_EQ(v6.Byte[0], 0xFE);
  EXPECT_EQ(v6.Byte[15], 0x01);
  EXPECT_EQ(scope, 4u);
  EXPECT_EQ(ntohs(port), 443);
  EXPECT_EQ(RtlIpv6StringToAddressExW(L"fe80::/64", &v6, &scope, &port), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(RtlIpv6StringToAddressExW(L"10.0.0.1", &v6, &scope, &port), STATUS_INVALID_PARAMETER);
}

}  // namespace
}  // namespace platform::net
