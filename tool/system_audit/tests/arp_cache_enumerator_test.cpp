#include "tool/system_audit/arp_cache_enumerator.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include "platform/base/testing/host_root_test.h"

namespace system_audit {
namespace {

using entry = arp_cache_enumerator::entry;

// A table as the kernel writes it: fixed columns, one heading line.
TEST(ArpCacheEnumeratorTest, ReadsTheKernelTableInOrder) {
  const arp_cache_enumerator arp(std::filesystem::path(ARP_TEST_DATA) / "proc_net_arp");
  const std::vector<entry> expected = {
      {L"192.168.56.1", {0x0a, 0x00, 0x27, 0x00, 0x00, 0x0c}},
      {L"10.0.2.2", {0x52, 0x54, 0x00, 0x12, 0x35, 0x02}},
      // Still resolving: the kernel's zeros are no address.
      {L"10.0.2.99", {}},
      {L"172.17.0.2", {0x02, 0x42, 0xac, 0x11, 0x00, 0x02}},
  };
  EXPECT_EQ(arp.enumerate(), expected);
}

struct LineCase {
  const char* line;
  bool kept;
};

class ArpLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(ArpLineTest, OnlyWellFormedEntriesAreKept) {
  const std::string text =
      std::string("IP address HW type Flags HW address Mask Device\n") + GetParam().line + "\n";
  EXPECT_EQ(arp_cache_enumerator::parse(text).size(), GetParam().kept ? 1u : 0u) << GetParam().line;
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ArpLineTest,
    ::testing::Values(LineCase{"10.0.0.1 0x1 0x2 aa:bb:cc:dd:ee:ff * eth0", true},
                      LineCase{"10.0.0.1 0x1 0x2 aa:bb:cc:dd:ee:ff", true},
                      LineCase{"10.0.0.1 0x1 0x2", false}, LineCase{"", false},
                      LineCase{"not-an-ip 0x1 0x2 aa:bb:cc:dd:ee:ff * eth0", false},
                      LineCase{"10.0.0.1 0x1 zz aa:bb:cc:dd:ee:ff * eth0", false},
                      LineCase{"10.0.0.1 0x1 0x2 aa:bb:cc:dd:ee: * eth0", false},
                      LineCase{"10.0.0.1 0x1 0x2 aa::cc * eth0", false},
                      LineCase{"10.0.0.1 0x1 0x2 aab:bb * eth0", false},
                      LineCase{"10.0.0.1 0x1 0x2 gg:bb * eth0", false}));

TEST(ArpCacheEnumeratorTest, TheHeadingAloneIsAnEmptyCache) {
  EXPECT_TRUE(
      arp_cache_enumerator::parse("IP address HW type Flags HW address Mask Device\n").empty());
  EXPECT_TRUE(arp_cache_enumerator::parse("").empty());
}

class ArpCacheFileTest : public platform::testing::HostRootTest {};

TEST_F(ArpCacheFileTest, AMissingTableRaises) {
  const arp_cache_enumerator arp(host_root() / "no-such-arp");
  EXPECT_THROW(arp.enumerate(), std::system_error);
}

TEST(ArpCacheEnumeratorTest, ReadsThisHostsTable) {
  if (!std::ifstream("/proc/net/arp")) GTEST_SKIP() << "no /proc/net/arp here";
  for (const auto& e : arp_cache_enumerator().enumerate()) {
    EXPECT_FALSE(e.ip_address.empty());
    EXPECT_TRUE(e.physical_address.empty() || e.physical_address.size() == 6);
  }
}

}  // namespace
}  // namespace system_audit
