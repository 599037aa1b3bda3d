#include <cpprest/json.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>

#include "platform/base/testing/command_output.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/text.h"
#include "platform/wmi/host_classes.h"
#include "platform/wmi/test_control.h"
#include "platform/wmi/wmi.h"

namespace platform::wmi {
namespace {

class WmiTest : public platform::testing::HostRootTest {
 protected:
  void TearDown() override {
    test::Reset();
    HostRootTest::TearDown();
  }

  std::shared_ptr<Services> Connect() {
    std::shared_ptr<Locator> locator;
    EXPECT_EQ(CreateLocator(&locator), S_OK);
    std::shared_ptr<Services> services;
    EXPECT_EQ(locator->ConnectServer(L"ROOT\\CIMV2", &services), WBEM_S_NO_ERROR);
    EXPECT_EQ(CoSetProxyBlanket(services, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE,
                                RPC_C_AUTHN_LEVEL_PKT_PRIVACY, RPC_C_IMP_LEVEL_IMPERSONATE),
              S_OK);
    return services;
  }

  // Runs a query the way the product does: rows one at a time until WBEM_S_FALSE.
  std::vector<std::shared_ptr<ClassObject>> Query(const std::wstring& wql) {
    auto services = Connect();
    std::shared_ptr<Enumerator> enumerator;
    EXPECT_EQ(services->ExecQuery(L"WQL", wql,
                                  WBEM_FLAG_RETURN_IMMEDIATELY | WBEM_FLAG_FORWARD_ONLY |
                                      WBEM_FLAG_ENSURE_LOCATABLE,
                                  &enumerator),
              WBEM_S_NO_ERROR);
    std::vector<std::shared_ptr<ClassObject>> rows;
    if (!enumerator) return rows;
    for (;;) {
      std::vector<std::shared_ptr<ClassObject>> one;
      ULONG returned = 0;
      const HRESULT hr = enumerator->Next(60000, 1, &one, &returned);
      if (hr == WBEM_S_FALSE) break;
      EXPECT_EQ(hr, WBEM_S_NO_ERROR);
      EXPECT_EQ(returned, 1u);
      rows.push_back(one.at(0));
    }
    return rows;
  }
};

std::vector<std::wstring> Sorted(std::vector<std::wstring> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The adapters and addresses `ip -j addr` reports are what the class lists:
// every interface but loopback, its IPv4 then IPv6 addresses with their
// subnets, and its hardware address.
TEST_F(WmiTest, NetworkAdaptersAreTheHostsInterfacesAsIpShowsThem) {
  const auto output = platform::testing::CommandOutput("ip -j addr 2>/dev/null");
  if (!output) GTEST_SKIP() << "ip is not available";
  const auto interfaces = web::json::value::parse(*output);

  std::map<std::wstring, std::shared_ptr<ClassObject>> rows;
  for (auto& row : Query(L"SELECT * FROM Win32_NetworkAdapterConfiguration")) {
    Value description;
    ASSERT_EQ(row->Get(L"Description", &description), WBEM_S_NO_ERROR);
    rows[description.text] = row;
  }

  std::size_t expected_rows = 0;
  for (const auto& item : interfaces.as_array()) {
    if (item.at("link_type").as_string() == "loopback") continue;
    ++expected_rows;
    const std::wstring name = Utf8ToWide(item.at("ifname").as_string());
    SCOPED_TRACE(WideToUtf8(name));
    ASSERT_TRUE(rows.count(name));
    const auto& row = rows[name];

    std::vector<std::wstring> ipv4, ipv6, masks4, prefixes6;
    for (const auto& info : item.at("addr_info").as_array()) {
      const std::wstring local = Utf8ToWide(info.at("local").as_string());
      const int prefix = info.at("prefixlen").as_integer();
      if (info.at("family").as_string() == "inet") {
        ipv4.push_back(local);
        const std::uint32_t mask = prefix == 0 ? 0 : 0xFFFFFFFFu << (32 - prefix);
        masks4.push_back(std::to_wstring(mask >> 24) + L"." + std::to_wstring(mask >> 16 & 255) +
                         L"." + std::to_wstring(mask >> 8 & 255) + L"." +
                         std::to_wstring(mask & 255));
      } else {
        ipv6.push_back(local);
        prefixes6.push_back(std::to_wstring(prefix));
      }
    }
    Value enabled, addresses, subnets, mac, index;
    ASSERT_EQ(row->Get(L"IPEnabled", &enabled), WBEM_S_NO_ERROR);
    ASSERT_EQ(row->Get(L"IPAddress", &addresses), WBEM_S_NO_ERROR);
    ASSERT_EQ(row->Get(L"IPSubnet", &subnets), WBEM_S_NO_ERROR);
    ASSERT_EQ(row->Get(L"MACAddress", &mac), WBEM_S_NO_ERROR);
    ASSERT_EQ(row->Get(L"InterfaceIndex", &index), WBEM_S_NO_ERROR);
    EXPECT_EQ(index.number, static_cast<std::uint32_t>(item.at("ifindex").as_integer()));

    const auto& flags = item.at("flags").as_array();
    const bool up = std::any_of(flags.begin(), flags.end(),
                                [](const auto& f) { return f.as_string() == "UP"; });
    const bool has_address = !ipv4.empty() || !ipv6.empty();
    EXPECT_EQ(enabled.flag, up && has_address);
    if (up && has_address) {
      ASSERT_EQ(addresses.vt, VT_ARRAY | VT_BSTR);
      // IPv4 first, then IPv6, as Windows lists them; within a family as the kernel orders them.
      const std::vector<std::wstring> got4(addresses.texts.begin(),
                                           addresses.texts.begin() + ipv4.size());
      const std::vector<std::wstring> got6(addresses.texts.begin() + ipv4.size(),
                                           addresses.texts.end());
      EXPECT_EQ(Sorted(got4), Sorted(ipv4));
      EXPECT_EQ(Sorted(got6), Sorted(ipv6));
      std::vector<std::wstring> want_subnets = masks4;
      want_subnets.insert(want_subnets.end(), prefixes6.begin(), prefixes6.end());
      EXPECT_EQ(Sorted(subnets.texts), Sorted(want_subnets));
    } else {
      EXPECT_EQ(addresses.vt, VT_NULL);
    }
    const std::string address = item.has_field("address") ? item.at("address").as_string() : "";
    if (address.empty() || address == "00:00:00:00:00:00") {
      EXPECT_EQ(mac.vt, VT_NULL);
    } else {
      EXPECT_EQ(mac.text, ToUpper(Utf8ToWide(address)));
    }
  }
  EXPECT_EQ(rows.size(), expected_rows);
}

TEST_F(WmiTest, WhereIpEnabledKeepsOnlyEnabledAdapters) {
  const auto all = Query(L"SELECT * FROM Win32_NetworkAdapterConfiguration");
  const auto enabled =
      Query(L"SELECT * FROM Win32_NetworkAdapterConfiguration WHERE IPEnabled = 'True'");
  const auto disabled =
      Query(L"select * from win32_networkadapterconfiguration where ipenabled = 'false'");
  EXPECT_EQ(enabled.size() + disabled.size(), all.size());
  for (const auto& row : enabled) {
    Value v;
    row->Get(L"IPEnabled", &v);
    EXPECT_TRUE(v.flag);
  }
}

TEST_F(WmiTest, SettingIdStaysTheSameForAnInterface) {
  const auto first = Query(L"SELECT * FROM Win32_NetworkAdapterConfiguration");
  const auto second = Query(L"SELECT * FROM Win32_NetworkAdapterConfiguration");
  ASSERT_EQ(first.size(), second.size());
  for (std::size_t i = 0; i < first.size(); ++i) {
    Value a, b;
    first[i]->Get(L"SettingID", &a);
    second[i]->Get(L"SettingID", &b);
    EXPECT_EQ(a.text.size(), 38u);
    EXPECT_EQ(a.text, b.text);
  }
}

TEST_F(WmiTest, HotFixesComeFromTheHostTable) {
  EXPECT_TRUE(Query(L"SELECT * FROM Win32_QuickFixEngineering").empty());
  test::SetHotFixes(
      {{L"KB4012212", L"Security Update", L"3/14/2017"}, {L"KB890830", L"Update", L""}});
  const auto rows = Query(L"SELECT * FROM Win32_QuickFixEngineering");
  ASSERT_EQ(rows.size(), 2u);
  Value id, description, installed;
  rows[0]->Get(L"HotFixID", &id);
  rows[0]->Get(L"Description", &description);
  rows[0]->Get(L"InstalledOn", &installed);
  EXPECT_EQ(id.text, L"KB4012212");
  EXPECT_EQ(description.text, L"Security Update");
  EXPECT_EQ(installed.text, L"3/14/2017");
  rows[1]->Get(L"InstalledOn", &installed);
  EXPECT_EQ(installed.vt, VT_NULL);
  EXPECT_EQ(Query(L"SELECT * FROM Win32_QuickFixEngineering WHERE HotFixID = 'kb890830'").size(),
            1u);
}

TEST_F(WmiTest, TheHotFixTableIsOwnerOnlyAndOneOthersCouldWriteListsNothing) {
  const mode_t old_mask = ::umask(0);  // no mode may come from the umask
  test::SetHotFixes({{L"KB1", L"", L""}});
  ::umask(old_mask);
  struct stat st {};
  ASSERT_EQ(::stat(HotFixTablePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(HotFixTablePath().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(Query(L"SELECT * FROM Win32_QuickFixEngineering").size(), 1u);

  // Another account could have hidden or invented updates in it.
  ASSERT_EQ(::chmod(HotFixTablePath().c_str(), 0666), 0);
  EXPECT_TRUE(Query(L"SELECT * FROM Win32_QuickFixEngineering").empty());
  if (::geteuid() == 0) {
    ASSERT_EQ(::chmod(HotFixTablePath().c_str(), 0600), 0);
    ASSERT_EQ(::chown(HotFixTablePath().c_str(), 65534, 65534), 0);
    EXPECT_TRUE(Query(L"SELECT * FROM Win32_QuickFixEngineering").empty());
    // Written again, the table is ours and trusted again; another account's
    // folder in its place is not written into.
    test::SetHotFixes({{L"KB2", L"", L""}});
    EXPECT_EQ(Query(L"SELECT * FROM Win32_QuickFixEngineering").size(), 1u);
    ASSERT_EQ(::chown(HotFixTablePath().parent_path().c_str(), 65534, 65534), 0);
    EXPECT_THROW(test::SetHotFixes({}), std::system_error);
    ASSERT_EQ(::chown(HotFixTablePath().parent_path().c_str(), 0, 0), 0);
  }
  // A cell that would shift the cells after it is refused.
  EXPECT_THROW(test::SetHotFixes({{L"KB1\tforged", L"", L""}}), std::invalid_argument);
  EXPECT_THROW(test::SetHotFixes({{L"KB1", L"line\nKB2", L""}}), std::invalid_argument);
}

TEST_F(WmiTest, ComputerSystemHasOneRowWithModelAndManufacturer) {
  const auto rows = Query(L"SELECT * FROM Win32_ComputerSystem");
  ASSERT_EQ(rows.size(), 1u);
  Value model, manufacturer;
  CIMTYPE type = 0;
  EXPECT_EQ(rows[0]->Get(L"Model", &model, &type), WBEM_S_NO_ERROR);
  EXPECT_EQ(type, CIM_STRING);
  EXPECT_EQ(rows[0]->Get(L"Manufacturer", &manufacturer), WBEM_S_NO_ERROR);
  EXPECT_EQ(rows[0]->Get(L"NoSuchProperty", &model), WBEM_E_NOT_FOUND);
}

TEST_F(WmiTest, RefusedQueriesAndNamespacesGiveTheirCodes) {
  std::shared_ptr<Locator> locator;
  ASSERT_EQ(CreateLocator(&locator), S_OK);
  std::shared_ptr<Services> services;
  EXPECT_EQ(locator->ConnectServer(L"ROOT\\SECURITYCENTER2", &services), WBEM_E_INVALID_NAMESPACE);
  EXPECT_EQ(locator->ConnectServer(L"\\\\other\\ROOT\\CIMV2", &services), WBEM_E_INVALID_NAMESPACE);
  EXPECT_EQ(locator->ConnectServer(L"\\\\.\\root\\cimv2", &services), WBEM_S_NO_ERROR);

  const struct {
    const wchar_t* language;
    const wchar_t* query;
    HRESULT result;
  } cases[] = {
      {L"SQL", L"SELECT * FROM Win32_ComputerSystem", WBEM_E_INVALID_QUERY_TYPE},
      {L"WQL", L"SELECT * FROM Win32_Process", WBEM_E_INVALID_CLASS},
      {L"WQL", L"SELECT Name FROM Win32_ComputerSystem", WBEM_E_INVALID_QUERY},
      {L"WQL", L"SELECT * FROM Win32_ComputerSystem WHERE Owner = 'x'", WBEM_E_INVALID_QUERY},
      {L"WQL", L"SELECT * FROM Win32_NetworkAdapterConfiguration WHERE IPEnabled = 'yes'",
       WBEM_E_INVALID_QUERY},
      {L"WQL", L"SELECT * FROM Win32_NetworkAdapterConfiguration WHERE Index = '-1'",
       WBEM_E_INVALID_QUERY},
      {L"WQL", L"SELECT * FROM Win32_NetworkAdapterConfiguration WHERE IPAddress = '10.0.0.1'",
       WBEM_E_INVALID_QUERY},
      {L"wql", L"SELECT * FROM Win32_NetworkAdapterConfiguration WHERE Index = '4294967295'",
       WBEM_S_NO_ERROR},
  };
  for (const auto& c : cases) {
    std::shared_ptr<Enumerator> enumerator;
    EXPECT_EQ(services->ExecQuery(c.language, c.query, 0, &enumerator), c.result)
        << WideToUtf8(c.query);
    EXPECT_EQ(enumerator != nullptr, c.result == WBEM_S_NO_ERROR);
  }
}

TEST_F(WmiTest, EnumeratorEndsWithFalseOnEveryFurtherCallAndCanTimeOut) {
  test::SetHotFixes({{L"KB1", L"", L""}, {L"KB2", L"", L""}, {L"KB3", L"", L""}});
  auto services = Connect();
  std::shared_ptr<Enumerator> enumerator;
  ASSERT_EQ(
      services->ExecQuery(L"WQL", L"SELECT * FROM Win32_QuickFixEngineering", 0x130, &enumerator),
      WBEM_S_NO_ERROR);
  std::vector<std::shared_ptr<ClassObject>> objects;
  ULONG returned = 0;
  EXPECT_EQ(enumerator->Next(60000, 0, &objects, &returned), WBEM_E_INVALID_PARAMETER);
  test::FailNextCall("Next", WBEM_S_TIMEDOUT);
  EXPECT_EQ(enumerator->Next(60000, 1, &objects, &returned), WBEM_S_TIMEDOUT);
  EXPECT_EQ(returned, 0u);
  EXPECT_EQ(enumerator->Next(60000, 2, &objects, &returned), WBEM_S_NO_ERROR);
  EXPECT_EQ(returned, 2u);
  EXPECT_EQ(enumerator->Next(60000, 2, &objects, &returned), WBEM_S_FALSE);
  EXPECT_EQ(returned, 1u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(enumerator->Next(60000, 1, &objects, &returned), WBEM_S_FALSE);
    EXPECT_EQ(returned, 0u);
  }
}

TEST_F(WmiTest, InjectedFailuresReachTheirCallOnce) {
  std::shared_ptr<Locator> locator;
  test::FailNextCall("CreateLocator", static_cast<HRESULT>(0x80040154u));
  EXPECT_EQ(CreateLocator(&locator), static_cast<HRESULT>(0x80040154u));
  EXPECT_EQ(CreateLocator(&locator), S_OK);
  std::shared_ptr<Services> services;
  test::FailNextCall("ConnectServer", static_cast<HRESULT>(0x80070005u));
  EXPECT_EQ(locator->ConnectServer(L"ROOT\\CIMV2", &services), static_cast<HRESULT>(0x80070005u));
  EXPECT_EQ(locator->ConnectServer(L"ROOT\\CIMV2", &services), WBEM_S_NO_ERROR);
  test::FailNextCall("ExecQuery", WBEM_E_FAILED);
  std::shared_ptr<Enumerator> enumerator;
  EXPECT_EQ(services->ExecQuery(L"WQL", L"SELECT * FROM Win32_ComputerSystem", 0, &enumerator),
            WBEM_E_FAILED);
}

TEST(WmiHostFiles, ResolverSettingsAreRead) {
  const auto resolver = ParseResolvConf(
      "# comment\nnameserver 10.0.0.53\nnameserver fd00::53\nsearch a.example b.example\n"
      "options ndots:2\n");
  EXPECT_EQ(resolver.name_servers, (std::vector<std::wstring>{L"10.0.0.53", L"fd00::53"}));
  EXPECT_EQ(resolver.domain, L"a.example");
  EXPECT_EQ(ParseResolvConf("search x.example\ndomain corp.example\n").domain, L"corp.example");
}

}  // namespace
}  // namespace platform::wmi
