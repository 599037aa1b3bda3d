#include "settings/settings_ser/default_network_profiles.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "extlib/cctool/include/cctool/serialization/stl_dtree.h"
#include "platform/base/text.h"
#include "settings/settings_ser/network_isolation_settings.h"

namespace VELTA::Settings {
namespace {

// The profile and rule tables as published, one markdown row each.
struct Tables {
  std::vector<std::vector<std::string>> profiles, rules;
};

std::vector<std::string> Cells(const std::string& row) {
  std::vector<std::string> cells;
  std::string cell;
  for (std::size_t i = 1; i < row.size(); ++i) {
    if (row[i] == '|') {
      const auto b = cell.find_first_not_of(' ');
      const auto e = cell.find_last_not_of(' ');
      cells.push_back(b == std::string::npos ? "" : cell.substr(b, e - b + 1));
      cell.clear();
    } else {
      cell += row[i];
    }
  }
  return cells;
}

Tables LoadTables() {
  const char* dir = std::getenv("VELTA_TEST_DATA");
  std::ifstream in(std::string(dir ? dir : "tests/data") + "/default_network_profiles.md");
  Tables t;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] != '|') continue;
    auto cells = Cells(line);
    (cells.size() == 4 ? t.profiles : t.rules).push_back(cells);
  }
  return t;
}

std::wstring Unquote(const std::string& cell) {
  if (cell == "empty") return L"";
  EXPECT_GE(cell.size(), 2u) << cell;
  return platform::Utf8ToWide(cell.substr(1, cell.size() - 2));
}

NetworkDirection Direction(const std::string& cell) {
  if (cell == "Inbound") return NetworkDirection::Inbound;
  if (cell == "Outbound") return NetworkDirection::Outbound;
  if (cell == "Both") return NetworkDirection::Both;
  ADD_FAILURE() << cell;
  return NetworkDirection::Unknown;
}

// "-" is an unused condition, "a-b" a range, "p" the range {p, p}.
void ExpectPort(const std::string& cell, bool use, const PortRange& range,
                const std::string& what) {
  if (cell == "-") {
    EXPECT_FALSE(use) << what;
    EXPECT_EQ(range.MinPort, 0u) << what;
    EXPECT_EQ(range.MaxPort, 0u) << what;
    return;
  }
  EXPECT_TRUE(use) << what;
  const auto dash = cell.find('-');
  const unsigned long lo = std::stoul(cell.substr(0, dash));
  const unsigned long hi = dash == std::string::npos ? lo : std::stoul(cell.substr(dash + 1));
  EXPECT_EQ(range.MinPort, lo) << what;
  EXPECT_EQ(range.MaxPort, hi) << what;
}

TEST(DefaultNetworkProfiles, MatchThePublishedTablesFieldByField) {
  const Tables tables = LoadTables();
  ASSERT_EQ(tables.profiles.size(), 18u);
  ASSERT_EQ(tables.rules.size(), 105u);
  std::size_t next_rule = 0;
  for (const auto& row : tables.profiles) {
    const std::uint32_t id = static_cast<std::uint32_t>(std::stoul(row[0]));
    auto profile = CreateDefaultNetworkProfile(id);
    ASSERT_TRUE(profile) << id;
    EXPECT_EQ(profile->Name, Unquote(row[2])) << id;
    EXPECT_EQ(profile->Description, Unquote(row[3])) << id;
    for (const auto& rule : profile->Rules) {
      ASSERT_LT(next_rule, tables.rules.size());
      const auto& r = tables.rules[next_rule++];
      const std::string what = r[0] + " " + r[1];
      ASSERT_EQ(std::stoul(r[0]), id) << what;
      EXPECT_EQ(rule->AppProtocolName, Unquote(r[1])) << what;
      EXPECT_EQ(rule->Direction, Direction(r[2])) << what;
      EXPECT_EQ(rule->Protocol, std::stoul(r[3])) << what;
      EXPECT_EQ(rule->UseProtocol, r[3].find("UseProtocol false") == std::string::npos) << what;
      ExpectPort(r[4], rule->UseLocalPort, rule->LocalPort, what + " local");
      ExpectPort(r[5], rule->UseRemotePort, rule->RemotePort, what + " remote");
      if (r[6] == "-") {
        EXPECT_FALSE(rule->UseApplications) << what;
        EXPECT_TRUE(rule->Applications.empty()) << what;
      } else {
        EXPECT_TRUE(rule->UseApplications) << what;
        EXPECT_EQ(rule->Applications, std::vector<std::wstring>{Unquote(r[6])}) << what;
      }
      EXPECT_TRUE(rule->Enable) << what;
      EXPECT_FALSE(rule->UseLocalAddress || rule->UseRemoteAddress) << what;
      EXPECT_TRUE(rule->LocalAddress.empty() && rule->RemoteAddress.empty()) << what;
    }
  }
  EXPECT_EQ(next_rule, 105u);
}

TEST(DefaultNetworkProfiles, UnknownIdsGiveNothingAndCallsShareNothing) {
  EXPECT_FALSE(CreateDefaultNetworkProfile(18u));
  EXPECT_FALSE(CreateDefaultNetworkProfile(0xFFFFFFFFu));
  auto a = CreateDefaultNetworkProfile(DefaultNetworkProfile::DnsServer);
  auto b = CreateDefaultNetworkProfile(DefaultNetworkProfile::DnsServer);
  ASSERT_NE(a.get(), b.get());
  ASSERT_NE(a->Rules[0].get(), b->Rules[0].get());
  a->Rules[0]->Protocol = 99;
  EXPECT_EQ(b->Rules[0]->Protocol, 6u);

  struct Count {
    std::uint32_t id;
    std::size_t rules;
  };
  for (const Count& c : {Count{0, 6}, Count{8, 11}, Count{11, 15}, Count{16, 24}})
    EXPECT_EQ(CreateDefaultNetworkProfile(c.id)->Rules.size(), c.rules) << c.id;

  // Profile 1's rules equal the "DNS Outbound" rules of profile 0 in every field.
  auto client = CreateDefaultNetworkProfile(DefaultNetworkProfile::DnsClient);
  auto server = CreateDefaultNetworkProfile(DefaultNetworkProfile::DnsServer);
  auto image = [](const NetworkRule& rule) {
    auto c = cctool::Serialization::StlDTree::CreateContainer();
    Serialize(rule, *c);
    cctool::Serialization::ByteVector bytes;
    cctool::Serialization::GetBinary(*c, bytes, false);
    return bytes;
  };
  EXPECT_EQ(image(*client->Rules[0]), image(*server->Rules[1]));
  EXPECT_EQ(image(*client->Rules[1]), image(*server->Rules[3]));
}

TEST(DefaultNetworkProfiles, SeedTheInitialProfilesSection) {
  const NetworkIsolationProfilesSettings s = CreateInitialNetworkIsolationProfiles();
  ASSERT_EQ(s.Exclusions.Local.size(), 2u);
  EXPECT_EQ(s.Exclusions.Local[0]->Name, L"DNS Server");
  EXPECT_EQ(s.Exclusions.Local[1]->Name, L"DHCP");
  EXPECT_EQ(s.Exclusions.Local[1]->Rules.size(), 4u);
  EXPECT_TRUE(s.Exclusions.Enforced.empty());
  EXPECT_EQ(s.IsolationTimeout.Local, 1800u);
}

}  // namespace
}  // namespace VELTA::Settings
