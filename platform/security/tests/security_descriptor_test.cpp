/*
 * Checks how a security descriptor becomes bytes and is read back, and how an access check walks
 * its entries. The tests share one small descriptor and a generic mapping whose rights are low
 * bits, so a granted mask can be worked out by hand. The access tests build their tokens from
 * fixed uid and gid values, which keeps them independent of the account that runs them. The last
 * test goes through the cached process token instead and has to drop that cache around its change
 * to the environment.
 */
#include "platform/security/security_descriptor.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace platform::security {
namespace {

// The fields are read, write, execute and all, so GENERIC_READ stands for 0x1 in the access checks
// below.
constexpr GenericMapping kMapping{0x1, 0x2, 0x4, 0xFF};

// The byte layout test spells this descriptor out literally, so a change to the owner, a mask or
// the entry order has to be made there too.
SecurityDescriptor SystemAllUsersRead() {
  SecurityDescriptor sd;
  sd.owner = LocalSystemSid();
  sd.dacl = std::vector<Ace>{
      {ACCESS_ALLOWED_ACE_TYPE, 0, 0xFF, LocalSystemSid()},
      {ACCESS_ALLOWED_ACE_TYPE, 0, 0x1, BuiltinUsersSid()},
  };
  return sd;
}

TEST(SecurityDescriptor, SelfRelativeLayoutMatchesTheDocumentedBytes) {
  // Header (revision 1, control 0x8004, owner at 20, DACL at 32), owner S-1-5-18,
  // ACL revision 2 of 8 + 20 + 24 bytes with two entries.
  const std::vector<BYTE> expected = {
      1, 0, 0x04, 0x80, 20,   0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0, 0, 1,    1, 0, 0,
      0, 0, 0,    5,    18,   0, 0, 0,                                       //
      2, 0, 52,   0,    2,    0, 0, 0,                                       //
      0, 0, 20,   0,    0xFF, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0,  //
      0, 0, 24,   0,    1,    0, 0, 0, 1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x21, 2, 0, 0};
  // The total is 84 bytes: 20 of header, 12 of owner and 52 of ACL. An entry takes 8 bytes before
  // its SID, which gives 20 with the one sub-authority of S-1-5-18 and 24 with the two of
  // S-1-5-32-545.
  EXPECT_EQ(ToSelfRelative(SystemAllUsersRead()), expected);
  SecurityDescriptor parsed;
  ASSERT_EQ(FromSelfRelative(expected.data(), expected.size(), &parsed), ERROR_SUCCESS);
  EXPECT_EQ(parsed, SystemAllUsersRead());
}

TEST(SecurityDescriptor, RefusesEveryTruncation) {
  std::vector<BYTE> bytes = ToSelfRelative(SystemAllUsersRead());
  // Runs from an empty buffer up to one byte short of the whole, so cuts inside the header, the
  // owner and both entries are covered.
  for (std::size_t size = 0; size < bytes.size(); ++size) {
    SecurityDescriptor parsed;
    EXPECT_NE(FromSelfRelative(bytes.data(), size, &parsed), ERROR_SUCCESS) << size;
  }
}

TEST(SecurityDescriptor, AccessCheckFollowsTheDaclInOrder) {
  Token system = TokenFromIdentity({.uid = 0, .gid = 0, .groups = {}, .pid = 0});
  Token user = TokenFromIdentity({.uid = 1000, .gid = 1000, .groups = {}, .pid = 0});
  SecurityDescriptor sd = SystemAllUsersRead();
  DWORD granted = 0;
  EXPECT_EQ(AccessCheck(sd, system, 0x3, kMapping, &granted), ERROR_SUCCESS);
  EXPECT_EQ(granted, 0x3u);
  EXPECT_EQ(AccessCheck(sd, user, 0x1, kMapping, &granted), ERROR_SUCCESS);
  // The Users entry gives 0x1 but nothing gives 0x2. A request succeeds only when all its bits are
  // granted.
  EXPECT_EQ(AccessCheck(sd, user, 0x3, kMapping, &granted), ERROR_ACCESS_DENIED);
  EXPECT_EQ(AccessCheck(sd, user, GENERIC_READ, kMapping, &granted), ERROR_SUCCESS);
  // MAXIMUM_ALLOWED asks for whatever the DACL yields rather than for a fixed set, so the result
  // is read from the granted mask.
  EXPECT_EQ(AccessCheck(sd, user, MAXIMUM_ALLOWED, kMapping, &granted), ERROR_SUCCESS);
  EXPECT_EQ(granted, 0x1u);

  // A deny entry before a broader allow takes the right away.
  sd.dacl->insert(sd.dacl->begin(), {ACCESS_DENIED_ACE_TYPE, 0, 0x2, LocalSystemSid()});
  // The deny entry settles 0x2 before the 0xFF allow is reached. Bit 0x1 is not named by it and
  // still comes from the allow.
  EXPECT_EQ(AccessCheck(sd, system, 0x2, kMapping, &granted), ERROR_ACCESS_DENIED);
  EXPECT_EQ(AccessCheck(sd, system, 0x1, kMapping, &granted), ERROR_SUCCESS);

  // An empty DACL and an absent one are opposites: with no entries nothing is granted, even to
  // SYSTEM, while without a DACL even the plain user gets 0xFF.
  sd.dacl->clear();
  EXPECT_EQ(AccessCheck(sd, system, 0x1, kMapping, &granted), ERROR_ACCESS_DENIED);
  sd.dacl.reset();
  EXPECT_EQ(AccessCheck(sd, user, 0xFF, kMapping, &granted), ERROR_SUCCESS);
}

TEST(SecurityDescriptor, OwnerRightsEntriesReplaceTheOwnersImplicitRights) {
  Token owner = TokenFromIdentity({.uid = 1000, .gid = 1000, .groups = {}, .pid = 0});
  Token other = TokenFromIdentity({.uid = 1001, .gid = 1001, .groups = {}, .pid = 0});
  Sid owner_sid;
  ASSERT_EQ(GetTokenUser(owner, &owner_sid), ERROR_SUCCESS);
  // A refused check counts as 0, so the expectations below can compare plain masks.
  const auto maximum = [](const SecurityDescriptor& sd, const Token& token) {
    DWORD granted = 0;
    return AccessCheck(sd, token, MAXIMUM_ALLOWED, kMapping, &granted) == ERROR_SUCCESS ? granted
                                                                                       : 0u;
  };
  SecurityDescriptor sd;
  sd.owner = owner_sid;
  sd.dacl = std::vector<Ace>{{ACCESS_ALLOWED_ACE_TYPE, 0, 0x1, EveryoneSid()}};
  // Without an owner rights entry the owner may read and change the DACL.
  EXPECT_EQ(maximum(sd, owner), 0x1u | READ_CONTROL | WRITE_DAC);
  EXPECT_EQ(maximum(sd, other), 0x1u);

  // With one, the owner has what it grants and no more; it means nothing to
  // another account.
  sd.dacl->push_back({ACCESS_ALLOWED_ACE_TYPE, 0, 0x2, OwnerRightsSid()});
  // 0x1 comes from Everyone and 0x2 from the owner rights entry. READ_CONTROL and WRITE_DAC are
  // gone because the entry's mere presence switches the implicit rights off.
  EXPECT_EQ(maximum(sd, owner), 0x3u);
  EXPECT_EQ(maximum(sd, other), 0x1u);

  // A deny entry of owner rights takes a right from the owner alone.
  sd.dacl->insert(sd.dacl->begin(), {ACCESS_DENIED_ACE_TYPE, 0, 0x1, OwnerRightsSid()});
  EXPECT_EQ(maximum(sd, owner), 0x2u);
  EXPECT_EQ(maximum(sd, other), 0x1u);

  // An inherit-only owner rights entry does not apply to this object.
  sd.dacl = std::vector<Ace>{{ACCESS_ALLOWED_ACE_TYPE, INHERIT_ONLY_ACE, 0x2, OwnerRightsSid()}};
  // The list was replaced, so Everyone's 0x1 is gone as well. The inherit-only entry neither
  // grants 0x2 nor switches the implicit rights off.
  EXPECT_EQ(maximum(sd, owner), static_cast<DWORD>(READ_CONTROL | WRITE_DAC));
}

TEST(SecurityDescriptor, ServiceProcessTokenCarriesTheServiceSid) {
  Token token = ServiceTokenFromIdentity({.uid = 0, .gid = 0, .groups = {}, .pid = 0}, L"Velta");
  std::vector<SidAndAttributes> groups;
  ASSERT_EQ(GetTokenGroups(token, &groups), ERROR_SUCCESS);
  int found = 0;
  for (const auto& group : groups) {
    if (group.sid == ServiceSid(L"velta") || group.sid == ServiceLogonSid()) ++found;
  }
  // One match for the service's own SID and one for the service logon SID. The differing case of
  // the two names shows that the SID does not depend on it.
  EXPECT_EQ(found, 2);
}

TEST(SecurityDescriptor, ProcessStartedAsAServiceHasItsServiceSid) {
  ::setenv("VELTA_SCM_SERVICE", "velta", 1);
  // The variable has to be set before the cache is dropped, because the next open builds the token
  // anew.
  testing::SetCurrentProcessIdentity(std::nullopt);  // drops the cached process token
  Token token;
  ASSERT_EQ(OpenCurrentProcessToken(TOKEN_QUERY, &token), ERROR_SUCCESS);
  ::unsetenv("VELTA_SCM_SERVICE");
  // Drops the token again, so that later tests in this process do not inherit the service SID. The
  // handle already opened keeps its groups.
  testing::SetCurrentProcessIdentity(std::nullopt);
  std::vector<SidAndAttributes> groups;
  ASSERT_EQ(GetTokenGroups(token, &groups), ERROR_SUCCESS);
  bool found = false;
  for (const auto& group : groups) found = found || group.sid == ServiceSid(L"VELTA");
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace platform::security
