#include "tool/system_audit/arp_cache_enumerator.h"

#include <gtest/gtest.h>

#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include "logging/testing/capture_sink.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/net/iphlpapi.h"
#include "tool/system/error.h"
#include "tool/system_audit/logger.h"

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

// --- the IP Helper records ---------------------------------------------------

namespace {

class ArpRecordsTest : public platform::testing::HostRootTest {
 protected:
  void TearDown() override {
    platform::net::iphlpapi_testing::Reset();
    HostRootTest::TearDown();
  }
  void UseTable(const std::string& rows) {
    const auto file = host_root() / "arp_fixture";
    std::ofstream(file)
        << "IP address       HW type     Flags       HW address            Mask     "
           "Device\n"
        << rows;
    platform::net::iphlpapi_testing::UseFixture(platform::net::iphlpapi_testing::Table::kArp, file);
  }
  std::atomic<bool> cancel_{false};
};

arp_cache_entry Record(std::uint32_t type, std::wstring text, std::wstring ip,
                       std::wstring interface, std::vector<std::uint8_t> bytes) {
  return {if_nametoindex("lo"), type, std::move(text), std::move(ip), std::move(interface),
          std::move(bytes)};
}

}  // namespace

TEST_F(ArpRecordsTest, EachEntryComesOncePerAddressOfItsInterface) {
  UseTable(
      "10.0.0.1         0x1         0x2         00:1a:2b:3c:4d:5e     *        lo\n"
      "10.0.0.2         0x1         0x0         00:00:00:00:00:00     *        lo\n"
      "10.0.0.3         0x1         0x2         aa:bb:cc:dd:ee:ff     *        nosuch0\n"
      "10.0.0.4         0x1         0x6         02:42:ac:11:00:02     *        lo\n");
  const std::vector<arp_cache_entry> ipv4 = {
      Record(3, L"00-1a-2b-3c-4d-5e", L"10.0.0.1", L"127.0.0.1",
             {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}),
      // Still resolving: no address bytes.
      Record(2, L"00-00-00-00-00-00", L"10.0.0.2", L"127.0.0.1", {}),
      // 10.0.0.3 is on an interface no adapter has: left out.
      Record(4, L"02-42-ac-11-00-02", L"10.0.0.4", L"127.0.0.1",
             {0x02, 0x42, 0xac, 0x11, 0x00, 0x02}),
  };
  EXPECT_EQ(arp_cache_enumerator::enumerate(cancel_, false), ipv4);

  // Every family: the loopback interface's IPv6 address gives a second entry each.
  const auto all = arp_cache_enumerator::enumerate(cancel_, true);
  std::vector<std::pair<std::wstring, std::wstring>> got;
  for (const auto& e : all) got.emplace_back(e.ipv4_address, e.interface_text);
  if (std::find(got.begin(), got.end(),
                std::make_pair(std::wstring(L"10.0.0.1"), std::wstring(L"::1"))) == got.end())
    GTEST_SKIP() << "the loopback interface has no IPv6 address here";
  EXPECT_EQ(got.size(), 6u);
  EXPECT_EQ(std::count(got.begin(), got.end(),
                       std::make_pair(std::wstring(L"10.0.0.2"), std::wstring(L"::1"))),
            1);
}

TEST_F(ArpRecordsTest, AnEmptyTableIsNoError) {
  UseTable("");
  EXPECT_TRUE(arp_cache_enumerator::enumerate(cancel_, false).empty());
}

TEST_F(ArpRecordsTest, ATableGrownDuringTheReadIsReadAgainWithItsNewSize) {
  // Two entries do not fit the first read's 28 bytes: it answers with the
  // size, and the table grows before the read that follows.
  UseTable(
      "10.0.0.1         0x1         0x2         00:1a:2b:3c:4d:5e     *        lo\n"
      "10.0.0.2         0x1         0x2         00:1a:2b:3c:4d:5f     *        lo\n");
  platform::net::iphlpapi_testing::GrowAfterSizeQuery(platform::net::iphlpapi_testing::Table::kArp,
                                                      40);
  const auto entries = arp_cache_enumerator::enumerate(cancel_, false);
  ASSERT_EQ(entries.size(), 42u);
  EXPECT_EQ(entries[0].ipv4_address, L"10.0.0.1");
  EXPECT_EQ(entries[41].ipv4_address, L"192.0.2.40");
  EXPECT_EQ(entries[41].type, 2u);
}

TEST_F(ArpRecordsTest, UnreadableTablesRaiseTheirCallsError) {
  UseTable("10.0.0.1         0x1         0x2         00:1a:2b:3c:4d:5e     *        lo\n");
  platform::net::iphlpapi_testing::FailNextCall(platform::net::iphlpapi_testing::Table::kArp, 31);
  try {
    arp_cache_enumerator::enumerate(cancel_, false);
    FAIL() << "no error";
  } catch (const error::win32exception& e) {
    EXPECT_EQ(e.code(), 31u);
    EXPECT_NE(std::string(e.what()).find("tool\\system_audit\\arp_cache_enumerator"),
              std::string::npos);
    EXPECT_NE(std::string(e.what()).find("GetIpNetTable failed"), std::string::npos);
  }
}

TEST_F(ArpRecordsTest, CancelIsLoggedAndKeepsTheEntriesRead) {
  UseTable(
      "10.0.0.1         0x1         0x2         00:1a:2b:3c:4d:5e     *        lo\n"
      "10.0.0.2         0x1         0x2         00:1a:2b:3c:4d:5f     *        lo\n");
  system_audit::logger();  // configured once, before the sink is attached
  logging::testing::ScopedCapture capture("saudit");
  cancel_ = true;
  const auto entries = arp_cache_enumerator::enumerate(cancel_, false);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(capture->Count("300 arp cache enumerator was canceled"), 1u);
}

TEST(ArpTypeNameTest, TypesHaveTheirTexts) {
  const std::pair<std::uint32_t, const wchar_t*> cases[] = {{1, L"Other"},   {2, L"Invalid"},
                                                            {3, L"Dynamic"}, {4, L"Static"},
                                                            {0, L"Unknown"}, {5, L"Unknown"}};
  for (const auto& [type, text] : cases) EXPECT_EQ(arp_type_name(type), text) << type;
}

// The host's own neighbours, as `ip -j -4 neigh` lists them on interfaces
// with an IPv4 address, are the entries with an address. The table may
// change meanwhile: what `ip` lists before and after the read bounds it.
namespace {

bool HasIpv4Address(const std::string& device) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next)
    if (i->ifa_addr != nullptr && i->ifa_addr->sa_family == AF_INET && device == i->ifa_name)
      found = true;
  freeifaddrs(list);
  return found;
}

std::set<std::pair<std::wstring, std::wstring>> IpNeighbours() {
  std::set<std::pair<std::wstring, std::wstring>> out;
  FILE* pipe = popen(
      "ip -j -4 neigh | python3 -c 'import json,sys\n"
      "for n in json.load(sys.stdin):\n"
      "  if n.get(\"lladdr\"): print(n[\"dst\"], n[\"lladdr\"].replace(\":\", \"-\"), n[\"dev\"])'",
      "r");
  if (pipe == nullptr) return out;
  char line[256];
  while (std::fgets(line, sizeof(line), pipe) != nullptr) {
    std::istringstream fields(line);
    std::string ip, mac, dev;
    fields >> ip >> mac >> dev;
    if (HasIpv4Address(dev))
      out.emplace(std::wstring(ip.begin(), ip.end()), std::wstring(mac.begin(), mac.end()));
  }
  pclose(pipe);
  return out;
}

}  // namespace

TEST(ArpRecordsPeerTest, TheHostsNeighboursAreThoseIpLists) {
  if (std::system("command -v ip >/dev/null 2>&1 && command -v python3 >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no ip or python3 here";
  const auto before = IpNeighbours();
  std::atomic<bool> cancel{false};
  std::set<std::pair<std::wstring, std::wstring>> got;
  for (const auto& e : arp_cache_enumerator::enumerate(cancel, false))
    if (!e.physical_address.empty()) got.emplace(e.ipv4_address, e.physical_address_text);
  const auto after = IpNeighbours();
  for (const auto& n : before) {
    if (after.count(n) != 0) {
      EXPECT_EQ(got.count(n), 1u) << std::string(n.first.begin(), n.first.end());
    }
  }
  for (const auto& n : got)
    EXPECT_TRUE(before.count(n) != 0 || after.count(n) != 0)
        << std::string(n.first.begin(), n.first.end());
}

}  // namespace
}  // namespace system_audit
