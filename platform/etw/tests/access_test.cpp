// Access lists of trace GUIDs: the descriptor bytes, the check, who may change
// them, and the registry copy that boot makes the one in effect.
#include <gtest/gtest.h>

#include "platform/base/testing/host_root_test.h"
#include "platform/etw/access.h"
#include "platform/etw/etw.h"
#include "platform/registry/registry.h"
#include "platform/security/token.h"

namespace platform::etw {
namespace {

constexpr GUID kGuid{0x2995c7fd, 0xf499, 0x459a, {0xb2, 0xa1, 0x07, 0x0a, 0x5f, 0xfb, 0x32, 0x01}};

class EtwAccessTest : public platform::testing::HostRootTest {
 protected:
  void TearDown() override {
    security::testing::SetCurrentProcessIdentity(std::nullopt);
    HostRootTest::TearDown();
  }
};

TEST_F(EtwAccessTest, DescriptorBytesFollowTheSelfRelativeLayout) {
  auto bytes = EncodeDescriptor({{true, 0x405, security::BuiltinAdministratorsSid()},
                                 {false, 0x800, security::EveryoneSid()}});
  const std::vector<std::uint8_t> expected = {
      // Revision 1, control SELF_RELATIVE|DACL_PRESENT, no owner, group or SACL, DACL at 20.
      1, 0, 0x04, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 20, 0, 0, 0,
      // ACL revision 2, size 8 + 24 + 20, two entries.
      2, 0, 52, 0, 2, 0, 0, 0,
      // Allowed, size 24, mask 0x405, S-1-5-32-544.
      0, 0, 24, 0, 0x05, 0x04, 0, 0, 1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 0x02, 0, 0,
      // Denied, size 20, mask 0x800, S-1-1-0.
      1, 0, 20, 0, 0, 0x08, 0, 0, 1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  EXPECT_EQ(bytes, expected);
  auto decoded = DecodeDescriptor(bytes);
  ASSERT_TRUE(decoded.has_value());
  ASSERT_EQ(decoded->size(), 2u);
  EXPECT_EQ((*decoded)[1].sid, security::EveryoneSid());
  // Every cut of the descriptor is refused, never read past.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    EXPECT_FALSE(DecodeDescriptor(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + n)))
        << n;
  }
}

TEST_F(EtwAccessTest, ProductListLetsOnlyItsAccountsIn) {
  const security::Identity user{1000, 1000, {}, 0};
  const security::Identity system{0, 0, {}, 0};
  // No list: everyone has every right.
  EXPECT_TRUE(AccessAllowed(kGuid, user, TRACELOG_REGISTER_GUIDS));
  const auto admins = security::BuiltinAdministratorsSid();
  const auto local_system = security::LocalSystemSid();
  ASSERT_EQ(EventAccessControl(&kGuid, EventSecuritySetDACL, &admins, 0x405, 1), 0u);
  ASSERT_EQ(EventAccessControl(&kGuid, EventSecurityAddDACL, &local_system, WMIGUID_ALL_ACCESS, 1),
            0u);
  EXPECT_TRUE(AccessAllowed(kGuid, system, TRACELOG_REGISTER_GUIDS));
  EXPECT_FALSE(AccessAllowed(kGuid, user, TRACELOG_REGISTER_GUIDS));
  EXPECT_FALSE(AccessAllowed(kGuid, user, WMIGUID_QUERY));
  EXPECT_EQ(SessionFileMode(kGuid), 0600u);

  ULONG size = 0;
  EXPECT_EQ(EventAccessQuery(&kGuid, nullptr, &size), ERROR_INSUFFICIENT_BUFFER);
  std::vector<std::uint8_t> sd(size);
  ASSERT_EQ(EventAccessQuery(&kGuid, sd.data(), &size), 0u);
  EXPECT_EQ(DecodeDescriptor(sd)->size(), 2u);

  // The persistent copy is the registry value named by the GUID.
  using namespace platform::registry;
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\WMI\\Security",
                         0, KEY_ALL_ACCESS, &key),
            ERROR_SUCCESS);
  std::vector<BYTE> stored;
  EXPECT_EQ(QueryBinaryValue(key, L"2995c7fd-f499-459a-b2a1-070a5ffb3201", &stored), ERROR_SUCCESS);
  EXPECT_EQ(stored, sd);
  // Deleting the value (as the driver does) lasts until boot reloads the lists.
  ASSERT_EQ(RegDeleteValue(key, L"2995c7fd-f499-459a-b2a1-070a5ffb3201"), ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_FALSE(AccessAllowed(kGuid, user, TRACELOG_REGISTER_GUIDS));
  ASSERT_EQ(ReloadAccessListsFromRegistry(), 0u);
  EXPECT_TRUE(AccessAllowed(kGuid, user, TRACELOG_REGISTER_GUIDS));
}

TEST_F(EtwAccessTest, OnlySystemAndAdministratorsChangeLists) {
  const auto everyone = security::EveryoneSid();
  security::testing::SetCurrentProcessIdentity(security::Identity{1000, 1000, {}, 0});
  EXPECT_EQ(EventAccessControl(&kGuid, EventSecuritySetDACL, &everyone, 1, 1), ERROR_ACCESS_DENIED);
  EXPECT_EQ(EventAccessRemove(&kGuid), ERROR_ACCESS_DENIED);
  security::testing::SetCurrentProcessIdentity(std::nullopt);
  EXPECT_EQ(EventAccessControl(nullptr, EventSecuritySetDACL, &everyone, 1, 1),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(EventAccessControl(&kGuid, EventSecuritySetSACL, &everyone, 1, 1), 0u);
  EXPECT_EQ(EventAccessRemove(&kGuid), 0u);
}

TEST_F(EtwAccessTest, DenyEntriesGoFirstAndWin) {
  const auto everyone = security::EveryoneSid();
  ASSERT_EQ(
      EventAccessControl(&kGuid, EventSecurityAddDACL, &everyone, TRACELOG_ACCESS_REALTIME, 0), 0u);
  const security::Identity system{0, 0, {}, 0};
  EXPECT_FALSE(AccessAllowed(kGuid, system, TRACELOG_ACCESS_REALTIME));
  EXPECT_TRUE(AccessAllowed(kGuid, system, TRACELOG_GUID_ENABLE));
}

}  // namespace
}  // namespace platform::etw
