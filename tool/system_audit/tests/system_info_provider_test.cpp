#include "tool/system_audit/system_info_provider.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>

#include "logging/testing/capture_sink.h"
#include "platform/base/os_identity.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/time.h"
#include "platform/security/account.h"
#include "tool/system_audit/logger.h"

namespace system_audit {
namespace {

std::string CommandOutput(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[512];
  while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) out += buffer;
  pclose(pipe);
  return out;
}

class SystemInfoProviderTest : public platform::testing::HostRootTest {
 protected:
  void TearDown() override {
    platform::security::testing::ClearDomain();
    HostRootTest::TearDown();
  }
  // Values an installer writes, from another process.
  static void Set(const std::string& key, const std::string& name, const std::string& type,
                  const std::string& data) {
    const std::string command = std::string(REGTOOL_PATH) + " set 'HKLM\\" + key + "' " + name +
                                " " + type + " '" + data + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  static void Delete(const std::string& key) {
    const std::string command = std::string(REGTOOL_PATH) + " delete 'HKLM\\" + key + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  static void SeedRegistry(bool with_service_pack) {
    Set("HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", "ProcessorNameString", "REG_SZ",
        "Test CPU @ 3.00GHz");
    Set("HARDWARE\\DESCRIPTION\\System\\BIOS", "BIOSReleaseDate", "REG_SZ", "01/02/2024");
    Set("HARDWARE\\DESCRIPTION\\System\\BIOS", "BIOSVendor", "REG_SZ", "Test Vendor");
    Set("HARDWARE\\DESCRIPTION\\System\\BIOS", "BIOSVersion", "REG_SZ", "1.2.3");
    const std::string cv = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
    Set(cv, "ProductName", "REG_SZ", "Windows 10 Pro");
    Set(cv, "CurrentBuildNumber", "REG_SZ", "19045");
    Set(cv, "CurrentType", "REG_SZ", "Multiprocessor Free");
    Set(cv, "ProductId", "REG_SZ", "00330-80000-00000-AA123");
    Set(cv, "RegisteredOrganization", "REG_SZ", "Example Org");
    Set(cv, "RegisteredOwner", "REG_SZ", "Owner %s");
    Set(cv, "InstallDate", "REG_DWORD", "1600000000");
    if (with_service_pack) Set(cv, "CSDVersion", "REG_SZ", "Service Pack 1");
  }
};

TEST_F(SystemInfoProviderTest, TheRecordHoldsEveryPieceOfTheHost) {
  SeedRegistry(false);
  system_audit::logger();  // configured once, before the sink is attached
  logging::testing::ScopedCapture capture("saudit");
  const system_info info = system_info_provider::get_system_info();
  EXPECT_EQ(info.processor, L"Test CPU @ 3.00GHz");
  EXPECT_EQ(info.bios.bios_date, L"01/02/2024");
  EXPECT_EQ(info.bios.bios_vendor, L"Test Vendor");
  EXPECT_EQ(info.bios.bios_version, L"1.2.3");
  EXPECT_EQ(info.current_type, L"Multiprocessor Free");
  EXPECT_EQ(info.product_id, L"00330-80000-00000-AA123");
  EXPECT_EQ(info.product_name, L"Windows 10 Pro");
  EXPECT_EQ(info.registered_organization, L"Example Org");
  EXPECT_EQ(info.registered_owner, L"Owner %s");
  EXPECT_EQ(info.install_date, 1600000000u);
  EXPECT_EQ(info.os, L"Windows 10 Pro 19045");
  EXPECT_EQ(info.build_number, platform::GetOsIdentity().build_number & 0xFFFF);
  EXPECT_TRUE(info.is_64bit_os);
  EXPECT_EQ(info.domain, L"WORKGROUP");
  EXPECT_EQ(info.machine, platform::GetComputerName());
  EXPECT_FALSE(info.host_name.empty());
  EXPECT_FALSE(info.user.empty());
  EXPECT_EQ(info.directory.substr(info.directory.size() - 9), L"\\system32");
  EXPECT_FALSE(info.time_zone_standard_name.empty());
  EXPECT_EQ(capture->Count("500 Gathering system information..."), 1u);
  EXPECT_EQ(capture->Count("500 Workstation configuration: domain = WORKGROUP"), 1u);
  EXPECT_EQ(capture->Count(", UpTime="), 1u);

  // Memory and uptime as the kernel reports them.
  if (std::system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3 here";
  std::istringstream kernel(CommandOutput(
      "python3 -c 'import time\n"
      "m={l.split(\":\")[0]: int(l.split()[1]) for l in open(\"/proc/meminfo\")}\n"
      "b=[int(l.split()[1]) for l in open(\"/proc/stat\") if l.startswith(\"btime\")][0]\n"
      "print(m[\"MemTotal\"]*1024, m[\"MemAvailable\"]*1024, int(time.time())-b)'"));
  std::uint64_t total = 0, available = 0;
  std::int64_t uptime = 0;
  ASSERT_TRUE(kernel >> total >> available >> uptime);
  EXPECT_EQ(info.total_physical_memory, total);
  EXPECT_GT(info.available_physical_memory, 0u);
  EXPECT_LE(info.available_physical_memory, total);
  // The two reads are moments apart.
  EXPECT_LE(std::llabs(info.uptime - uptime), 60);
}

TEST_F(SystemInfoProviderTest, EachRegistryBlockFailsOnItsOwn) {
  SeedRegistry(true);
  Delete("HARDWARE\\DESCRIPTION\\System\\BIOS");
  system_audit::logger();  // configured once, before the sink is attached
  logging::testing::ScopedCapture capture("saudit");
  system_info info = system_info_provider::get_system_info();
  EXPECT_EQ(info.bios.bios_date, L"");
  EXPECT_EQ(info.bios.bios_vendor, L"");
  EXPECT_EQ(info.processor, L"Test CPU @ 3.00GHz");
  EXPECT_EQ(info.os, L"Windows 10 Pro 19045 Service Pack 1");
  EXPECT_EQ(capture->Count("200 unable to read bios info: "), 1u);
  EXPECT_EQ(capture->Count("unable to read os"), 0u);

  // Without the version key the OS text is the version record's.
  Delete("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion");
  info = system_info_provider::get_system_info();
  EXPECT_EQ(info.product_name, L"");
  EXPECT_EQ(info.install_date, 0u);
  EXPECT_EQ(info.os.rfind(L"Microsoft Windows 10", 0), 0u)
      << std::string(info.os.begin(), info.os.end());
  EXPECT_EQ(capture->Count("200 unable to read os info: "), 1u);
  EXPECT_EQ(capture->Count("300 unable to read os name: "), 1u);
}

TEST_F(SystemInfoProviderTest, TheDomainOfAJoinedHost) {
  platform::security::testing::JoinDomain(
      {L"CORP", L"corp.example.test", L"corp.example.test", {}});
  EXPECT_EQ(system_info_provider::get_system_info().domain, L"CORP");
  EXPECT_EQ(system_info_provider::get_primary_domain(), L"CORP");
}

// The adapters with IPv4 addresses are those `ip -j -4 addr` lists, with the
// masks of their prefix lengths; without DHCP the one server entry is empty.
TEST_F(SystemInfoProviderTest, TheAdaptersAreThoseIpLists) {
  if (std::system("command -v ip >/dev/null 2>&1 && command -v python3 >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no ip or python3 here";
  std::istringstream listed(
      CommandOutput("ip -j -4 addr | python3 -c 'import json,sys,ipaddress\n"
                    "for i in json.load(sys.stdin):\n"
                    "  for a in i.get(\"addr_info\", []):\n"
                    "    print(a[\"local\"], ipaddress.IPv4Network(\"0.0.0.0/%d\" % "
                    "a[\"prefixlen\"]).netmask)'"));
  std::set<std::pair<std::wstring, std::wstring>> expected;
  std::string address, mask;
  while (listed >> address >> mask)
    expected.emplace(std::wstring(address.begin(), address.end()),
                     std::wstring(mask.begin(), mask.end()));
  std::set<std::pair<std::wstring, std::wstring>> got;
  for (const auto& adapter : system_info_provider::get_network_adapters()) {
    for (const auto& pair : adapter.addresses) got.insert(pair);
    EXPECT_EQ(adapter.dhcp_servers, std::vector<std::wstring>{L""});
    EXPECT_EQ(adapter.mac.size(), 17u);
    if (!adapter.addresses.empty()) {
      EXPECT_NE(adapter.lease_expires, 0);
    }
  }
  EXPECT_EQ(got, expected);
}

TEST_F(SystemInfoProviderTest, WindowsXpHasNoMasksGatewaysOrDhcpServers) {
  auto identity = platform::GetOsIdentity();
  identity.major_version = 5;
  identity.minor_version = 1;
  identity.build_number = 2600;
  platform::SetOsIdentity(identity);
  const auto adapters = system_info_provider::get_network_adapters();
  ASSERT_FALSE(adapters.empty());
  for (const auto& adapter : adapters) {
    for (const auto& [address, mask] : adapter.addresses) EXPECT_EQ(mask, L"0.0.0.0");
    EXPECT_TRUE(adapter.gateways.empty());
    EXPECT_TRUE(adapter.dhcp_servers.empty());
  }
}

TEST(TextOrNoneTest, AnEmptyTextIsNone) {
  EXPECT_EQ(text_or_none(""), "<none>");
  EXPECT_EQ(text_or_none("CORP"), "CORP");
}

}  // namespace
}  // namespace system_audit
