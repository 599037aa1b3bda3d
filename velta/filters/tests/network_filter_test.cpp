#include "velta/filters/network_filter.h"

#include <gtest/gtest.h>

#include "logging/testing/capture_sink.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/fs/file.h"
#include "velta/filters/filter_log.h"
#include "velta/filters/tests/filters_test_support.h"
#include "velta/messages/network_messages.h"

namespace VELTA::BL::Filters {
namespace {

using Messages::NetworkConnection;
using Settings::NetworkConnectionMatchRule;
using Settings::NetworkConnectionNotificationSettings;

class NetworkFilterTest : public testing::RuleDocumentTest {
 protected:
  static NetworkRules Load(const wchar_t* name) {
    return NetworkOperationsFilter::LoadRules(std::wstring(L"C:\\data\\") + name,
                                              L"C:\\data\\filters.xsd");
  }
};

NetworkConnectionFacts Connection(std::uint16_t local_port, std::uint16_t remote_port,
                                  std::wstring remote = L"10.0.0.2", std::int32_t direction = 2) {
  NetworkConnectionFacts facts;
  facts.direction = direction;
  facts.localAddress = L"192.168.1.5";
  facts.localPort = local_port;
  facts.remoteAddress = std::move(remote);
  facts.remotePort = remote_port;
  facts.path = L"C:\\Apps\\client.exe";
  return facts;
}

std::shared_ptr<NetworkConnectionMatchRule> PortRule(std::uint32_t local_min,
                                                     std::uint32_t local_max,
                                                     std::uint32_t remote_min,
                                                     std::uint32_t remote_max) {
  auto rule = std::make_shared<NetworkConnectionMatchRule>();
  rule->Id = L"ports";
  rule->LocalPort = Settings::PortRange(local_min, local_max);
  rule->RemotePort = Settings::PortRange(remote_min, remote_max);
  return rule;
}

TEST_F(NetworkFilterTest, PortConditions) {
  WriteDocument(L"network.include.filters.xml", "<NetworkConnection Id='web' SourcePort='80'/>");
  const NetworkOperationsFilter document(Load(L"network.include.filters.xml"), L"Doc");
  const NetworkOperationsFilter range({PortRule(0, 0, 1000, 2000)}, L"Range");
  const NetworkOperationsFilter same({PortRule(80, 80, 0, 0)}, L"Same");
  const NetworkOperationsFilter upper_only({PortRule(0, 1024, 0, 0)}, L"UpperOnly");
  const struct {
    const NetworkOperationsFilter& network;
    std::uint16_t local_port, remote_port;
    bool matched;
  } cases[] = {
      {document, 80, 5, true}, {document, 8080, 5, false},   {document, 443, 80, false},
      {range, 1, 1000, true},  {range, 1, 2000, true},       {range, 1, 1500, true},
      {range, 1, 999, false},  {range, 1, 2001, false},      {same, 80, 1, true},
      {same, 443, 1, false},   {upper_only, 5000, 1, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.network.IsMatched(Connection(c.local_port, c.remote_port)), c.matched)
        << c.network.Name() << " " << c.local_port << " " << c.remote_port;
  }
  // MinPort 0 tests nothing, whatever MaxPort holds: no condition, no production.
  EXPECT_EQ(upper_only.ProductionCount(), 0u);
}

TEST_F(NetworkFilterTest, AddressListsMultiplyProductions) {
  auto rule = std::make_shared<NetworkConnectionMatchRule>();
  rule->Id = L"pairs";
  rule->LocalAddressRange = {L"192.168.*", L"10.*"};
  rule->RemoteAddressRange = {L"10.0.0.*", L"*.2", L"8.8.8.8"};
  const auto pairs =
      NetworkOperationsFilter::AddressPairs(rule->LocalAddressRange, rule->RemoteAddressRange);
  ASSERT_EQ(pairs.size(), 6u);
  EXPECT_EQ(pairs[0], std::make_pair(std::wstring(L"192.168.*"), std::wstring(L"10.0.0.*")));
  EXPECT_EQ(pairs[5], std::make_pair(std::wstring(L"10.*"), std::wstring(L"8.8.8.8")));
  EXPECT_EQ(NetworkOperationsFilter::AddressPairs({}, {}).size(), 1u);
  EXPECT_EQ(NetworkOperationsFilter::AddressPairs({L"a"}, {}).size(), 1u);

  const NetworkOperationsFilter network({rule}, L"CustomExclude");
  EXPECT_EQ(network.ProductionCount(), 6u);
  (void)Filter::FilterLogger();
  logging::testing::ScopedCapture capture("bl");
  EXPECT_TRUE(network.IsMatched(Connection(1, 2)));
  EXPECT_EQ(capture->Count("matched rule=pairs"), 2u);
}

TEST_F(NetworkFilterTest, DocumentRulesAndDirections) {
  testing::WriteText(L"C:\\data\\network.exclude.filters.xml",
                     testing::ReadSourceFile(FILTERS_TEST_DATA "/network.exclude.filters.xml"));
  const NetworkRules rules = Load(L"network.exclude.filters.xml");
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0]->Id, L"dns");
  EXPECT_EQ(rules[0]->RemoteAddressRange, std::vector<std::wstring>{L"10.*"});
  EXPECT_EQ(rules[0]->LocalAddressRange, std::vector<std::wstring>{L"*"});
  EXPECT_EQ(rules[0]->RemotePort.MinPort, 53u);
  EXPECT_EQ(rules[0]->LocalPort.MinPort, 0u);
  EXPECT_EQ(rules[0]->Direction, 2);
  EXPECT_EQ(rules[0]->HttpUrl, L"http://*.example/*");
  EXPECT_EQ(rules[0]->Process.CmdLine, L"*-k NetworkService*");
  EXPECT_EQ(rules[0]->Process.UserSid, L"S-1-5-20");

  WriteDocument(L"network.include.filters.xml",
                "<NetworkConnection Id='in' Direction='inbound'/>"
                "<NetworkConnection Id='both' Direction='Both'/>"
                "<NetworkConnection Id='bad' SourcePort='70000'/>"
                "<NetworkConnection Id='after' Direction='Outbound'/>");
  const NetworkRules read = Load(L"network.include.filters.xml");
  ASSERT_EQ(read.size(), 2u);  // the port out of range ends the document
  EXPECT_EQ(read[0]->Direction, 1);
  EXPECT_EQ(read[1]->Direction, 2);
}

// One row: settings, the two predefined documents, one connection and the decision.
struct NetworkDecisionCase {
  const char* what;
  EventTransferMode transfer_mode;
  std::vector<std::wstring> include_remote;  // custom include rules by remote pattern
  std::vector<std::wstring> exclude_remote;
  std::string include_document;
  std::string exclude_document;
  std::wstring remote;
  bool filtered;
};

TEST_F(NetworkFilterTest, NetworkConnectionDecisions) {
  const auto kAll = EventTransferMode::All;
  const auto kFiltered = EventTransferMode::Filtered;
  const std::string lan_include = "<NetworkConnection Id='lan' RemoteAddress='10.*'/>";
  const std::string dns_exclude = "<NetworkConnection Id='dns' RemotePort='53'/>";
  const NetworkDecisionCase cases[] = {
      {"nothing keeps everything", kAll, {}, {}, "", "", L"8.8.8.8", false},
      {"predefined include drops the unnamed", kAll, {}, {}, lan_include, "", L"8.8.8.8", true},
      {"predefined include keeps the named", kAll, {}, {}, lan_include, "", L"10.1.1.1", false},
      {"predefined exclude drops", kAll, {}, {}, "", dns_exclude, L"8.8.8.8", true},
      {"an include document of Id-only rules never matches",
       kAll,
       {},
       {},
       "<NetworkConnection Id='x'/>",
       "",
       L"8.8.8.8",
       true},
      {"Filtered custom include drops the unnamed",
       kFiltered,
       {L"10.*"},
       {},
       "",
       "",
       L"8.8.8.8",
       true},
      {"Filtered custom include keeps the named",
       kFiltered,
       {L"10.*"},
       {},
       "",
       dns_exclude,
       L"10.1.1.1",
       false},
      {"Filtered custom exclude after include",
       kFiltered,
       {L"10.*"},
       {L"10.1.*"},
       "",
       "",
       L"10.1.1.1",
       true},
      {"Filtered custom exclude only keeps the rest",
       kFiltered,
       {},
       {L"10.1.*"},
       "",
       "",
       L"8.8.8.8",
       false},
      {"Filtered custom exclude only drops its match",
       kFiltered,
       {},
       {L"8.8.*"},
       lan_include,
       "",
       L"8.8.8.8",
       true},
      {"Filtered custom exclude only: predefined exclude decides",
       kFiltered,
       {},
       {L"1.1.*"},
       "",
       dns_exclude,
       L"8.8.8.8",
       true},
  };
  for (const auto& c : cases) {
    WriteDocument(L"network.include.filters.xml", c.include_document);
    WriteDocument(L"network.exclude.filters.xml", c.exclude_document);
    NetworkConnectionNotificationSettings settings;
    settings.TransferMode = c.transfer_mode;
    settings.UseIncludeFilter = !c.include_remote.empty();
    settings.UseExcludeFilter = !c.exclude_remote.empty();
    Settings::RecordList<NetworkConnectionMatchRule> include, exclude;
    for (const auto& remote : c.include_remote) {
      auto rule = std::make_shared<NetworkConnectionMatchRule>();
      rule->Id = L"ci";
      rule->RemoteAddressRange = {remote};
      include.push_back(rule);
    }
    for (const auto& remote : c.exclude_remote) {
      auto rule = std::make_shared<NetworkConnectionMatchRule>();
      rule->Id = L"ce";
      rule->RemoteAddressRange = {remote};
      exclude.push_back(rule);
    }
    settings.IncludeFilterRules = include;
    settings.ExcludeFilterRules = exclude;
    const NetworkConnectionFilter filter(settings, L"network.include.filters.xml",
                                         L"network.exclude.filters.xml", L"C:\\data\\");
    Messages::NetworkConnectionData data;
    data.direction = 2;
    data.localAddress = L"192.168.1.5";
    data.localPort = 50000;
    data.remoteAddress = c.remote;
    data.remotePort = 53;
    const NetworkConnection message(testing::MakeProcess(L"C:\\Apps\\client.exe"), data);
    EXPECT_EQ(filter.IsFiltered(message), c.filtered) << c.what;
  }
  // A message without process is kept.
  WriteDocument(L"network.exclude.filters.xml", dns_exclude);
  const NetworkConnectionFilter filter(NetworkConnectionNotificationSettings{}, L"none.xml",
                                       L"network.exclude.filters.xml", L"C:\\data\\");
  Messages::NetworkConnectionData data;
  data.remotePort = 53;
  EXPECT_FALSE(filter.IsFiltered(NetworkConnection(nullptr, data)));
  EXPECT_TRUE(filter.IsFiltered(NetworkConnection(testing::MakeProcess(L"C:\\a.exe"), data)));
}

}  // namespace
}  // namespace VELTA::BL::Filters
