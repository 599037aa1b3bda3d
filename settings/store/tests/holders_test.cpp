#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "extlib/cctool/include/cctool/serialization/stl_dtree.h"
#include "settings/settings_ser/network_isolation.h"
#include "settings/store/default_holders.h"
#include "settings/store/policy_applier.h"
#include "settings/store/section_table.h"
#include "tool/system/velta_error.h"

namespace VELTA::Settings {

namespace {

using BL::detail::CreateDefaultPolicyHolder;
using BL::detail::CreateDefaultSettingsHolder;
using BL::detail::MapPolicyToSettingsSection;

std::string ErrorText(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "no error";
}

TEST(DefaultHolders, EveryRegisteredSectionReportsItsIdsAndStartsUnlocked) {
  int registered = 0;
  for (std::uint32_t id = 0; id <= 40; ++id) {
    if (!IsSettingsSection(id)) {
      EXPECT_EQ(ErrorText([&] { CreateDefaultSettingsHolder(id); }),
                "unable to create settings: unknown settings section")
          << id;
      continue;
    }
    ++registered;
    auto holder = CreateDefaultSettingsHolder(id);
    ASSERT_TRUE(holder) << id;
    EXPECT_EQ(holder->GetSectionId(), id);
    EXPECT_EQ(holder->GetPolicySectionId(), id == 31 ? 0u : id);
    if (id == 12 || id == 31) continue;  // no policy class
    auto policy = CreateDefaultPolicyHolder(id);
    EXPECT_EQ(policy->GetSectionId(), id);
    // A fresh policy locks nothing: the effective form equals the full form
    // of the unmerged section, whose every field is unlocked.
    auto merged = holder->Clone();
    merged->ApplyPolicy(*policy);
    auto before = cctool::Serialization::StlDTree::CreateContainer();
    auto after = cctool::Serialization::StlDTree::CreateContainer();
    holder->WriteFull(*before);
    merged->WriteFull(*after);
    cctool::Serialization::ByteVector a, b;
    ASSERT_TRUE(cctool::Serialization::GetBinary(*before, a, false));
    ASSERT_TRUE(cctool::Serialization::GetBinary(*after, b, false));
    EXPECT_EQ(a, b) << id;
  }
  EXPECT_EQ(registered, 28);  // the 27 stored sections and the cloud proxy
  for (std::uint32_t id : {0u, 9u, 21u, 32u}) EXPECT_FALSE(IsSettingsSection(id));
}

TEST(DefaultHolders, PolicyHoldersExistOnlyForSectionsWithAPolicyClass) {
  for (std::uint32_t id : {0u, 9u, 12u, 21u, 25u, 31u, 32u}) {
    EXPECT_EQ(ErrorText([&] { CreateDefaultPolicyHolder(id); }),
              "unable to create policy: unknown policy section")
        << id;
  }
  EXPECT_TRUE(CreateDefaultSettingsHolder(12));
}

TEST(DefaultHolders, PolicyMapsToTheSectionOfTheSameId) {
  for (std::uint32_t id : {1u, 8u, 10u, 12u, 21u, 24u, 26u, 30u})
    EXPECT_EQ(MapPolicyToSettingsSection(id), id);
  for (std::uint32_t id : {0u, 9u, 25u, 31u}) {
    EXPECT_EQ(ErrorText([&] { MapPolicyToSettingsSection(id); }),
              "unable to map policy to settings: unknown policy section")
        << id;
  }
}

TEST(DefaultHolders, EachCallMakesAnIndependentHolder) {
  auto first = std::dynamic_pointer_cast<SettingsHolder<SelfDefenceSettings>>(
      CreateDefaultSettingsHolder(23));
  auto second = std::dynamic_pointer_cast<SettingsHolder<SelfDefenceSettings>>(
      CreateDefaultSettingsHolder(23));
  ASSERT_TRUE(first && second);
  first->Get().ProtectFolders.Local = true;
  EXPECT_FALSE(second->Get().ProtectFolders.Local);

  auto clone = std::dynamic_pointer_cast<SettingsHolder<SelfDefenceSettings>>(first->Clone());
  ASSERT_TRUE(clone);
  clone->Get().ProtectFolders.Local = false;
  EXPECT_TRUE(first->Get().ProtectFolders.Local);
}

TEST(DefaultHolders, CloneCopiesRecordListsDeeply) {
  SettingsHolder<AccountLogonSettings> holder;
  auto item = std::make_shared<ArithmeticExpression>();
  item->Field = L"LogonType";
  holder.Get().Include.Local.push_back(item);
  auto clone = std::dynamic_pointer_cast<SettingsHolder<AccountLogonSettings>>(holder.Clone());
  clone->Get().Include.Local[0]->Field = L"changed";
  EXPECT_EQ(holder.Get().Include.Local[0]->Field, L"LogonType");
}

TEST(PolicyApplier, RefusesAPolicyOfAnotherSection) {
  auto section = CreateDefaultSettingsHolder(23);
  auto foreign = CreateDefaultPolicyHolder(10);
  try {
    section->ApplyPolicy(*foreign);
    FAIL() << "no error";
  } catch (const ProductError& e) {
    EXPECT_EQ(e.code(), 503u);
  }
}

TEST(PolicyApplier, MaintenanceTakesNoPolicy) {
  auto maintenance = CreateDefaultSettingsHolder(12);
  EXPECT_EQ(maintenance->GetPolicySectionId(), 12u);
  EXPECT_THROW(maintenance->ApplyPolicy(*CreateDefaultPolicyHolder(1)), std::exception);
}

TEST(PolicyHolder, ReadsBackWhatItWrites) {
  PolicyHolder<SelfDefencePolicy> policy;
  policy.Get().ProtectRegistry.Value = true;
  policy.Get().ProtectRegistry.Mandatory = true;
  auto container = cctool::Serialization::StlDTree::CreateContainer();
  policy.Write(*container);
  PolicyHolder<SelfDefencePolicy> read;
  read.Read(*container);
  EXPECT_TRUE(read.Get().ProtectRegistry.Value);
  EXPECT_TRUE(read.Get().ProtectRegistry.Mandatory);
  EXPECT_FALSE(read.Get().ProtectFolders.Mandatory);
}

}  // namespace
}  // namespace VELTA::Settings
