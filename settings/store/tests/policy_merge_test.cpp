#include <gtest/gtest.h>

#include "settings/store/policy_applier.h"
#include "settings/store/section_table.h"

namespace VELTA::Settings {
namespace {

template <class T>
void ExpectUnlocked(const LockableValue<T>& field, const T& enforced) {
  EXPECT_FALSE(field.Locked);
  EXPECT_EQ(field.Enforced, enforced);
}

TEST(MergePolicy, LocksExactlyTheMandatoryFields) {
  SelfDefenceSettings settings;
  settings.ProtectRegistry.Enforced = true;  // left by an earlier policy
  SelfDefencePolicy policy;
  policy.ProtectFolders.Value = true;
  policy.ProtectFolders.Mandatory = true;
  policy.ProtectProcess.Value = false;  // not mandatory: ignored
  MergePolicy(settings, policy);

  EXPECT_TRUE(settings.ProtectFolders.Locked);
  EXPECT_TRUE(settings.ProtectFolders.Enforced);
  EXPECT_FALSE(settings.ProtectFolders.Local);
  EXPECT_TRUE(settings.ProtectFolders.Get());
  ExpectUnlocked(settings.ProtectProcess, false);
  ExpectUnlocked(settings.ProtectRegistry, true);
  ExpectUnlocked(settings.Base.Revision, std::uint64_t{0});
  EXPECT_TRUE(settings.ProtectProcess.Get());
}

TEST(MergePolicy, KeepLocalLocksTheLocalValue) {
  PasswordSettings settings;
  settings.PasswordSalt.Local = L"local salt";
  PasswordPolicy policy;
  policy.PasswordSalt = PolicyValue<std::wstring>(L"policy salt");
  policy.PasswordSalt.Mandatory = true;
  policy.PasswordSalt.KeepLocal = true;
  policy.Base.Revision.Value = 7;
  policy.Base.Revision.Mandatory = true;
  MergePolicy(settings, policy);
  EXPECT_TRUE(settings.PasswordSalt.Locked);
  EXPECT_EQ(settings.PasswordSalt.Enforced, L"local salt");
  EXPECT_TRUE(settings.Base.Revision.Locked);
  EXPECT_EQ(settings.Base.Revision.Enforced, 7u);
}

TEST(MergePolicy, AListIsTakenWholeAndKeepsItsOwnElements) {
  AccountLogonSettings settings;
  auto first = std::make_shared<ArithmeticExpression>();
  first->Field = L"LogonType";
  settings.Include.Local.push_back(first);
  AccountLogonPolicy policy;
  policy.Include.Mandatory = true;
  policy.Include.KeepLocal = true;
  MergePolicy(settings, policy);
  ASSERT_EQ(settings.Include.Enforced.size(), 1u);
  EXPECT_EQ(settings.Include.Enforced[0]->Field, L"LogonType");

  settings.Include.Local.push_back(std::make_shared<ArithmeticExpression>());
  settings.Include.Local[0]->Field = L"changed";
  ASSERT_EQ(settings.Include.Enforced.size(), 1u);
  EXPECT_EQ(settings.Include.Enforced[0]->Field, L"LogonType");
}

TEST(MergePolicy, ApplyingTwiceEqualsApplyingOnce) {
  WMIActivityPolicy policy;
  policy.UseFilter = PolicyValue<bool>(true);
  policy.UseFilter.Mandatory = true;
  WMIActivitySettings once, twice;
  MergePolicy(once, policy);
  MergePolicy(twice, policy);
  MergePolicy(twice, policy);
  EXPECT_EQ(once.UseFilter.Locked, twice.UseFilter.Locked);
  EXPECT_EQ(once.UseFilter.Enforced, twice.UseFilter.Enforced);
  EXPECT_EQ(once.Enable.Locked, twice.Enable.Locked);
}

TEST(MergePolicy, ALaterPolicyUnlocksAndLeavesTheFormerEnforcedValue) {
  ProductPermissionSettings settings;
  ProductPermissionPolicy locking;
  locking.ProductRights = PolicyValue<std::wstring>(L"O:SYG:SYD:");
  locking.ProductRights.Mandatory = true;
  MergePolicy(settings, locking);
  ASSERT_TRUE(settings.ProductRights.Locked);

  MergePolicy(settings, ProductPermissionPolicy());
  EXPECT_FALSE(settings.ProductRights.Locked);
  EXPECT_EQ(settings.ProductRights.Enforced, L"O:SYG:SYD:");
  EXPECT_EQ(settings.ProductRights.Get(), kDefaultProductRights);
}

TEST(MergePolicy, ThroughTheHolderMergesTheSectionsOwnPolicy) {
  SettingsHolder<ApplicationSettings> section;
  PolicyHolder<ApplicationPolicy> policy;
  policy.Get().Mode.Value = 3;
  policy.Get().Mode.Mandatory = true;
  section.ApplyPolicy(policy);
  EXPECT_EQ(section.Get().Mode.Get(), 3);
  EXPECT_EQ(section.Get().Mode.Local, 7);
  EXPECT_FALSE(section.Get().UserDescription.Locked);
}

}  // namespace
}  // namespace VELTA::Settings
