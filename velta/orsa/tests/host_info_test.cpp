#include "velta/orsa/host_info.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/base/text.h"
#include "platform/module/module.h"
#include "platform/net/addrinfo.h"
#include "platform/security/account.h"
#include "platform/security/name_translate.h"
#include "tool/system/system_version.h"
#include "velta/orsa/tests/producer_fixture.h"

namespace VELTA::BL::testing {
namespace {

namespace ps = platform::security;

std::wstring Host() {
  return winapi::get_computer_name(platform::ComputerNameDnsHostname);
}

class HostInfoTest : public ProducerTest {
 protected:
  void TearDown() override {
    ps::testing::ClearDomain();
    ps::testing::ResetNameTranslate();
    platform::module_testing::SetExportHidden(L"netapi32.dll", "DsRoleFreeMemory", false);
    platform::net::testing::FailNextResolutions(0, 0);
    ProducerTest::TearDown();
  }
  static void JoinCorp() {
    ps::JoinedDomainInfo corp;
    corp.flatName = L"CORP";
    corp.dnsName = L"corp.example.com";
    corp.forestName = L"corp.example.com";
    ps::testing::JoinDomain(corp);
  }
};

struct DnCase {
  const char* what;
  std::function<void()> prepare;
  std::function<std::wstring()> dn;
  std::string line;  // a line the case logs
};

TEST_F(HostInfoTest, TheDistinguishedNameComesFromTheDirectoryOrFallsBackToTheHost) {
  const DnCase cases[] = {
      {"workgroup host", [] {}, [] { return L"CN=" + Host() + L",DC=WORKGROUP"; },
       "500 GetComputerDistinguishName::ProductInfoProvider machine in domain"},
      {"domain member found in the directory",
       [] {
         JoinCorp();
         ps::DirectoryEntry entry;
         entry.nt4Name = L"CORP\\" + Host() + L"$";
         entry.dn = L"CN=" + Host() + L",OU=Computers,DC=corp,DC=example,DC=com";
         ps::testing::AddDirectoryEntry(entry);
       },
       [] { return L"CN=" + Host() + L",OU=Computers,DC=corp,DC=example,DC=com"; },
       "500 GetComputerDistinguishName::Domain: CN="},
      {"domain whose catalog cannot be reached", [] { JoinCorp(); },
       [] { return L"CN=" + Host() + L",DC=CORP"; }, ""},
      {"catalog refuses the access",
       [] {
         JoinCorp();
         ps::testing::FailNameTranslate(ps::testing::NameTranslateStep::kInit,
                                        static_cast<HRESULT>(0x80070005u));
       },
       [] { return L"CN=" + Host() + L",DC=CORP"; },
       "300 GetComputerDistinguishName::ProductInfoProvider machine in domain, but has "
       "authentication problems"},
      {"the account's name is not found",
       [] {
         JoinCorp();
         ps::DirectoryEntry other;
         other.nt4Name = L"CORP\\OTHER$";
         other.dn = L"CN=OTHER,DC=corp";
         ps::testing::AddDirectoryEntry(other);
       },
       [] { return L"CN=" + Host(); },
       "200 GetComputerDistinguishName failed. Switch to local machine SID: hr=0x80072116"},
      {"no translation object",
       [] {
         ps::testing::FailNameTranslate(ps::testing::NameTranslateStep::kCreate,
                                        static_cast<HRESULT>(0x800401F3u));
       },
       [] { return L"CN=" + Host(); },
       "200 GetComputerDistinguishName failed. Switch to local machine SID: hr=0x80004003"},
      {"netapi32 without DsRoleFreeMemory",
       [] { platform::module_testing::SetExportHidden(L"netapi32.dll", "DsRoleFreeMemory", true); },
       [] { return L"CN=" + Host(); },
       "200 GetComputerDistinguishName failed. Switch to local machine SID: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ps::testing::ClearDomain();
    ps::testing::ResetNameTranslate();
    platform::module_testing::SetExportHidden(L"netapi32.dll", "DsRoleFreeMemory", false);
    c.prepare();
    capture_.reset();
    capture_ = std::make_unique<logging::testing::ScopedCapture>("bl");
    EXPECT_EQ(GetComputerDistinguishName(), c.dn());
    if (!c.line.empty()) {
      EXPECT_EQ(capture_->sink().Count(c.line), 1u)
          << ::testing::PrintToString(capture_->sink().lines());
    }
  }
}

TEST_F(HostInfoTest, ThePrimaryDomainNameIsTheWorkgroupOrTheDomainsFlatName) {
  EXPECT_EQ(GetPrimaryDomainName(), L"WORKGROUP");
  JoinCorp();
  EXPECT_EQ(GetPrimaryDomainName(), L"CORP");
  platform::module_testing::SetExportHidden(L"netapi32.dll", "DsRoleFreeMemory", true);
  try {
    GetPrimaryDomainName();
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_NE(
        std::string(e.what()).find("cannot get the address of the 'DsRoleFreeMemory' function"),
        std::string::npos)
        << e.what();
  }
}

TEST_F(HostInfoTest, TheHostObjectCarriesTheDnAndNoAddressWhenNoneResolves) {
  MakeProducer();
  // The filters' loading takes the channel again: capture from here on.
  capture_.reset();
  capture_ = std::make_unique<logging::testing::ScopedCapture>("bl");
  EXPECT_EQ(producer_->host_dn(), L"");
  producer_->UpdateHostDn();
  const std::wstring dn = L"CN=" + Host() + L",DC=WORKGROUP";
  EXPECT_EQ(producer_->host_dn(), dn);
  EXPECT_EQ(capture_->sink().Count("500 OrsaServer: DN=" + platform::WideToUtf8(dn) +
                                   ", sensorId=" + platform::WideToUtf8(producer_->sensor_id()) +
                                   ", serverId="),
            1u);
  producer_->SetSelfDefenseState(true);
  platform::net::testing::FailNextResolutions(1, 11001);  // WSAHOST_NOT_FOUND
  const std::string host = producer_->BuildHostInfo();
  EXPECT_NE(host.find("\"hostDn\":\"" + platform::WideToUtf8(dn) + "\""), std::string::npos)
      << host;
  EXPECT_NE(host.find("\"selfDefenseState\":true"), std::string::npos) << host;
  EXPECT_EQ(host.find("hostIp"), std::string::npos) << host;
}

// The directory's answer is outside text: it reaches the host object only
// as an escaped JSON string.
TEST_F(HostInfoTest, ADirectoryNameWithQuotesAndBackslashesStaysOneJsonString) {
  JoinCorp();
  ps::DirectoryEntry entry;
  entry.nt4Name = L"CORP\\" + Host() + L"$";
  entry.dn = L"CN=a\"b\\c\",\"x\":\"1,DC=corp";
  ps::testing::AddDirectoryEntry(entry);
  MakeProducer();
  producer_->UpdateHostDn();
  EXPECT_EQ(producer_->host_dn(), entry.dn);
  const std::string host = producer_->BuildHostInfo();
  EXPECT_NE(host.find(R"("hostDn":"CN=a\"b\\c\",\"x\":\"1,DC=corp")"), std::string::npos) << host;
}

}  // namespace
}  // namespace VELTA::BL::testing
