/*
 * Builds security descriptors from SDDL text or from a token, decodes the self-relative block and
 * compares the owner, group and DACL with the expected values. A second test feeds such a block to
 * AccessCheck together with tokens that have passed through the thread, because a primary token is
 * refused there. Blocks made by FromText are released with LocalFree, while those made by
 * CreatePrivateObjectSecurity go back through DestroyPrivateObjectSecurity.
 */
#include "platform/security/private_object_security.h"

#include <gtest/gtest.h>

#include "platform/base/error.h"
#include "platform/base/global_memory.h"
#include "platform/security/file_security.h"
#include "platform/security/sddl.h"
#include "platform/security/thread_token.h"

namespace platform::security {
namespace {

// Read, write, execute and all, in that order: GR in the first test's text comes out as 0x20288,
// the first value.
constexpr GenericMapping kProduct{0x20288, 0x207FE, 0x20000, 0xF07FE};

SecurityDescriptor Read(const void* block) {
  SecurityDescriptor sd;
  EXPECT_EQ(FromSelfRelative(static_cast<const BYTE*>(block), SelfRelativeLength(block), &sd),
            ERROR_SUCCESS);
  return sd;
}

// The caller owns the block and releases it with LocalFree. A text that does not parse fails the
// test but still returns, with whatever the call left in `block`.
void* FromText(const char* text) {
  void* block = nullptr;
  EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(text, 1, &block, nullptr));
  return block;
}

// The thread's impersonation token of the identity.
Token Impersonation(const Identity& identity) {
  Token primary = TokenFromIdentity(identity);
  // Setting the token on the thread and opening it again is what turns the primary token into an
  // impersonation token.
  EXPECT_EQ(SetThreadToken(&primary), ERROR_SUCCESS);
  Token token;
  EXPECT_EQ(OpenThreadToken(TOKEN_QUERY, true, &token), ERROR_SUCCESS);
  // Without this the rest of the test would keep running under the impersonated identity.
  RevertToSelf();
  return token;
}

TEST(PrivateObjectSecurity, TakesTheCreatorsPartsElseTheTokens) {
  const Token system = TokenFromIdentity(Identity{0, 0, {}});
  // The text names no owner, so that part must come from the token, where uid 0 reads as
  // LocalSystem. The group is named and wins over the token's.
  void* creator = FromText("G:BAD:(A;;GR;;;BU)(A;IO;GA;;;WD)");
  void* made = nullptr;
  ASSERT_TRUE(CreatePrivateObjectSecurity(nullptr, creator, &made, 0, system, &kProduct));
  const SecurityDescriptor sd = Read(made);
  EXPECT_EQ(sd.owner, LocalSystemSid());
  EXPECT_EQ(sd.group, BuiltinAdministratorsSid());
  // Generic rights mapped; the inherit-only entry does not apply to the object.
  EXPECT_EQ(sd.dacl, (std::vector<Ace>{{ACCESS_ALLOWED_ACE_TYPE, 0, 0x20288, BuiltinUsersSid()}}));
  EXPECT_TRUE(DestroyPrivateObjectSecurity(&made));
  EXPECT_EQ(made, nullptr);
  LocalFree(creator);

  const Token user = TokenFromIdentity(Identity{65534, 65534, {}});
  ASSERT_TRUE(CreatePrivateObjectSecurity(nullptr, nullptr, &made, 0, user, &kProduct));
  const SecurityDescriptor defaults = Read(made);
  EXPECT_EQ(defaults.owner, SidFromUid(65534));
  EXPECT_EQ(defaults.group, SidFromGid(65534));
  EXPECT_EQ(defaults.dacl,
            (std::vector<Ace>{{ACCESS_ALLOWED_ACE_TYPE, 0, 0xF07FE, SidFromUid(65534)},
                              {ACCESS_ALLOWED_ACE_TYPE, 0, 0xF07FE, LocalSystemSid()}}));
  EXPECT_TRUE(DestroyPrivateObjectSecurity(&made));
  // The first call set `made` to null, so a second one has nothing to destroy and reports failure.
  EXPECT_FALSE(DestroyPrivateObjectSecurity(&made));
  int other = 0;
  void* foreign = &other;
  EXPECT_FALSE(DestroyPrivateObjectSecurity(&foreign));
}

TEST(PrivateObjectSecurity, AccessCheckWantsAnImpersonationToken) {
  const std::wstring nobody = ConvertSidToStringSid(SidFromUid(65534));
  // Only the account 65534 is granted anything, and only 0x8. Copying the wide SID character by
  // character is enough because its text is plain ASCII.
  const std::string text = "O:SYG:SYD:(A;;0x8;;;" + std::string(nobody.begin(), nobody.end()) + ")";
  void* sd = FromText(text.c_str());
  const Token primary = TokenFromIdentity(Identity{0, 0, {}});
  BYTE privileges[kPrivilegeSetSize];
  DWORD length = sizeof privileges;
  DWORD granted = 7;
  BOOL status = 1;
  EXPECT_FALSE(AccessCheck(sd, primary, 0x8, &kProduct, privileges, &length, &granted, &status));
  EXPECT_EQ(GetLastError(), ERROR_NO_IMPERSONATION_TOKEN);

  const Token root = Impersonation(Identity{0, 0, {}});
  TokenStatistics statistics;
  ASSERT_EQ(GetTokenStatistics(root, &statistics), ERROR_SUCCESS);
  EXPECT_EQ(statistics.token_type, TokenImpersonation);

  // Without a privilege buffer: its size, then the check.
  length = 0;
  EXPECT_FALSE(AccessCheck(sd, root, 0x8, &kProduct, nullptr, &length, &granted, &status));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(length, kPrivilegeSetSize);
  // Generic bits in the desired mask are not mapped by the check, even though the mapping is
  // passed in; the caller has to map them first.
  EXPECT_FALSE(
      AccessCheck(sd, root, GENERIC_READ, &kProduct, privileges, &length, &granted, &status));
  EXPECT_EQ(GetLastError(), ERROR_GENERIC_NOT_MAPPED);

  struct Case {
    std::uint32_t uid;
    DWORD desired;
    BOOL status;
    DWORD granted;
  };
  // A request is granted whole or not at all: 0xC needs 0x8 and 0x4, the entry allows just 0x8, so
  // the status is 0 and nothing is granted. MAXIMUM_ALLOWED instead reports whatever the caller
  // could get.
  const Case cases[] = {
      {0, 0x8, 0, 0},  // the owner gets READ_CONTROL and WRITE_DAC only
      {0, 0x60000, 1, 0x60000}, {0, MAXIMUM_ALLOWED, 1, 0x60000}, {65534, 0x8, 1, 0x8},
      {65534, 0xC, 0, 0},       {65534, MAXIMUM_ALLOWED, 1, 0x8},
  };
  for (const auto& c : cases) {
    const Token token = Impersonation(Identity{c.uid, c.uid, {}});
    // The return value says that the check ran, so it is true for the refused rows too; the
    // verdict is in `status`.
    ASSERT_TRUE(
        AccessCheck(sd, token, c.desired, &kProduct, privileges, &length, &granted, &status));
    EXPECT_EQ(status, c.status) << c.uid << " " << c.desired;
    EXPECT_EQ(granted, c.granted) << c.uid << " " << c.desired;
  }
  // One shared bit is enough: 0x60000 overlaps 0x607FE, but has no bit in common with 0x8.
  EXPECT_TRUE(AreAnyAccessesGranted(0x60000, 0x607FE));
  EXPECT_FALSE(AreAnyAccessesGranted(0x60000, 0x8));
  LocalFree(sd);
}

}  // namespace
}  // namespace platform::security
