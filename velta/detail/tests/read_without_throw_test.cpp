// A store read on the normal path (the section and its policy present and
// well formed) throws no C++ exception: optional entries are asked for, not
// left to access errors. Every throw of this thread passes a counting hook on
// its way to the runtime.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "platform/base/testing/throw_hook.h"
#include "settings/store/default_holders.h"
#include "velta/detail/section_files.h"
#include "velta/detail/settings_manager.h"
#include "velta/detail/tests/store_fixture.h"

namespace {
thread_local std::uint64_t t_thrown = 0;
}  // namespace

VELTA_DEFINE_THROW_HOOK(++t_thrown)

namespace VELTA::BL {
namespace {

using namespace VELTA::Settings;

class ReadWithoutThrowTest : public testing::StoreTest {};

TEST_F(ReadWithoutThrowTest, HookCountsThisThreadsThrows) {
  const std::uint64_t before = t_thrown;
  try {
    throw std::runtime_error("counted");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(t_thrown - before, 1u);
}

TEST_F(ReadWithoutThrowTest, UncachedReadOfSectionWithPolicyThrowsNothing) {
  testing::TestAgent agent;
  {
    SettingsManager manager(&agent, false);
    manager.SetSettings(ApplicationSettings());
    PolicyHolder<ApplicationPolicy> policy;
    policy.Get().Mode.Value = 3;
    policy.Get().Mode.Mandatory = true;
    manager.SetPolicy(policy);
  }
  // A new manager has nothing cached: both files are read and parsed.
  SettingsManager manager(&agent, false);
  const std::uint64_t before = t_thrown;
  const auto holder = manager.GetSettings(1);
  EXPECT_EQ(t_thrown - before, 0u);
  const auto* settings = dynamic_cast<const SettingsHolder<ApplicationSettings>*>(holder.get());
  ASSERT_NE(settings, nullptr);
  EXPECT_EQ(settings->Get().Mode.Get(), 3);
}

}  // namespace
}  // namespace VELTA::BL
