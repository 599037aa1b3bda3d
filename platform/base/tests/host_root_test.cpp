/*
 * Tests where the host root comes from and how long it lasts. A scoped root is set for one block
 * and removed with it, the environment variable is followed when no root is set explicitly, and a
 * process root lives until the process that made it exits. The last test needs real processes,
 * since the removal happens at exit and can be observed only from outside.
 */
#include "platform/base/host_root.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/base/testing/host_root_test.h"
#include "platform/base/testing/process_host_root.h"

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
  // Drops the explicit root that the scoped object set, so that HostRoot() goes by the variable.
  SetHostRoot(std::nullopt);
  setenv("VELTA_HOST_ROOT", "relative/root", 1);
  EXPECT_EQ(HostRoot(), std::filesystem::current_path() / "relative" / "root");
  // An absolute one is normalised, and followed when the variable changes.
  const struct {
    const char* env;
    const char* root;
  } cases[] = {
      {"/tmp/a/../b/", "/tmp/b/"}, {"/tmp/b/", "/tmp/b/"}, {"/tmp/c", "/tmp/c"},
      {"/tmp/a/../b/", "/tmp/b/"}, {"/tmp/c", "/tmp/c"},
  };
  for (const auto& c : cases) {
    setenv("VELTA_HOST_ROOT", c.env, 1);
    EXPECT_EQ(HostRoot(), std::filesystem::path(c.root)) << c.env;
    EXPECT_EQ(HostRoot(), std::filesystem::path(c.root)) << c.env;
  }
  setenv("VELTA_HOST_ROOT", "relative/again", 1);
  EXPECT_EQ(HostRoot(), std::filesystem::current_path() / "relative" / "again");
}

// A fuzz target or benchmark process makes its root on first use and leaves
// nothing behind when it exits; a child it forks that exits first does not
// take the root from under it.
TEST(HostRoot, AProcessRootIsRemovedWhenItsMakerExitsAndOnlyThen) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t maker = ::fork();
  ASSERT_NE(maker, -1);
  if (maker == 0) {
    ::close(report[0]);
    const std::filesystem::path& root = testing::UseProcessHostRoot("process-root-test-");
    // A second call returns the same path object, and its different prefix has no effect.
    const std::filesystem::path& again = testing::UseProcessHostRoot("another-prefix-");
    bool ok = &again == &root && HostRoot() == root && std::filesystem::is_directory(root / "c") &&
              std::getenv("VELTA_HOST_ROOT") == root.string();
    const pid_t child = ::fork();
    // std::exit, unlike _exit, runs the exit handlers inherited from the maker, which is exactly
    // where a wrong removal would happen.
    if (child == 0) std::exit(0);
    int status = 0;
    ok = ok && child != -1 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         std::filesystem::is_directory(root / "c");
    const std::string path = root.string() + "\n";
    // The write stands before "&& ok" so that the path is reported even when an earlier check
    // failed.
    ok = ::write(report[1], path.data(), path.size()) == static_cast<ssize_t>(path.size()) && ok;
    std::exit(ok ? 0 : 1);
  }
  ::close(report[1]);
  std::string path;
  char c = 0;
  while (::read(report[0], &c, 1) == 1 && c != '\n') path.push_back(c);
  ::close(report[0]);
  int status = 0;
  // The root may be checked only after the maker has ended, because its removal is part of that
  // exit.
  ASSERT_EQ(::waitpid(maker, &status, 0), maker);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_FALSE(path.empty());
  EXPECT_NE(path.find("process-root-test-"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace platform
