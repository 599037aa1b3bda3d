/*
 * Checks the conversions between socket addresses and text for IPv4 and IPv6, in the wide and
 * narrow forms, along with inet_ntop. Small builders make the addresses from text and a port, and
 * the results are compared with exact strings. The round-trip test parses a text and formats it
 * again, so both directions must agree. Failures are checked by the error code and by the length
 * reported back to the caller.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/net/winsock.h"

namespace platform::net {
namespace {

// Takes the port in host order and stores it in network order, as the structure requires. The
// family is the Windows number, while inet_pton gets the host's own.
SOCKADDR_IN V4(const char* address, std::uint16_t port) {
  SOCKADDR_IN in{};
  in.sin_family = AF_INET_WS;
  in.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &in.sin_addr.S_addr);
  return in;
}

// The scope is stored as given; 0 stands for no scope and leaves no % part in the text.
SOCKADDR_IN6 V6(const char* address, std::uint16_t port, ULONG scope) {
  SOCKADDR_IN6 in6{};
  in6.sin6_family = AF_INET6_WS;
  in6.sin6_port = htons(port);
  in6.sin6_scope_id = scope;
  ::inet_pton(AF_INET6, address, in6.sin6_addr.Byte);
  return in6;
}

// A failed conversion gives a text that no expected address equals, so the caller's comparison
// reports it.
std::wstring Text(const SOCKADDR* address, DWORD length) {
  wchar_t buffer[128] = {};
  DWORD size = 128;
  if (WSAAddressToStringW(address, length, nullptr, buffer, &size) != 0) return L"<error>";
  // The returned size counts the terminator, hence the 1 added to the text's length.
  EXPECT_EQ(size, std::wcslen(buffer) + 1);
  return buffer;
}

TEST(WsaAddressText, AddressesWithAndWithoutPortAndScope) {
  struct Case {
    SOCKADDR_STORAGE address;
    DWORD length;
    std::wstring text;
  };
  // Both lambdas copy into SOCKADDR_STORAGE, which is large enough for either family, so one table
  // can hold both. The length in each case tells the call how much of it is the address.
  auto v4 = [](const char* a, std::uint16_t p) {
    SOCKADDR_STORAGE s{};
    const SOCKADDR_IN in = V4(a, p);
    std::memcpy(&s, &in, sizeof(in));
    return s;
  };
  auto v6 = [](const char* a, std::uint16_t p, ULONG scope) {
    SOCKADDR_STORAGE s{};
    const SOCKADDR_IN6 in6 = V6(a, p, scope);
    std::memcpy(&s, &in6, sizeof(in6));
    return s;
  };
  // Port 0 is left out of the text, and brackets appear only where a port follows an IPv6 address,
  // to keep its colons apart from the port's.
  const Case cases[] = {
      {v4("10.1.2.3", 443), sizeof(SOCKADDR_IN), L"10.1.2.3:443"},
      {v4("127.0.0.1", 0), sizeof(SOCKADDR_IN), L"127.0.0.1"},
      {v4("0.0.0.0", 65535), sizeof(SOCKADDR_IN), L"0.0.0.0:65535"},
      {v6("fe80::1", 8080, 3), sizeof(SOCKADDR_IN6), L"[fe80::1%3]:8080"},
      {v6("fe80::1", 0, 3), sizeof(SOCKADDR_IN6), L"fe80::1%3"},
      {v6("2001:db8::a:b", 53, 0), sizeof(SOCKADDR_IN6), L"[2001:db8::a:b]:53"},
      {v6("::1", 0, 0), sizeof(SOCKADDR_IN6), L"::1"},
      {v6("::ffff:1.2.3.4", 0, 0), sizeof(SOCKADDR_IN6), L"::ffff:1.2.3.4"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Text(reinterpret_cast<const SOCKADDR*>(&c.address), c.length), c.text) << c.text;
}

TEST(WsaAddressText, TheAnsiFormAndInetNtopGiveTheSameTexts) {
  const SOCKADDR_IN in = V4("10.1.2.3", 443);
  char narrow[64] = {};
  DWORD size = 64;
  ASSERT_EQ(WSAAddressToStringA(reinterpret_cast<const SOCKADDR*>(&in), sizeof(in), nullptr, narrow,
                                &size),
            0);
  EXPECT_STREQ(narrow, "10.1.2.3:443");
  // Twelve characters and the terminator.
  EXPECT_EQ(size, 13u);
  size = 4;
  EXPECT_EQ(WSAAddressToStringA(reinterpret_cast<const SOCKADDR*>(&in), sizeof(in), nullptr, narrow,
                                &size),
            SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
  // The failed call replaces the 4 with the size needed, so a caller can allocate that much and
  // try again.
  EXPECT_EQ(size, 13u);

  char text[46] = {};
  // On success the return value is the caller's own buffer. Its 16 bytes hold the longest IPv4
  // text, 15 characters and the terminator.
  EXPECT_EQ(inet_ntop(AF_INET_WS, &in.sin_addr.S_addr, text, 16), text);
  EXPECT_STREQ(text, "10.1.2.3");
  const SOCKADDR_IN6 in6 = V6("2001:db8::a:b", 0, 0);
  EXPECT_EQ(inet_ntop(AF_INET6_WS, in6.sin6_addr.Byte, text, sizeof text), text);
  EXPECT_STREQ(text, "2001:db8::a:b");
  // The host's family number is not Windows' AF_INET6.
  EXPECT_EQ(inet_ntop(AF_INET6, in6.sin6_addr.Byte, text, sizeof text), nullptr);
  EXPECT_EQ(WSAGetLastError(), WSAEAFNOSUPPORT);
  // The text needs 14 bytes with its terminator, so 8 must give null and not a cut address.
  EXPECT_EQ(inet_ntop(AF_INET6_WS, in6.sin6_addr.Byte, text, 8), nullptr);
}

TEST(WsaAddressText, ABufferTooSmallGetsTheLengthNeeded) {
  const SOCKADDR_IN in = V4("192.168.100.200", 65000);  // 21 characters and the terminator
  wchar_t buffer[8] = {};
  DWORD size = 8;
  EXPECT_EQ(WSAAddressToStringW(reinterpret_cast<const SOCKADDR*>(&in), sizeof(in), nullptr, buffer,
                                &size),
            SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
  EXPECT_EQ(size, 22u);
  // Asking with no buffer at all is the usual way to learn the size first.
  size = 0;
  EXPECT_EQ(WSAAddressToStringW(reinterpret_cast<const SOCKADDR*>(&in), sizeof(in), nullptr,
                                nullptr, &size),
            SOCKET_ERROR);
  EXPECT_EQ(size, 22u);

  // A length too short for the family is no address.
  DWORD big = 64;
  wchar_t text[64];
  // Eight bytes would cover the family, port and IPv4 address, but the whole 16-byte structure is
  // required.
  EXPECT_EQ(WSAAddressToStringW(reinterpret_cast<const SOCKADDR*>(&in), 8, nullptr, text, &big),
            SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
}

TEST(WsaStringToAddress, TextsOfBothFamiliesRoundTrip) {
  struct Case {
    int family;
    std::wstring text;
  };
  const Case cases[] = {
      {AF_INET_WS, L"10.1.2.3:443"},
      {AF_INET_WS, L"127.0.0.1"},
      {AF_INET6_WS, L"[fe80::1%3]:8080"},
      {AF_INET6_WS, L"fe80::1%3"},
      {AF_INET6_WS, L"::1"},
      {AF_INET6_WS, L"[2001:db8::a:b]:53"},
  };
  for (const Case& c : cases) {
    SOCKADDR_STORAGE address{};
    // In: the room available. Out: the size of the family's structure, 16 or 28.
    int length = sizeof(address);
    ASSERT_EQ(WSAStringToAddressW(c.text.c_str(), c.family, nullptr,
                                  reinterpret_cast<SOCKADDR*>(&address), &length),
              0)
        << c.text;
    EXPECT_EQ(address.ss_family, c.family);
    EXPECT_EQ(length, c.family == AF_INET_WS ? 16 : 28);
    // Formatting the parsed address must give back the text it came from, which checks port and
    // scope as well.
    EXPECT_EQ(Text(reinterpret_cast<SOCKADDR*>(&address), length), c.text);
  }
  // "[::1]" with brackets and no port parses as the bare address.
  SOCKADDR_IN6 in6{};
  int length = sizeof(in6);
  ASSERT_EQ(WSAStringToAddressW(L"[::1]", AF_INET6_WS, nullptr, reinterpret_cast<SOCKADDR*>(&in6),
                                &length),
            0);
  EXPECT_EQ(in6.sin6_port, 0);
  EXPECT_EQ(in6.sin6_addr.Byte[15], 1);
}

TEST(WsaStringToAddress, TextsThatAreNoAddressAndShortBuffers) {
  struct Case {
    int family;
    std::wstring text;
  };
  // The cases cover missing and oversized parts, a port that is empty, above 65535 or not a
  // number, a text of the other family, unclosed brackets, a port without its colon, a scope that
  // is no number, a character outside ASCII, and an unknown family.
  const Case invalid[] = {
      {AF_INET_WS, L""},         {AF_INET_WS, L"1.2.3"},         {AF_INET_WS, L"1.2.3.256"},
      {AF_INET_WS, L"1.2.3.4:"}, {AF_INET_WS, L"1.2.3.4:65536"}, {AF_INET_WS, L"1.2.3.4:8x"},
      {AF_INET_WS, L"::1"},      {AF_INET6_WS, L"1.2.3.4"},      {AF_INET6_WS, L"[::1"},
      {AF_INET6_WS, L"[::1]80"}, {AF_INET6_WS, L"::1%x"},        {AF_INET6_WS, L"\u00e9::1"},
      {99, L"1.2.3.4"},
  };
  for (const Case& c : invalid) {
    SOCKADDR_STORAGE address{};
    int length = sizeof(address);
    EXPECT_EQ(WSAStringToAddressW(c.text.c_str(), c.family, nullptr,
                                  reinterpret_cast<SOCKADDR*>(&address), &length),
              SOCKET_ERROR)
        << c.text;
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL) << c.text;
  }
  SOCKADDR_IN in{};
  // The text is valid here, so only the short buffer can be the reason for the failure; the length
  // needed comes back in the same variable.
  int length = 8;
  EXPECT_EQ(WSAStringToAddressW(L"1.2.3.4", AF_INET_WS, nullptr, reinterpret_cast<SOCKADDR*>(&in),
                                &length),
            SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
  EXPECT_EQ(length, 16);
}

}  // namespace
}  // namespace platform::net
