#include "platform/base/fs_identity.h"

#include <gtest/gtest.h>

#include <thread>

namespace platform {
namespace {

class FsIdentityTest : public ::testing::Test {
 protected:
  void TearDown() override { SetThreadFsIdentity(std::nullopt); }
};

TEST_F(FsIdentityTest, ModeBitsDecideForAnIdentityThatCannotBeSwitchedTo) {
  struct Case {
    std::uint32_t owner, group, mode;
    bool read, write, allowed;
  };
  SetThreadFsIdentity(FsIdentity{1000, 100, {200}});
  const Case cases[] = {
      {1000, 0, 0600, true, true, true},     // owner bits
      {1000, 0, 0400, true, true, false},    // owner may not write
      {0, 100, 0640, true, false, true},     // primary group
      {0, 200, 0640, true, false, true},     // supplementary group
      {0, 200, 0640, false, true, false},    // group may not write
      {0, 0, 0604, true, false, true},       // others
      {0, 0, 0600, true, false, false},      // others get nothing
      {1000, 100, 0066, true, false, false}  // the owner class decides, not the wider ones
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckIdentityAccess(c.owner, c.group, c.mode, c.read, c.write), c.allowed)
        << std::oct << c.mode << " " << c.owner << "/" << c.group;
  }
}

TEST_F(FsIdentityTest, IdentityIsPerThread) {
  SetThreadFsIdentity(FsIdentity{1000, 100, {}});
  bool other_has = true;
  std::thread([&] { other_has = ThreadFsIdentity().has_value(); }).join();
  EXPECT_FALSE(other_has);
  ASSERT_TRUE(ThreadFsIdentity().has_value());
  EXPECT_EQ(ThreadFsIdentity()->uid, 1000u);
  // Without an identity every check passes: the process decides.
  SetThreadFsIdentity(std::nullopt);
  EXPECT_TRUE(CheckIdentityAccess(0, 0, 0, true, true));
}

}  // namespace
}  // namespace platform
