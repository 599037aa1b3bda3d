#include "velta/updates/updater_settings.h"

#include <gtest/gtest.h>

#include "component/ozu/exception.h"
#include "platform/base/os_identity.h"
#include "platform/base/testing/host_root_test.h"

namespace VELTA::BL {
namespace {

using Settings::ProxyUsageType;
using Settings::UpdateSourceType;

Settings::RecordList<Settings::UpdateCustomSource> Sources(
    std::vector<Settings::UpdateCustomSource> items) {
  Settings::RecordList<Settings::UpdateCustomSource> list;
  for (auto& item : items) list.push_back(std::make_shared<Settings::UpdateCustomSource>(item));
  return list;
}

TEST(UpdateSourcesTest, FollowTheSourceOptions) {
  Settings::UpdateSourceOptions options;
  options.CustomSources =
      Sources({{L"http://a/", true}, {L"http://b/", false}, {L"http://c/", true}});
  struct Case {
    UpdateSourceType type;
    bool fallback;
    std::vector<std::tuple<int, std::wstring, bool>> expected;
  } cases[] = {
      {UpdateSourceType::ManagementServer, false, {{0, L"", false}}},
      {UpdateSourceType::UpdateServers, false, {{7, L"", true}}},
      {UpdateSourceType::Custom,
       true,
       {{3, L"http://a/", false}, {3, L"http://c/", false}, {2, L"", true}}},
      {static_cast<UpdateSourceType>(9), true, {{2, L"", true}}},
  };
  for (const auto& c : cases) {
    options.SourceType = c.type;
    options.UseQVServersWhenUnavailable = c.fallback;
    const auto sources = MakeUpdateSources(options, true, false);
    std::vector<std::tuple<int, std::wstring, bool>> got;
    for (const auto& s : sources) got.emplace_back(s.type, s.url, s.use_proxy);
    EXPECT_EQ(got, c.expected) << static_cast<int>(c.type);
  }
  options.SourceType = UpdateSourceType::Custom;
  options.CustomSources = Sources({{L"http://b/", false}});
  options.UseQVServersWhenUnavailable = false;
  EXPECT_TRUE(MakeUpdateSources(options, true, true).empty());
}

TEST(UpdaterSettingsConvertorTest, MapsAuthenticationTypes) {
  struct Case {
    std::int32_t type;
    ProxyUsageType usage;
    std::int32_t expected;
  } cases[] = {{0, ProxyUsageType::AutoDetect, 7},
               {0, ProxyUsageType::Manual, 0},
               {1, ProxyUsageType::Manual, 2},
               {2, ProxyUsageType::Manual, 1},
               {3, ProxyUsageType::Direct, 4}};
  for (const auto& c : cases) {
    Settings::ConnectionOptions options;
    options.ProxyUsage = c.usage;
    options.ProxySettings.Authentication.Type = c.type;
    EXPECT_EQ(UpdaterSettingsConvertor(options), c.expected) << c.type;
  }
  Settings::ConnectionOptions bad;
  bad.ProxySettings.Authentication.Type = 4;
  try {
    UpdaterSettingsConvertor(bad);
    ADD_FAILURE();
  } catch (const ozu::Exception& e) {
    EXPECT_EQ(std::u16string_view(e.Message()), u"Unknown proxy authentication specified");
  }
}

TEST(ConvertProxySettingsTest, FillsTheNetworkServicesRecord) {
  Settings::ConnectionOptions options;
  options.ProxyUsage = ProxyUsageType::Manual;
  options.ProxySettings.Server = L"proxy.local";
  options.ProxySettings.Port = 3128;
  options.ProxySettings.Authentication.Type = 3;
  options.ProxySettings.Authentication.User = L"user";
  options.ProxySettings.Authentication.Password = {1, 2, 3};
  options.BypassLocalAddresses = false;
  options.CacheTimeout = 11;
  options.CacheErrorResolvingTimeout = 22;
  const auto out = ConvertProxySettings(options, [](const std::vector<std::uint8_t>& bytes) {
    return std::wstring(L"secret") + std::to_wstring(bytes.size());
  });
  EXPECT_EQ(out.usage, 1);
  EXPECT_EQ(out.server, L"proxy.local");
  EXPECT_EQ(out.port, 3128);
  EXPECT_FALSE(out.auto_detect);
  EXPECT_EQ(out.user, L"user");
  EXPECT_EQ(out.password, L"secret3");
  EXPECT_EQ(out.authentication, 2);
  EXPECT_EQ(out.flag, 1);
  EXPECT_TRUE(out.use_proxy_for_local);
  EXPECT_EQ(out.cache_timeout, 11u);
  EXPECT_EQ(out.error_cache_timeout, 22u);

  options.ProxyUsage = ProxyUsageType::AutoDetect;
  options.ProxySettings.Authentication.Type = 1;
  const auto detect = ConvertProxySettings(options, nullptr);
  EXPECT_EQ(detect.usage, 2);
  EXPECT_TRUE(detect.auto_detect);
  EXPECT_TRUE(detect.server.empty());
  EXPECT_TRUE(detect.user.empty());
  EXPECT_EQ(detect.authentication, 2);

  options.ProxyUsage = static_cast<ProxyUsageType>(5);
  EXPECT_THROW(ConvertProxySettings(options, nullptr), ozu::Exception);
}

TEST(TargetBucketTest, HashesUtf16Units) {
  EXPECT_EQ(TargetBucket(L"abc"), 11809u);
  EXPECT_LE(TargetBucket(L"{6d2f0a48-91c3-4b57-8e0d-a7b4316c92e5}"), 262143u);
}

class UpdateTargetTest : public platform::testing::HostRootTest {};

TEST_F(UpdateTargetTest, OsNamesFollowTheSystemVersion) {
  struct Case {
    DWORD major;
    DWORD minor;
    BYTE type;
    const wchar_t* expected;
  } cases[] = {
      {10, 0, 1, L"Win-1000-W-0"}, {6, 1, 1, L"Win-7"},     {6, 1, 3, L"Win-2008-R2"},
      {6, 3, 3, L"Win-2012R2"},    {6, 2, 3, L"Win-2012"},  {10, 0, 3, L"Win-1000-S-0"},
      {6, 3, 1, L"Win-81"},        {6, 0, 1, L"Win-Vista"}, {6, 0, 3, L"Win-2008"},
  };
  for (const auto& c : cases) {
    auto identity = platform::GetOsIdentity();
    identity.major_version = c.major;
    identity.minor_version = c.minor;
    identity.product_type = c.type;
    platform::SetOsIdentity(identity);
    EXPECT_EQ(GetUpdateOsName(), c.expected) << c.major << "." << c.minor << "/" << int(c.type);
  }
}

TEST_F(UpdateTargetTest, TargetTextHasItsPartsInOrder) {
  EXPECT_EQ(MakeUpdateTarget(L"3.12.1.399", L"en-US", L"abc",
                             {L"Updater", L"QEL", L"FERROW", L"VXSCRL", L"SCO", L"VELTA3"}),
            L"App=VELTA 3.12.1.399:Lang=en-US:OS=Win-1000-W-0:Arch=i386:Target=11809:SysArch=i386:"
            L"ComponentID=Updater;QEL;FERROW;VXSCRL;SCO;VELTA3");
  EXPECT_EQ(MakeUpdateTarget(L"3.12.1.399", L"", L"", {}),
            L"App=VELTA 3.12.1.399:OS=Win-1000-W-0:Arch=i386");
  EXPECT_EQ(LcidToLanguageTag(1033), L"en-US");
  EXPECT_EQ(LcidToLanguageTag(0), L"");
}

TEST(ComponentListTest, AddsModulesWhenAsked) {
  Settings::UpdateBasesSettings settings;
  settings.ModulesSettings.CheckModulesUpdates = false;
  settings.ModulesSettings.DownloadPlannedUpdatesInfo = false;
  EXPECT_EQ(MakeUpdateComponentList(settings).size(), 5u);
  settings.ModulesSettings.DownloadPlannedUpdatesInfo = true;
  EXPECT_EQ(MakeUpdateComponentList(settings).back(), L"VELTA3");
}

TEST(FillUpdaterSettingsTest, BasesUpdateTaskRecord) {
  auto settings = UpdaterSettings();
  EXPECT_EQ(settings.index_path, L"index/u1313g.xml");
  Settings::UpdateCommonSettings common;
  common.ConnectionOptions.UseProxyForQVServers = true;
  common.ConnectionOptions.PreferredCountry = L"de";
  Settings::ConnectionOptions connection;
  connection.ProxyUsage = ProxyUsageType::AutoDetect;
  FillUpdaterSettings(settings, L"B\\", L"T\\", L"D\\", common, connection, L"index/u1901g.xml",
                      L"updcfg2.xml");
  EXPECT_EQ(settings.value7, 2);
  EXPECT_EQ(settings.base_folder, L"B\\");
  EXPECT_EQ(settings.temp_folder, L"T\\");
  EXPECT_EQ(settings.data_folder, L"D\\");
  EXPECT_EQ(settings.proxy_authentication, 7);
  EXPECT_EQ(settings.preferred_country, L"de");
  EXPECT_EQ(settings.index_path, L"index/u1901g.xml");
  ASSERT_EQ(settings.sources.size(), 2u);
  EXPECT_EQ(settings.sources[0].type, 7);
  EXPECT_TRUE(settings.sources[0].use_proxy);
}

}  // namespace
}  // namespace VELTA::BL
