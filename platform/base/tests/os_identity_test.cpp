#include "platform/base/os_identity.h"

#include <gtest/gtest.h>

#include "platform/base/testing/host_root_test.h"

namespace platform {
namespace {

class OsIdentityTest : public platform::testing::HostRootTest {};

TEST_F(OsIdentityTest, DefaultsToWindows10AndSwitchesToWindows7) {
  EXPECT_TRUE(IsVersionAtLeast(10, 0, 19041));
  EXPECT_FALSE(IsVersionAtLeast(10, 0, 19042));
  SetOsIdentity(Windows7Identity());
  EXPECT_TRUE(IsVersionAtLeast(6, 1));
  EXPECT_FALSE(IsVersionAtLeast(6, 2));
  EXPECT_EQ(GetOsIdentity().service_pack_major, 1);
  EXPECT_FALSE(GetComputerName().empty());  // filled from the host
}

TEST_F(OsIdentityTest, ComputerNameIsNetBiosForm) {
  OsIdentity id = GetOsIdentity();
  id.computer_name = L"workstation-number-seventeen";
  id.dns_domain = L"corp.example";
  SetOsIdentity(id);
  EXPECT_EQ(GetComputerName(), L"WORKSTATION-NUM");
  EXPECT_EQ(GetComputerDnsName(), L"workstation-number-seventeen.corp.example");
}

}  // namespace
}  // namespace platform
