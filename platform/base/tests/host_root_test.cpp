#include "platform/base/host_root.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/base/testing/host_root_test.h"

namespace platform {
namespace {

TEST(HostRoot, FixtureGivesEachTestItsOwnRoot) {
  std::filesystem::path first;
  {
    platform::testing::ScopedHostRoot scoped;
    first = scoped.path();
    EXPECT_EQ(HostRoot(), first);
    EXPECT_STREQ(std::getenv("VELTA_HOST_ROOT"), first.c_str());
    EXPECT_TRUE(std::filesystem::is_directory(HostDriveRoot()));
    EXPECT_EQ(HostDriveRoot(L'C'), first / "c");
    EXPECT_EQ(HostRunDir(), first / "run");
  }
  EXPECT_FALSE(std::filesystem::exists(first));
  platform::testing::ScopedHostRoot second;
  EXPECT_NE(second.path(), first);
}

TEST(HostRoot, EnvironmentVariableIsMadeAbsolute) {
  platform::testing::ScopedHostRoot scoped;
  SetHostRoot(std::nullopt);
  setenv("VELTA_HOST_ROOT", "relative/root", 1);
  EXPECT_EQ(HostRoot(), std::filesystem::current_path() / "relative" / "root");
}

}  // namespace
}  // namespace platform
