#include "velta/messages/product_start.h"

#include <cpprest/json.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

#include "logging/testing/capture_sink.h"
#include "platform/base/testing/command_output.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/text.h"
#include "platform/msi/products.h"
#include "platform/registry/registry.h"
#include "platform/wmi/test_control.h"
#include "tool/system/winreg.h"
#include "velta/detail/settings_log.h"

namespace VELTA {
namespace {

namespace wmi = platform::wmi;
using Messages::ProductStart;

class ProductStartTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    // Taking the channel configures it; a capture must come after that.
    VELTA::BL::detail::SettingsLogger();
  }
  void TearDown() override {
    wmi::test::Reset();
    HostRootTest::TearDown();
  }

  static void SetValue(const std::wstring& key_path, const wchar_t* name,
                       const std::wstring& text) {
    winapi::scoped_reg_key key(
        winapi::reg_create_key(HKEY_LOCAL_MACHINE, key_path, platform::registry::KEY_ALL_ACCESS));
    ASSERT_TRUE(winapi::reg_write_string(key, name, text));
  }
  static void SetProtected(const wchar_t* product, const wchar_t* name, const std::wstring& text) {
    SetValue(std::wstring(L"SOFTWARE\\LumetricaLab\\protected\\") + product + L"\\environment",
             name, text);
  }
  static void SetNetworkAgent(const wchar_t* name, const std::wstring& text) {
    SetValue(L"SOFTWARE\\LumetricaLab\\Components\\34\\1103\\1.0.0.0\\Statistics\\AVState", name,
             text);
  }
};

wmi::ClassObject AdapterRow(std::vector<std::wstring> ips, std::vector<std::wstring> gateways,
                            std::vector<std::wstring> subnets, std::uint32_t metric) {
  return wmi::ClassObject({
      {L"Description", wmi::CIM_STRING, wmi::Value::Text(L"eth0")},
      {L"DNSDomain", wmi::CIM_STRING, wmi::Value::Text(L"corp.example")},
      {L"MACAddress", wmi::CIM_STRING, wmi::Value::Text(L"52:54:00:12:34:56")},
      {L"IPConnectionMetric", wmi::CIM_UINT32, wmi::Value::UInt32(metric)},
      {L"IPAddress", wmi::CIM_STRING | wmi::CIM_FLAG_ARRAY, wmi::Value::Texts(std::move(ips))},
      {L"DefaultIPGateway", wmi::CIM_STRING | wmi::CIM_FLAG_ARRAY,
       gateways.empty() ? wmi::Value::Null() : wmi::Value::Texts(std::move(gateways))},
      {L"IPSubnet", wmi::CIM_STRING | wmi::CIM_FLAG_ARRAY, wmi::Value::Texts(std::move(subnets))},
  });
}

TEST(ProductStartAdapterTest, AddressEntriesPairAddressesWithSubnetsAndGatewaysByIndex) {
  const ArpTable arp = {{L"10.0.2.2", L"52:55:0a:00:02:02"}};
  const auto adapter = MakeProductStartAdapter(
      AdapterRow({L"10.0.2.15", L"fe80::1"}, {L"10.0.2.2"}, {L"255.255.255.0", L"64"}, 25), arp);
  EXPECT_EQ(adapter.description, L"eth0");
  EXPECT_EQ(adapter.dns_domain, L"corp.example");
  EXPECT_EQ(adapter.mac_address, L"52:54:00:12:34:56");
  EXPECT_EQ(adapter.ip_connection_metric, 25);
  const std::vector<ProductStart::AddressEntry> expected = {
      {L"10.0.2.15", L"10.0.2.2", L"52:55:0a:00:02:02", L"255.255.255.0"},
      // Only one gateway: the second address has none.
      {L"fe80::1", L"", L"", L"64"},
  };
  EXPECT_EQ(adapter.addresses, expected);
}

TEST(ProductStartAdapterTest, AGatewayOutsideTheArpCacheHasNoPhysicalAddress) {
  const auto adapter =
      MakeProductStartAdapter(AdapterRow({L"10.0.2.15"}, {L"10.0.2.1"}, {L"255.0.0.0"}, 1),
                              ArpTable{{L"10.0.2.2", L"52:55:0a:00:02:02"}});
  ASSERT_EQ(adapter.addresses.size(), 1u);
  EXPECT_EQ(adapter.addresses[0].gateway, L"10.0.2.1");
  EXPECT_EQ(adapter.addresses[0].gateway_physical_address, L"");
}

TEST(ProductStartAdapterTest, MoreSubnetsOrGatewaysThanAddressesAddNoEntries) {
  const auto adapter = MakeProductStartAdapter(
      AdapterRow({L"10.0.2.15"}, {L"10.0.2.1", L"10.0.2.3"}, {L"255.0.0.0", L"64"}, 1), {});
  EXPECT_EQ(adapter.addresses.size(), 1u);
  EXPECT_EQ(adapter.default_gateways.size(), 2u);
}

TEST(ProductStartTextTest, FormatMacAddress) {
  EXPECT_EQ(FormatMacAddress({}), L"00:00:00:00:00:00");
  EXPECT_EQ(FormatMacAddress({0x0a, 0xff, 0x00, 0x1b, 0xc2, 0x05}), L"0a:ff:00:1b:c2:05");
  EXPECT_EQ(FormatMacAddress({0x7}), L"07");
}

// The texts as their layouts give them: metric 0 and no gateway leave the
// brackets empty; a hot fix without a date likewise.
TEST(ProductStartTextTest, SignatureAndHotFixTextsMatchTheLayout) {
  std::ifstream golden(std::string(PRODUCT_START_TEST_DATA) + "/product_start_texts.txt");
  std::string signature, hot_fixes;
  ASSERT_TRUE(std::getline(golden, signature));
  ASSERT_TRUE(std::getline(golden, hot_fixes));

  ProductStart::Adapter first;
  first.description = L"Intel(R) Ethernet";
  first.dns_domain = L"corp.example";
  first.mac_address = L"52:54:00:12:34:56";
  first.ip_connection_metric = 25;
  first.ip_addresses = {L"10.0.2.15", L"fe80::1"};
  first.default_gateways = {L"10.0.2.2"};
  ProductStart::Adapter second;
  second.description = L"Loopback Adapter";
  second.mac_address = L"02:00:4C:4F:4F:50";
  second.ip_addresses = {L"169.254.1.1"};
  EXPECT_EQ(platform::WideToUtf8(GetNetworkAdaptersSignature({first, second})), signature);
  EXPECT_EQ(
      platform::WideToUtf8(GetHotFixesText({{L"KB5034441", L"1/9/2024"}, {L"KB890830", L""}})),
      hot_fixes);
  EXPECT_EQ(GetNetworkAdaptersSignature({}), L"");
  EXPECT_EQ(GetHotFixesText({}), L"");
  EXPECT_EQ(GetProductListText({L"a"}), L"a");
  EXPECT_EQ(GetProductListText({L"a", L"b", L"c"}), L"a|b|c");
}

// The industrial-security product, when installed, travels with the message
// as its provider reports it: here without a shell that answers, so with the
// installer's data alone.
TEST_F(ProductStartTest, CarriesTheEndpointProtectionProductItsProviderReports) {
  platform::msi::testing::SetProductInfo(
      L"{11111111-0000-0000-0000-00000000000A}",
      {{L"UpgradeCode", L"{3C5B7E91-4A2D-4F86-B1E7-5D90C2A4F613}"},
       {L"VersionString", L"2.1.0.77"},
       {L"InstallLocation", L"C:\\Jorv\\"}});
  const auto message = Messages::CreateProductStart(0);
  Messages::EppProductInfo expected;
  expected.version = L"2.1.0.77";
  EXPECT_EQ(message->EppProducts(), std::vector<Messages::EppProductInfo>{expected});
  EXPECT_EQ(message->EppProducts()[0].name, L"JORV");
}

TEST_F(ProductStartTest, ListsTheAdaptersIpShowsAndTheProductVersion) {
  const auto message = Messages::CreateProductStart(3);
  EXPECT_EQ(message->SelfDefenceState(), 3);
  EXPECT_EQ(message->Products(), std::vector<std::wstring>{L"vex 3.12.1.399"});
  EXPECT_EQ(message->ProductVersion(), L"3.12.1.399");
  EXPECT_FALSE(message->OsName().empty());
  EXPECT_FALSE(message->OsVersion().empty());
  EXPECT_FALSE(message->ComputerName().empty());
  EXPECT_TRUE(message->EppProducts().empty());

  const auto output = platform::testing::CommandOutput("ip -j addr 2>/dev/null");
  if (!output) GTEST_SKIP() << "ip is not available";
  std::size_t expected = 0;
  const auto interfaces = web::json::value::parse(*output);
  for (const auto& item : interfaces.as_array()) {
    if (item.at("link_type").as_string() == "loopback") continue;
    const auto& flags = item.at("flags").as_array();
    const bool up = std::any_of(flags.begin(), flags.end(),
                                [](const auto& f) { return f.as_string() == "UP"; });
    std::vector<std::wstring> ipv4;
    for (const auto& info : item.at("addr_info").as_array())
      if (info.at("family").as_string() == "inet")
        ipv4.push_back(platform::Utf8ToWide(info.at("local").as_string()));
    if (!up || item.at("addr_info").as_array().size() == 0) continue;
    ++expected;
    const std::wstring name = platform::Utf8ToWide(item.at("ifname").as_string());
    SCOPED_TRACE(item.at("ifname").as_string());
    const auto& adapters = message->NetworkAdapters();
    auto it = std::find_if(adapters.begin(), adapters.end(),
                           [&](const auto& a) { return a.description == name; });
    ASSERT_NE(it, adapters.end());
    for (const auto& ip : ipv4) {
      EXPECT_NE(std::find(it->ip_addresses.begin(), it->ip_addresses.end(), ip),
                it->ip_addresses.end());
      EXPECT_TRUE(std::any_of(it->addresses.begin(), it->addresses.end(),
                              [&](const auto& e) { return e.address == ip; }));
    }
  }
  EXPECT_EQ(message->NetworkAdapters().size(), expected);
}

TEST_F(ProductStartTest, WithoutWmiOnlyItsFieldsStayEmptyAndOneErrorIsLogged) {
  wmi::test::SetHotFixes({{L"KB100", L"Update", L"1/2/2024"}});
  SetNetworkAgent(L"Protection_HostId", L"host-42");
  logging::testing::ScopedCapture capture("bl");
  wmi::test::FailNextCall("CreateLocator", static_cast<HRESULT>(0x80040154u));
  const auto message = Messages::CreateProductStart(0);
  EXPECT_TRUE(message->NetworkAdapters().empty());
  EXPECT_TRUE(message->HotFixes().empty());
  EXPECT_TRUE(message->Model().empty());
  EXPECT_TRUE(message->Manufacturer().empty());
  EXPECT_EQ(message->HostId(), L"host-42");
  EXPECT_FALSE(message->ComputerName().empty());
  EXPECT_EQ(message->Products(), std::vector<std::wstring>{L"vex 3.12.1.399"});
  EXPECT_EQ(capture->Count("Unable to retrive from wmi info: result=0x80040154"), 1u)
      << ::testing::PrintToString(capture->lines());
}

TEST_F(ProductStartTest, AFailingRowReadEndsTheWmiBlockWithItsResult) {
  wmi::test::SetHotFixes({{L"KB100", L"Update", L"1/2/2024"}});
  logging::testing::ScopedCapture capture("bl");
  wmi::test::FailNextCall("Next", wmi::WBEM_E_FAILED);
  const auto message = Messages::CreateProductStart(0);
  EXPECT_TRUE(message->NetworkAdapters().empty());
  EXPECT_TRUE(message->HotFixes().empty());
  EXPECT_EQ(capture->Count("Unable to retrive from wmi info: result=0x80041001"), 1u);
  EXPECT_EQ(message->Products(), std::vector<std::wstring>{L"vex 3.12.1.399"});
}

TEST_F(ProductStartTest, HotFixesKeepIdAndDateAndDropTheDescription) {
  wmi::test::SetHotFixes({{L"KB100", L"Update", L"1/2/2024"}, {L"KB200", L"Security Update", L""}});
  const auto message = Messages::CreateProductStart(0);
  EXPECT_EQ(message->HotFixes(),
            (std::vector<ProductStart::HotFix>{{L"KB100", L"1/2/2024"}, {L"KB200", L""}}));
}

// A stuck service must not hold the report for ever: the query whose row
// wait timed out ends there, the next queries still run.
TEST_F(ProductStartTest, ATimedOutRowWaitEndsThatQueryOnly) {
  logging::testing::ScopedCapture capture("bl");
  wmi::test::SetHotFixes({{L"KB100", L"Update", L"1/2/2024"}, {L"KB200", L"Update", L""}});
  // The first Next (of the adapter query) times out.
  wmi::test::FailNextCall("Next", wmi::WBEM_S_TIMEDOUT);
  const auto message = Messages::CreateProductStart(0);
  EXPECT_TRUE(message->NetworkAdapters().empty());
  EXPECT_EQ(capture->Count("WmiSession::ExecQuery timed out after 0 rows: SELECT * FROM "
                           "Win32_NetworkAdapterConfiguration"),
            1u);
  EXPECT_EQ(message->HotFixes().size(), 2u);
}

struct ProductCase {
  const char* name;
  std::vector<std::array<std::wstring, 3>> seeds;  // product key, value, text
  std::wstring network_agent_version;
  std::vector<std::wstring> products;
};

class ProductListTest : public ProductStartTest,
                        public ::testing::WithParamInterface<ProductCase> {};

TEST_P(ProductListTest, ListsTheInstalledProductsInOrder) {
  const auto& c = GetParam();
  for (const auto& [product, name, text] : c.seeds)
    SetProtected(product.c_str(), name.c_str(), text);
  if (!c.network_agent_version.empty())
    SetNetworkAgent(L"Protection_NodrelFullVersion", c.network_agent_version);
  EXPECT_EQ(Messages::CreateProductStart(0)->Products(), c.products);
}

INSTANTIATE_TEST_SUITE_P(
    Seeds, ProductListTest,
    ::testing::Values(
        ProductCase{"none", {}, L"", {L"vex 3.12.1.399"}},
        ProductCase{"nodrel", {}, L"14.2.0.26967", {L"vex 3.12.1.399", L"nodrel 14.2.0.26967"}},
        ProductCase{"all",
                    {{L"TRMUX5_2", L"ProductType", L"TRM"},
                     {L"TRMUX5_2", L"Ins_ProductVersion", L"5.2.1"},
                     {L"POX", L"ProductVersion", L"2.1"},
                     {L"WBX", L"ProductType", L"WBX-ES"},
                     {L"WBX", L"Ins_ProductVersion", L"11.0.1.90"},
                     {L"TRMUX5_1", L"ProductType", L"TRM"},
                     {L"TRMUX5_1", L"Ins_ProductVersion", L"5.1.0"}},
                    L"14.2",
                    {L"WBX-ES 11.0.1.90", L"pox 2.1", L"TRM 5.1.0", L"TRM 5.2.1", L"vex 3.12.1.399",
                     L"nodrel 14.2"}},
        ProductCase{"type without version",
                    {{L"WBX", L"ProductType", L"WBX-ES"}, {L"WBX", L"Ins_ProductVersion", L""}},
                    L"",
                    {L"vex 3.12.1.399"}},
        ProductCase{"version without type",
                    {{L"WBX", L"Ins_ProductVersion", L"11.0"}, {L"POX", L"ProductVersion", L""}},
                    L"",
                    {L"vex 3.12.1.399"}}),
    [](const auto& info) {
      std::string name = info.param.name;
      std::replace(name.begin(), name.end(), ' ', '_');
      return name;
    });

TEST_F(ProductStartTest, AMissingProductValueIsLoggedWithItsKeyAndName) {
  logging::testing::ScopedCapture capture("bl");
  EXPECT_EQ(ReadProtectedProductValue(L"POX", L"ProductVersion"), L"");
  EXPECT_EQ(capture->Count("Unable to read POX\\environment\\ProductVersion regkey: "), 1u);
  EXPECT_EQ(GetProtectionHostId(), L"");
  EXPECT_EQ(capture->Count("Unable to read Protection_HostId regkey: "), 1u);
}

class FixedClock : public platform::Clock {
 public:
  explicit FixedClock(std::uint64_t now) : now_(now) {}
  std::uint64_t NowFileTime() override { return now_; }
  std::uint64_t TickCountMs() override { return 0; }

 private:
  std::uint64_t now_;
};

struct CountingVisitor : telemetry::events::EventVisitor<ProductStart> {
  void Visit(const ProductStart&) override { ++visits; }
  int visits = 0;
};
struct OtherVisitor : telemetry::events::EventVisitorBase {};

TEST_F(ProductStartTest, EventTimeTypeNameAndVisitors) {
  // 2024-01-01T00:00:00Z as FILETIME.
  constexpr std::uint64_t kFileTime = 133485408000000000ull;
  platform::SetClock(std::make_shared<FixedClock>(kFileTime));
  const auto message = Messages::CreateProductStart(0);
  EXPECT_EQ(message->StartTime(), kFileTime);
  EXPECT_EQ(message->TimeStamp(), kFileTime - 116444736000000000ull);
  EXPECT_EQ(message->TypeName(), "VELTA::Messages::ProductStart");

  CountingVisitor counting;
  EXPECT_TRUE(message->Accept(counting));
  EXPECT_EQ(counting.visits, 1);
  OtherVisitor other;
  EXPECT_FALSE(message->Accept(other));
}

}  // namespace
}  // namespace VELTA
