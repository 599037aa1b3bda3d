#include "platform/net/addrinfo.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>

namespace platform::net {
namespace {

// The IPv4 addresses `ip` lists for interfaces that are up, loopback left out.
bool IpToolAddresses(std::set<std::wstring>* out) {
  FILE* pipe = ::popen("ip -o -4 addr show up 2>/dev/null", "r");
  if (pipe == nullptr) return false;
  char line[512];
  bool any = false;
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    any = true;
    std::istringstream in(line);
    std::string index, name, inet, cidr;
    in >> index >> name >> inet >> cidr;
    if (name == "lo" || inet != "inet") continue;
    const std::string address = cidr.substr(0, cidr.find('/'));
    out->insert(std::wstring(address.begin(), address.end()));
  }
  return ::pclose(pipe) == 0 && any;
}

TEST(AddrInfo, LocalMachineListsTheAddressesIpShows) {
  std::set<std::wstring> expected;
  if (!IpToolAddresses(&expected)) GTEST_SKIP() << "ip is not available";
  std::vector<AddrInfo> answers;
  const int rc =
      GetAddrInfoW(L"..localmachine", {AF_INET_W, SOCK_STREAM_W, IPPROTO_TCP_W}, &answers);
  std::set<std::wstring> got;
  for (const auto& a : answers) {
    EXPECT_EQ(a.family, AF_INET_W);
    EXPECT_EQ(a.socktype, SOCK_STREAM_W);
    got.insert(AddressToString(a));
  }
  if (expected.empty()) {
    EXPECT_EQ(rc, WSAHOST_NOT_FOUND);
  } else {
    EXPECT_EQ(rc, 0);
  }
  EXPECT_EQ(got, expected);
}

TEST(AddrInfo, InjectedFailuresComeFirstThenResolutionWorks) {
  testing::FailNextResolutions(2, WSATRY_AGAIN);
  std::vector<AddrInfo> answers;
  EXPECT_EQ(GetAddrInfoW(L"127.0.0.1", {AF_INET_W, 0, 0}, &answers), WSATRY_AGAIN);
  EXPECT_EQ(GetAddrInfoW(L"127.0.0.1", {AF_INET_W, 0, 0}, &answers), WSATRY_AGAIN);
  ASSERT_EQ(GetAddrInfoW(L"127.0.0.1", {AF_INET_W, 0, 0}, &answers), 0);
  ASSERT_FALSE(answers.empty());
  EXPECT_EQ(AddressToString(answers[0]), L"127.0.0.1");
}

TEST(AddrInfo, AddressTexts) {
  EXPECT_EQ(AddressToString({AF_INET_W, 0, 0, {10, 0, 2, 15}}), L"10.0.2.15");
  AddrInfo v6{AF_INET6_W, 0, 0, std::vector<std::uint8_t>(16, 0)};
  v6.address[15] = 1;
  EXPECT_EQ(AddressToString(v6), L"::1");
  EXPECT_EQ(AddressToString({AF_INET_W, 0, 0, {1, 2, 3}}), L"");  // truncated answer
  std::vector<AddrInfo> answers;
  EXPECT_EQ(GetAddrInfoW(L"..localmachine", {99, 0, 0}, &answers), WSAEAFNOSUPPORT);
}

}  // namespace
}  // namespace platform::net
