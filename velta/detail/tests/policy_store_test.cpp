// A policy through its whole life: set, read back by a restarted manager,
// replaced by a write that fails half way, removed.
#include <gtest/gtest.h>

#include <filesystem>

#include "settings/store/default_holders.h"
#include "velta/detail/section_files.h"
#include "velta/detail/settings_manager.h"
#include "velta/detail/storage_api.h"
#include "velta/detail/tests/store_fixture.h"

namespace VELTA::BL {
namespace {

using namespace VELTA::Settings;

class PolicyStoreTest : public testing::StoreTest {};

TEST_F(PolicyStoreTest, SetRestartFailedReplaceAndRemove) {
  const std::wstring path = detail::PolicyFilePath(23);
  {
    testing::TestAgent agent;
    SettingsManager manager(&agent, false);
    PolicyHolder<SelfDefencePolicy> policy;
    policy.Get().ProtectFolders.Value = true;
    policy.Get().ProtectFolders.Mandatory = true;
    manager.SetPolicy(policy);
    ASSERT_TRUE(std::filesystem::is_regular_file(Host(path)));
    const std::string text = ReadText(path);
    EXPECT_NE(text.find("<SelfDefence"), std::string::npos);
    EXPECT_NE(text.find("/products/velta/1.0/policy"), std::string::npos);
    const auto events = agent.notifier.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, 5);
    EXPECT_EQ(events[0].second.section, 23u);
  }

  // A restarted manager reads the policy from its file and merges it.
  testing::TestAgent agent;
  SettingsManager manager(&agent, false);
  SelfDefenceSettings s;
  ASSERT_TRUE(manager.GetSettings(s));
  EXPECT_TRUE(s.ProtectFolders.Locked);
  EXPECT_TRUE(s.ProtectFolders.Get());
  EXPECT_FALSE(s.ProtectFolders.Local);

  const std::string before = ReadText(path);
  // A replacement whose file cannot be written: neither file nor cache
  // changes, and only the failure is announced.
  // The file's place is taken by a folder that no move can replace (the
  // cache still holds the policy read above).
  std::filesystem::remove(Host(path));
  std::filesystem::create_directories(Host(path) / "inside");
  PolicyHolder<SelfDefencePolicy> other;
  other.Get().ProtectFolders.Value = false;
  other.Get().ProtectFolders.Mandatory = true;
  EXPECT_ANY_THROW(manager.SetPolicy(other));
  EXPECT_TRUE(std::filesystem::is_directory(Host(path) / "inside"));
  std::filesystem::remove_all(Host(path));
  WriteText(path, before);
  ASSERT_TRUE(manager.GetSettings(s));
  EXPECT_TRUE(s.ProtectFolders.Get());
  auto events = agent.notifier.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, 6);

  EXPECT_TRUE(manager.RemovePolicy(23));
  EXPECT_FALSE(std::filesystem::exists(Host(path)));
  ASSERT_TRUE(manager.GetSettings(s));
  EXPECT_FALSE(s.ProtectFolders.Locked);
  events = agent.notifier.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].first, 7);
}

}  // namespace
}  // namespace VELTA::BL
