#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/security/account.h"
#include "settings/store/default_holders.h"
#include "tool/system/error.h"
#include "velta/detail/password_salt.h"
#include "velta/detail/section_files.h"
#include "velta/detail/settings_manager.h"
#include "velta/detail/tests/store_fixture.h"

namespace VELTA::BL {
namespace {

using namespace VELTA::Settings;

class SettingsManagerTest : public testing::StoreTest {
 protected:
  std::unique_ptr<SettingsManager> Start(testing::TestAgent& agent) {
    auto manager = std::make_unique<SettingsManager>(&agent, false);
    manager->Init();
    manager->InitComplete();
    return manager;
  }
  static std::wstring Account() {
    std::wstring name;
    platform::security::GetUserNameEx(platform::security::NameSamCompatible, &name);
    return name;
  }
};

// The first-start order of the sections whose structures are part of the build.
std::vector<std::uint32_t> FirstStartOrder() {
  std::vector<std::uint32_t> order;
  for (std::uint32_t id : {1, 12, 16, 13, 14, 17, 2,  6,  7,  18, 19, 29, 3, 4,
                           5, 8,  10, 11, 20, 26, 22, 23, 24, 27, 28, 30, 31})
    if (IsSettingsSection(id)) order.push_back(id);
  return order;
}

TEST_F(SettingsManagerTest, FirstStartWritesEveryDefaultSectionInOrderEachAnnouncedOnce) {
  testing::TestAgent agent;
  auto manager = Start(agent);
  const auto order = FirstStartOrder();
  ASSERT_EQ(order.size(), 27u);

  std::vector<ApplicationSettingsChangedSignal> expected;
  for (std::uint32_t id : order) {
    EXPECT_TRUE(std::filesystem::is_regular_file(Host(detail::SectionFilePath(id)))) << id;
    expected.push_back({id, 0, 0});
  }
  EXPECT_EQ(agent.DeliveredSignals(), expected);
  const auto events = agent.notifier.events();
  ASSERT_EQ(events.size(), order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(events[i].first, 3);
    EXPECT_EQ(events[i].second.section, order[i]);
    EXPECT_EQ(events[i].second.user, Account());
  }
  // Each write is followed by its line, in the same order.
  const auto created = log().Matching("SettingsManager::InitComplete: default ");
  ASSERT_EQ(created.size(), order.size());
  EXPECT_EQ(created[0].text,
            "SettingsManager::InitComplete: default Application section was created");
  EXPECT_EQ(log().Matching("default AccountLogonSettings section was created").size(), 1u);
  EXPECT_EQ(log().Matching("default Product Permission section was created").size(), 1u);
  EXPECT_EQ(log().Matching("SettingsManager::InitComplete: end").size(), 1u);
  // Only the section files are left in the settings folder.
  EXPECT_EQ(FolderEntries(GetSettingsFolder()).size(), order.size());

  AccountLogonSettings logon;
  ASSERT_TRUE(manager->GetSettings(logon));
  EXPECT_TRUE(logon.Enable.Local);
  WMIActivitySettings wmi;
  ASSERT_TRUE(manager->GetSettings(wmi));
  EXPECT_TRUE(wmi.Enable.Local);
  EXPECT_FALSE(wmi.UseFilter.Local);
  ProductPermissionSettings permission;
  ASSERT_TRUE(manager->GetSettings(permission));
  EXPECT_EQ(permission.ProductRights.Local, L"O:SYG:BAD:(A;;0xf07fe;;;SY)(A;;0xf07fe;;;BA)");
  PasswordSettings password;
  ASSERT_TRUE(manager->GetSettings(password));
  ASSERT_EQ(password.PasswordSalt.Local.size(), 128u);
  EXPECT_EQ(password.PasswordSalt.Local.find_first_not_of(L"0123456789abcdef"), std::wstring::npos);
  EXPECT_FALSE(password.UsePassword.Local);

  MessageBrokerSettings broker;
  ASSERT_TRUE(manager->GetSettings(broker));
  EXPECT_FALSE(broker.EnableOrsa.Local);
  ASSERT_EQ(broker.OrsaServer.Local.Servers.size(), 1u);
  EXPECT_EQ(broker.OrsaServer.Local.Servers[0]->Address, L"127.0.0.1");
  EXPECT_EQ(broker.OrsaServer.Local.Servers[0]->Port, 443u);
  EXPECT_TRUE(broker.OrsaServer.Local.UseCompression);
  ASSERT_EQ(broker.Kafka.Local.Servers.size(), 1u);
  EXPECT_EQ(broker.Kafka.Local.Servers[0]->Port, 9092u);
  EXPECT_EQ(broker.Kafka.Local.Topic, L"unknown");
  NetworkIsolationProfilesSettings profiles;
  ASSERT_TRUE(manager->GetSettings(profiles));
  ASSERT_EQ(profiles.Exclusions.Local.size(), 2u);
  EXPECT_EQ(profiles.Exclusions.Local[0]->Name, L"DNS Server");
  EXPECT_EQ(profiles.Exclusions.Local[1]->Name, L"DHCP");
  PreventionSettings prevention;  // stored through the libxml2 container
  ASSERT_TRUE(manager->GetSettings(prevention));
  EXPECT_FALSE(prevention.Enable.Local);
  QelServiceSettings qel;
  ASSERT_TRUE(manager->GetSettings(qel));
  EXPECT_FALSE(qel.Enable.Local);

  // The cloud proxy section is never stored.
  QelProxySettings proxy;
  ASSERT_TRUE(manager->GetSettings(proxy));
  EXPECT_FALSE(std::filesystem::exists(Host(detail::SectionFilePath(15))));
}

TEST_F(SettingsManagerTest, ASecondStartWritesNothing) {
  {
    testing::TestAgent agent;
    Start(agent);
  }
  const std::string salt_file = ReadText(detail::SectionFilePath(11));
  log().clear();
  testing::TestAgent agent;
  Start(agent);
  EXPECT_TRUE(agent.DeliveredSignals().empty());
  EXPECT_TRUE(log().Matching("section was created").empty());
  EXPECT_EQ(log().Matching("Settings Manager: completing initialization...").size(), 1u);
  EXPECT_EQ(ReadText(detail::SectionFilePath(11)), salt_file);
}

TEST_F(SettingsManagerTest, AnEntryBearingTheFileNameCountsAsPresent) {
  std::filesystem::create_directories(Host(detail::SectionFilePath(1)));
  testing::TestAgent agent;
  Start(agent);
  EXPECT_TRUE(std::filesystem::is_directory(Host(detail::SectionFilePath(1))));
  EXPECT_TRUE(log().Matching("default Application section was created").empty());
}

TEST_F(SettingsManagerTest, ChangedSectionIsSavedReadAfterARestartAndAnnouncedOnce) {
  {
    testing::TestAgent agent;
    SettingsManager manager(&agent, false);
    SelfDefenceSettings s;
    s.ProtectFolders.Local = true;
    s.Base.Revision.Local = 4;
    ASSERT_TRUE(manager.SetSettings(s));
    EXPECT_EQ(agent.DeliveredSignals(),
              (std::vector<ApplicationSettingsChangedSignal>{{23, 0, 0}}));
    ASSERT_EQ(agent.notifier.events().size(), 1u);
    EXPECT_EQ(agent.notifier.events()[0].second.section, 23u);
  }
  testing::TestAgent agent;
  SettingsManager restarted(&agent, false);
  SelfDefenceSettings read;
  ASSERT_TRUE(restarted.GetSettings(read));
  EXPECT_TRUE(read.ProtectFolders.Local);
  EXPECT_EQ(read.Base.Revision.Local, 4u);
  EXPECT_TRUE(agent.DeliveredSignals().empty());
}

TEST_F(SettingsManagerTest, SetSettingsReplacesTheCachedCopy) {
  testing::TestAgent agent;
  SettingsManager manager(&agent, false);
  SelfDefenceSettings s;
  ASSERT_TRUE(manager.GetSettings(s));  // cached now
  s.ProtectRegistry.Local = true;
  ASSERT_TRUE(manager.SetSettings(s));
  SelfDefenceSettings read;
  ASSERT_TRUE(manager.GetSettings(read));
  EXPECT_TRUE(read.ProtectRegistry.Local);
}

TEST_F(SettingsManagerTest, EveryCallerGetsItsOwnCopy) {
  testing::TestAgent agent;
  SettingsManager manager(&agent, false);
  auto first = manager.GetSettings(23);
  auto second = manager.GetSettings(23);
  ASSERT_NE(first, second);
  dynamic_cast<SettingsHolder<SelfDefenceSettings>&>(*first).Get().ProtectProcess.Local = false;
  EXPECT_TRUE(
      dynamic_cast<SettingsHolder<SelfDefenceSettings>&>(*second).Get().ProtectProcess.Local);
  EXPECT_TRUE(dynamic_cast<SettingsHolder<SelfDefenceSettings>&>(*manager.GetSettings(23))
                  .Get()
                  .ProtectProcess.Local);
}

TEST_F(SettingsManagerTest, APolicyLocksExactlyItsMandatoryFieldsUntilRemoved) {
  testing::TestAgent agent;
  SettingsManager manager(&agent, false);
  PolicyHolder<SelfDefencePolicy> policy;
  policy.Get().ProtectFolders.Value = true;
  policy.Get().ProtectFolders.Mandatory = true;
  policy.Get().ProtectRegistry.Value = true;  // not mandatory
  manager.SetPolicy(policy);

  SelfDefenceSettings s;
  ASSERT_TRUE(manager.GetSettings(s));
  EXPECT_TRUE(s.ProtectFolders.Locked);
  EXPECT_TRUE(s.ProtectFolders.Get());
  EXPECT_FALSE(s.ProtectFolders.Local);
  EXPECT_FALSE(s.ProtectRegistry.Locked);
  EXPECT_FALSE(s.ProtectRegistry.Get());
  EXPECT_FALSE(s.ProtectProcess.Locked);

  // The section file never holds the policy's values.
  SettingsHolder<SelfDefenceSettings> stored;
  EXPECT_EQ(ReadText(detail::SectionFilePath(23)).find("yes</ProtectFolders>"), std::string::npos);

  EXPECT_TRUE(manager.RemovePolicy(23));
  ASSERT_TRUE(manager.GetSettings(s));
  EXPECT_FALSE(s.ProtectFolders.Locked);
  EXPECT_FALSE(s.ProtectFolders.Get());

  EXPECT_EQ(agent.DeliveredSignals(),
            (std::vector<ApplicationSettingsChangedSignal>{{23, 23, 0}, {23, 23, 0}}));
  const auto events = agent.notifier.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, 5);
  EXPECT_EQ(events[1].first, 7);
  EXPECT_FALSE(manager.RemovePolicy(23) == false);  // nothing stored: true, no event
  EXPECT_EQ(agent.notifier.events().size(), 2u);
}

TEST_F(SettingsManagerTest, PolicyFailuresNeverFailGetSettings) {
  testing::TestAgent agent;
  SettingsManager manager(&agent, false);
  SelfDefenceSettings s;
  ASSERT_TRUE(manager.GetSettings(s));
  EXPECT_TRUE(log().Matching("policy have not applied").empty());  // no policy is no failure

  WriteText(detail::PolicyFilePath(23), "<SelfDefence><broken");
  WriteText(detail::PolicyFilePath(12), "<Maintenance/>");
  ASSERT_TRUE(manager.GetSettings(s));
  EXPECT_FALSE(s.ProtectFolders.Locked);
  MaintenanceSettings maintenance;
  ASSERT_TRUE(manager.GetSettings(maintenance));
  const auto warnings =
      log().Matching("SettingsManager::GetSettings: policy have not applied, section=");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].level, 300);
  EXPECT_NE(warnings[1].text.find("unable to create policy: unknown policy section"),
            std::string::npos);
}

TEST_F(SettingsManagerTest, DamagedSectionFilesAreReportedAndLeftInPlace) {
  testing::TestAgent agent;
  SettingsManager manager(&agent, false);
  WriteText(detail::SectionFilePath(23), "<SelfDefence><__VersionInfo>");
  SelfDefenceSettings s;
  s.ProtectRegistry.Local = true;
  EXPECT_FALSE(manager.GetSettings(s));
  EXPECT_TRUE(s.ProtectRegistry.Local);  // unchanged
  EXPECT_THROW(manager.GetSettings(23), error::win32exception);
  EXPECT_EQ(ReadText(detail::SectionFilePath(23)), "<SelfDefence><__VersionInfo>");
  EXPECT_EQ(log().Matching("SettingsManager::GetSettings: failed: ")[0].level, 200);

  EXPECT_THROW(manager.GetSettings(9), std::runtime_error);
}

TEST_F(SettingsManagerTest, AFailedSaveKeepsFileAndCacheAndAnnouncesNothing) {
  testing::TestAgent agent;
  SettingsManager manager(&agent, false);
  SelfDefenceSettings s;
  ASSERT_TRUE(manager.GetSettings(s));
  const std::string before = ReadText(detail::SectionFilePath(23));
  // A file the move and the replaces cannot remove.
  const std::wstring path = detail::SectionFilePath(23);
  std::filesystem::remove(Host(path));
  std::filesystem::create_directories(Host(path) / "inside");
  s.ProtectProcess.Local = false;
  EXPECT_FALSE(manager.SetSettings(s));
  EXPECT_TRUE(std::filesystem::is_directory(Host(path)));
  SelfDefenceSettings cached;
  ASSERT_TRUE(manager.GetSettings(cached));
  EXPECT_TRUE(cached.ProtectProcess.Local);
  EXPECT_TRUE(agent.DeliveredSignals().empty());
  EXPECT_EQ(log().Matching("SettingsManager::SetSettings: failed, section23, error=").size(), 1u);
}

TEST_F(SettingsManagerTest, MissingAgentFeatures) {
  testing::TestAgent agent;
  SettingsManager manager(&agent, false);
  agent.has_notifier = false;
  SelfDefenceSettings s;
  s.ProtectRegistry.Local = true;
  EXPECT_TRUE(manager.SetSettings(s));  // saved and announced; the event is skipped
  EXPECT_EQ(agent.DeliveredSignals().size(), 1u);

  agent.has_token = false;
  EXPECT_FALSE(manager.GetSettings(s));
  try {
    manager.GetSettings(23);
    FAIL() << "no error";
  } catch (const ProductError& e) {
    EXPECT_EQ(e.code(), 17u);
  }
  EXPECT_FALSE(manager.SetSettings(s));
}

TEST_F(SettingsManagerTest, ConcurrentReadersNeverFailEachOther) {
  testing::TestAgent agent;
  SettingsManager manager(&agent, false);
  SelfDefenceSettings initial;
  ASSERT_TRUE(manager.SetSettings(initial));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        SelfDefenceSettings s;
        if (t == 0) {
          s.Base.Revision.Local = static_cast<std::uint64_t>(i);
          if (!manager.SetSettings(s)) ++failures;
        } else if (!manager.GetSettings(s)) {
          ++failures;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

class PasswordSalt : public testing::StoreTest {
 protected:
  static std::wstring WithoutRandomSource() {
    return detail::GenerateDefaultPasswordSalt([](std::uint8_t*, std::size_t) { return false; });
  }
  static void SetFallback(const std::wstring& text) {
    SetEnvironmentValue(L"PasswordFallbackSalt", text);
  }
};

TEST_F(PasswordSalt, RandomBytesAsLowerCaseHex) {
  const auto salt = detail::GenerateDefaultPasswordSalt([](std::uint8_t* b, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 17);
    return true;
  });
  EXPECT_EQ(salt.substr(0, 8), L"00112233");
  EXPECT_EQ(salt.size(), 128u);
}

// Without a random source the configured fallback salt is used (and logged),
// never an empty salt: 64 upper-case hexadecimal characters, by default the
// documented value.
TEST_F(PasswordSalt, WithoutARandomSourceTheConfiguredFallbackIsUsed) {
  EXPECT_EQ(WithoutRandomSource(),
            L"5D8E21F7C09A4B63E7F158D2A06C3B94E1D7A28F60C95B3E4A17D0F82C6E9B51");
  EXPECT_EQ(log().Matching("the configured fallback salt is used").size(), 1u);
  const std::wstring configured(64, L'a');
  SetFallback(configured);
  EXPECT_EQ(WithoutRandomSource(), std::wstring(64, L'A'));
  for (const wchar_t* bad : {L"", L"12", L"XYZ"}) {
    SetFallback(bad);
    EXPECT_EQ(WithoutRandomSource(), detail::kDefaultFallbackPasswordSalt);
  }
}

TEST(SettingsSignals, PrintForm) {
  EXPECT_EQ((ApplicationSettingsChangedSignal{4, 0, 0}).ToString(),
            "ApplicationSettingsChangedSignal[section=MessageBroker, policy=Unknown]");
  EXPECT_EQ((TaskSettingsChangedSignal{0x1009, L"{p}"}).ToString(),
            "TaskSettingsChangedSignal[type=UpdateBases, ptid={p}]");
}

}  // namespace
}  // namespace VELTA::BL

namespace VELTA::BL {
namespace {

TEST_F(SettingsManagerTest, ContextRecordsAreStoredInTheDataFolder) {
  testing::TestAgent agent;
  SettingsManager manager(&agent, false);
  Settings::CryptKeyPairSettings pair;
  ASSERT_TRUE(manager.GetCryptKeyPair(pair));
  EXPECT_FALSE(pair.IsComplete());
  pair.PublicKey = {1, 2};
  pair.PrivateKey = {3};
  ASSERT_TRUE(manager.SetCryptKeyPair(pair));
  Settings::CryptKeyPairSettings read;
  ASSERT_TRUE(manager.GetCryptKeyPair(read));
  EXPECT_EQ(read.PrivateKey, pair.PrivateKey);

  Settings::WindowsEventLogContext context;
  auto point = std::make_shared<Settings::WindowsEventLogContext::CheckPoint>();
  point->Source = L"System";
  context.CheckPoints.push_back(point);
  ASSERT_TRUE(manager.SetContext(context));
  WriteText(detail::ContextFilePath<Settings::CryptKeyPairSettings>(), "<CryptKeyPairSettings>");
  Settings::CryptKeyPairSettings unchanged = pair;
  EXPECT_FALSE(manager.GetCryptKeyPair(unchanged));
  EXPECT_EQ(unchanged.PublicKey, pair.PublicKey);
  EXPECT_EQ(log().Matching("SettingsManager::GetCryptKeyPair: failed: ").size(), 1u);

  Settings::WindowsEventLogContext loaded;
  ASSERT_TRUE(manager.GetContext(loaded));
  ASSERT_EQ(loaded.CheckPoints.size(), 1u);
  EXPECT_EQ(loaded.CheckPoints[0]->Source, L"System");
}

}  // namespace
}  // namespace VELTA::BL
