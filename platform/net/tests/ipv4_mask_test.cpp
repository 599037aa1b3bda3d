/*
 * Checks the conversion of a prefix length to an IPv4 mask against known dotted texts, then
 * against the bit count of each length from 0 to 32. Masks are compared through their bytes in
 * memory, so a mask in the wrong byte order fails. Lengths above 32 and a null output pointer must
 * be refused.
 */
#include "platform/net/ipv4_mask.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace platform::net {
namespace {

// The mask as the dotted text inet_ntop reads from its bytes in memory.
std::string MaskText(ULONG mask) {
  // Copying the bytes unchanged keeps their order: for length 9 they must lie as 255, 128, 0, 0.
  in_addr address{};
  std::memcpy(&address, &mask, sizeof mask);
  char text[INET_ADDRSTRLEN] = {};
  EXPECT_NE(inet_ntop(AF_INET, &address, text, sizeof text), nullptr);
  return text;
}

TEST(ConvertLengthToIpv4Mask, GivesTheMaskInNetworkOrderForEveryValidLength) {
  struct Case {
    ULONG length;
    const char* mask;
  } cases[] = {
      {0, "0.0.0.0"},          {1, "128.0.0.0"},        {7, "254.0.0.0"},
      {8, "255.0.0.0"},        {9, "255.128.0.0"},      {12, "255.240.0.0"},
      {16, "255.255.0.0"},     {20, "255.255.240.0"},   {23, "255.255.254.0"},
      {24, "255.255.255.0"},   {25, "255.255.255.128"}, {30, "255.255.255.252"},
      {31, "255.255.255.254"}, {32, "255.255.255.255"},
  };
  for (const auto& c : cases) {
    // The nonzero start value shows that the call stores a mask even for length 0.
    ULONG mask = 0x12345678;
    ASSERT_EQ(ConvertLengthToIpv4Mask(c.length, &mask), NO_ERROR) << c.length;
    EXPECT_EQ(MaskText(mask), c.mask) << c.length;
  }
  // Every length sets exactly that many bits.
  for (ULONG length = 0; length <= 32; ++length) {
    ULONG mask = 0;
    ASSERT_EQ(ConvertLengthToIpv4Mask(length, &mask), NO_ERROR);
    EXPECT_EQ(__builtin_popcount(mask), static_cast<int>(length)) << length;
  }
}

TEST(ConvertLengthToIpv4Mask, RejectsLengthsAbove32WithAnAllOnesMask) {
  for (ULONG length : {33u, 64u, 0xFFFFFFFFu}) {
    // Starting from 0 proves that a refused length still writes kInaddrNone.
    ULONG mask = 0;
    EXPECT_EQ(ConvertLengthToIpv4Mask(length, &mask), ERROR_INVALID_PARAMETER) << length;
    EXPECT_EQ(mask, kInaddrNone) << length;
  }
  EXPECT_EQ(ConvertLengthToIpv4Mask(24, nullptr), ERROR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace platform::net
