#include "tool/system/logon_user.h"

#include <gtest/gtest.h>

#include "platform/base/error.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/security/logon.h"

namespace winapi {
namespace {

class LogonUserTest : public platform::testing::HostRootTest {};

// An "@" name is split here, with its domain after the sign: the local
// substitute knows no other domain, so only "." and no-domain forms log on.
TEST_F(LogonUserTest, TheNameFormsSplitIntoUserAndDomain) {
  ASSERT_EQ(platform::security::testing::SetLogonPassword(L"nobody", L"pw"), 0u);
  const struct {
    const wchar_t* user;
    bool logs_on;
  } cases[] = {
      {L"nobody", true},
      {L".\\nobody", true},
      {L"nobody@.", true},
      {L"nobody@corp.example", false},
      {L"CORP\\nobody", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::wstring(c.user));
    platform::security::Token token;
    EXPECT_EQ(logon_user(&token, c.user, L"pw", 8, 0, true), c.logs_on);
    if (!c.logs_on) {
      EXPECT_EQ(platform::GetLastError(), 1326u);
    }
  }
  platform::security::Token token;
  EXPECT_FALSE(logon_user(&token, L"nobody", L"wrong", 8, 0, false));
  EXPECT_EQ(platform::GetLastError(), 1326u);
}

}  // namespace
}  // namespace winapi
