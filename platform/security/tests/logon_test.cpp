/*
 * Checks password logon against stored credentials, and the form in which those credentials are
 * kept on disk. Passwords go in through SetLogonPassword, LogonUserW turns a matching one into a
 * token, and impersonating that token shows which account it stands for. The second test opens the
 * credential file directly to check its mode and content.
 */
#include "platform/security/logon.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "platform/base/error.h"
#include "platform/base/host_root.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/security/thread_token.h"

namespace platform::security {
namespace {

class LogonTest : public platform::testing::HostRootTest {};

TEST_F(LogonTest, AStoredPasswordLogsTheAccountOnAndEverythingElseIsRefused) {
  ASSERT_EQ(testing::SetLogonPassword(L"nobody", L"right"), 0u);
  // The rows that log on cover a dot domain, an upper-case name with an empty domain, and a name
  // with its domain after an at sign. All three must end up as the same account.
  const struct {
    const wchar_t* user;
    const wchar_t* domain;
    const wchar_t* password;
    DWORD type;
    DWORD expected;  // 0: logs on
  } cases[] = {
      {L"nobody", L".", L"right", 8, 0},
      {L"NOBODY", L"", L"right", 8, 0},
      {L"nobody@example.test", L"", L"right", 8, 0},
      {L"nobody", L".", L"wrong", 8, ERROR_LOGON_FAILURE},
      {L"nobody", L".", L"", 8, ERROR_LOGON_FAILURE},
      {L"root", L".", L"right", 8, ERROR_LOGON_FAILURE},  // no stored password
      {L"nobody", L"OTHER", L"right", 8, ERROR_LOGON_FAILURE},
      {L"nobody", L".", L"right", 2, ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::wstring(c.user) + L"/" + c.domain + L"/" + c.password);
    Token token;
    const bool done =
        LogonUserW(c.user, c.domain, c.password, c.type, LOGON32_PROVIDER_DEFAULT, &token);
    EXPECT_EQ(done, c.expected == 0);
    if (!done) {
      EXPECT_EQ(GetLastError(), c.expected);
      // A refused logon gives no token to impersonate, so the rest of the loop body is skipped.
      continue;
    }
    ASSERT_EQ(ImpersonateLoggedOnUser(token), ERROR_SUCCESS);
    std::wstring name;
    // An EXPECT, not an ASSERT: a failure here must still reach RevertToSelf, or the thread would
    // keep the impersonated identity in later cases.
    EXPECT_EQ(GetUserName(&name), ERROR_SUCCESS);
    RevertToSelf();
    EXPECT_EQ(name, L"nobody");
  }
}

TEST_F(LogonTest, TheCredentialTableIsOwnerOnlyAndHoldsNoClearPassword) {
  ASSERT_EQ(testing::SetLogonPassword(L"nobody", L"first-secret"), 0u);
  ASSERT_EQ(testing::SetLogonPassword(L"nobody", L"second-secret"), 0u);
  const auto path = HostRoot() / "security" / "logon-credentials";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits, leaving read and write for the owner and nothing for group
  // or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Both passwords contain this word, so one search covers the current and the replaced one.
  EXPECT_EQ(text.find("secret"), std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);  // the new password replaced the old
  Token token;
  EXPECT_FALSE(LogonUserW(L"nobody", L".", L"first-secret", 8, 0, &token));
  EXPECT_TRUE(LogonUserW(L"nobody", L".", L"second-secret", 8, 0, &token));
  EXPECT_EQ(testing::SetLogonPassword(L"two words", L"x"), ERROR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace platform::security
