/*
 * Exercises the token a thread can carry in place of its process's own: putting it on, reading it
 * back, saving and restoring it, and its effect on user names and file opens. The token stays on
 * the test thread until something reverts it, so the fixture does that after each test. What can
 * be expected partly depends on whether the tests run as root, and the branches on geteuid mark
 * those places.
 */
#include "platform/security/thread_token.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "platform/base/error.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/fs/file.h"

namespace platform::security {
namespace {

constexpr std::uint32_t kNobody = 65534;

Token NobodyToken(DWORD access = TOKEN_ALL_ACCESS) {
  return TokenFromIdentity(Identity{kNobody, kNobody, {}, 0}, access);
}

class ThreadTokenTest : public platform::testing::HostRootTest {
 protected:
  // An ASSERT can leave a test while it still impersonates. Reverting first keeps the base
  // teardown and the next test from running as nobody.
  void TearDown() override {
    RevertToSelf();
    HostRootTest::TearDown();
  }
};

TEST_F(ThreadTokenTest, NoTokenUntilTheThreadImpersonates) {
  Token token;
  EXPECT_EQ(OpenThreadToken(TOKEN_QUERY, true, &token), ERROR_NO_TOKEN);
  EXPECT_FALSE(IsImpersonating());

  ASSERT_EQ(ImpersonateLoggedOnUser(NobodyToken()), ERROR_SUCCESS);
  // TOKEN_IMPERSONATE is not needed for reading the identity, but a handle opened without it could
  // not be given to SetThreadToken later.
  ASSERT_EQ(OpenThreadToken(TOKEN_QUERY | TOKEN_IMPERSONATE, true, &token), ERROR_SUCCESS);
  Identity identity;
  ASSERT_EQ(GetTokenIdentity(token, &identity), ERROR_SUCCESS);
  EXPECT_EQ(identity.uid, kNobody);

  ASSERT_EQ(RevertToSelf(), ERROR_SUCCESS);
  EXPECT_EQ(OpenThreadToken(TOKEN_QUERY, true, &token), ERROR_NO_TOKEN);

  // The saved handle puts the same token back.
  Token saved;
  ASSERT_EQ(ImpersonateLoggedOnUser(NobodyToken()), ERROR_SUCCESS);
  ASSERT_EQ(OpenThreadToken(TOKEN_QUERY | TOKEN_IMPERSONATE, true, &saved), ERROR_SUCCESS);
  // A null token clears the thread like RevertToSelf does. The saved handle keeps the token alive
  // meanwhile.
  ASSERT_EQ(SetThreadToken(nullptr), ERROR_SUCCESS);
  EXPECT_FALSE(IsImpersonating());
  ASSERT_EQ(SetThreadToken(&saved), ERROR_SUCCESS);
  ASSERT_EQ(OpenThreadToken(TOKEN_QUERY, true, &token), ERROR_SUCCESS);
  // Compares the underlying objects, so an equal copy of the token would not pass.
  EXPECT_EQ(token.object(), saved.object());
}

TEST_F(ThreadTokenTest, HandlesWithoutTheNeededAccessAreRefused) {
  const Token query_only = NobodyToken(TOKEN_QUERY);
  EXPECT_EQ(SetThreadToken(&query_only), ERROR_ACCESS_DENIED);
  EXPECT_EQ(ImpersonateLoggedOnUser(query_only), ERROR_ACCESS_DENIED);
  // An empty handle is reported as invalid, before any question of access arises.
  EXPECT_EQ(ImpersonateLoggedOnUser(Token()), ERROR_INVALID_HANDLE);
  // The refused calls must leave the thread as it was.
  EXPECT_FALSE(IsImpersonating());
}

TEST_F(ThreadTokenTest, ImpersonationBelongsToOneThread) {
  ASSERT_EQ(ImpersonateLoggedOnUser(NobodyToken()), ERROR_SUCCESS);
  DWORD other = 0;
  // The temporary thread is joined before the result is read, so the plain variable needs no lock.
  std::thread([&] {
    Token token;
    other = OpenThreadToken(TOKEN_QUERY, true, &token);
  }).join();
  EXPECT_EQ(other, ERROR_NO_TOKEN);
  EXPECT_TRUE(IsImpersonating());
}

TEST_F(ThreadTokenTest, UserNameFollowsTheThreadToken) {
  std::wstring self;
  ASSERT_EQ(GetUserName(&self), ERROR_SUCCESS);
  // The account name is known in advance only for root. Otherwise the name is just kept for the
  // comparison at the end.
  if (::geteuid() == 0) {
    EXPECT_EQ(self, L"SYSTEM");
  }
  ASSERT_EQ(ImpersonateLoggedOnUser(NobodyToken()), ERROR_SUCCESS);
  std::wstring name;
  ASSERT_EQ(GetUserName(&name), ERROR_SUCCESS);
  EXPECT_EQ(name, L"nobody");
  RevertToSelf();
  ASSERT_EQ(GetUserName(&name), ERROR_SUCCESS);
  EXPECT_EQ(name, self);
}

TEST_F(ThreadTokenTest, FileOpensRunAsTheImpersonatedAccount) {
  // The impersonated account must be able to walk to the folder.
  ::chmod(host_root().c_str(), 0755);
  ::chmod(drive_c().c_str(), 0755);
  const auto private_file = drive_c() / "private.txt";
  const auto public_file = drive_c() / "public.txt";
  std::ofstream(private_file) << "secret";
  std::ofstream(public_file) << "open";
  ::chmod(private_file.c_str(), 0600);
  ::chmod(public_file.c_str(), 0644);
  // Without root the files belong to the account running the tests, and mode 0 shuts out the owner
  // too.
  if (::geteuid() != 0) ::chmod(private_file.c_str(), 0);  // no one else may read it then

  ASSERT_EQ(ImpersonateLoggedOnUser(NobodyToken()), ERROR_SUCCESS);
  DWORD error = 0;
  EXPECT_FALSE(fs::File::Open(L"C:\\private.txt", fs::GENERIC_READ, fs::OPEN_EXISTING, &error));
  EXPECT_EQ(error, ERROR_ACCESS_DENIED);
  EXPECT_TRUE(fs::File::Open(L"C:\\public.txt", fs::GENERIC_READ, fs::OPEN_EXISTING, &error));
  // Writing the other account's file is refused as well.
  EXPECT_FALSE(fs::File::Open(L"C:\\public.txt", fs::GENERIC_WRITE, fs::OPEN_EXISTING, &error));
  EXPECT_EQ(error, ERROR_ACCESS_DENIED);

  RevertToSelf();
  // Mode 0 would still refuse a run without root here, so this half is checked as root only.
  if (::geteuid() == 0) {
    EXPECT_TRUE(fs::File::Open(L"C:\\private.txt", fs::GENERIC_READ, fs::OPEN_EXISTING, &error));
  }
  // The same open failed under the token, so the refusal came from the impersonation and not from
  // the file or the path.
  EXPECT_TRUE(fs::File::Open(L"C:\\public.txt", fs::GENERIC_WRITE, fs::OPEN_EXISTING, &error));
}

}  // namespace
}  // namespace platform::security
