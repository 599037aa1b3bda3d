#include "tool/system/token_privileges.h"

#include <gtest/gtest.h>

#include "platform/base/testing/host_root_test.h"

namespace {

namespace sec = platform::security;

bool Enabled(const wchar_t* name) {
  sec::Token token;
  sec::LUID luid;
  if (sec::OpenCurrentProcessToken(sec::TOKEN_QUERY, &token) != ERROR_SUCCESS ||
      sec::LookupPrivilegeValue(name, &luid) != ERROR_SUCCESS)
    return false;
  return sec::PrivilegeEnabled(token, luid);
}

void Set(const wchar_t* name, bool enabled) {
  sec::Token token;
  sec::LUID luid;
  ASSERT_EQ(sec::OpenCurrentProcessToken(sec::TOKEN_ADJUST_PRIVILEGES | sec::TOKEN_QUERY, &token),
            ERROR_SUCCESS);
  ASSERT_EQ(sec::LookupPrivilegeValue(name, &luid), ERROR_SUCCESS);
  bool not_all = false;
  ASSERT_EQ(sec::AdjustTokenPrivileges(
                token, {{luid, enabled ? sec::SE_PRIVILEGE_ENABLED : DWORD{0}}}, &not_all),
            ERROR_SUCCESS);
}

class TokenPrivilegesTest : public platform::testing::HostRootTest {};

TEST_F(TokenPrivilegesTest, EnabledForTheScopeAndPutBackAfter) {
  Set(L"SeLoadDriverPrivilege", false);
  Set(L"SeSecurityPrivilege", true);
  {
    winapi::token_privileges scope({L"SeLoadDriverPrivilege", L"SeSecurityPrivilege"});
    if (scope.state() != 0) GTEST_SKIP() << "the process token lacks the privileges";
    EXPECT_TRUE(Enabled(L"SeLoadDriverPrivilege"));
    EXPECT_TRUE(Enabled(L"SeSecurityPrivilege"));
  }
  // Each goes back to what it was: one off again, the other still on.
  EXPECT_FALSE(Enabled(L"SeLoadDriverPrivilege"));
  EXPECT_TRUE(Enabled(L"SeSecurityPrivilege"));
  Set(L"SeSecurityPrivilege", false);

  winapi::token_privileges unknown({L"SeNoSuchPrivilege"});
  EXPECT_EQ(unknown.state(), 1);
}

}  // namespace
