/*
 * Checks how a service's command line is split into arguments and how its program is found on the
 * drive. The splitting cases need no files; the resolving tests create small files under the
 * test's drive C: and compare the host path that comes back.
 */
#include "platform/scm/command_line.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/base/testing/host_root_test.h"

namespace platform::scm::detail {
namespace {

struct SplitCase {
  const wchar_t* line;
  std::vector<std::wstring> expected;
};

// The literals carry C++ escapes on top: the case marked 2n+1 is really three backslashes and a
// quote, so n is 1 and one backslash and a literal quote remain.
TEST(SplitCommandLine, FollowsTheWindowsRules) {
  const SplitCase cases[] = {
      {L"a.exe", {L"a.exe"}},
      {L"  \"C:\\Program Files\\x.exe\" -k netsvcs",
       {L"C:\\Program Files\\x.exe", L"-k", L"netsvcs"}},
      // The program name keeps its backslashes and ends at the closing quote.
      {L"\"C:\\a b\\\"x", {L"C:\\a b\\", L"x"}},
      {L"p \"a b\" c", {L"p", L"a b", L"c"}},
      {L"p a\\\\\\\"b", {L"p", L"a\\\"b"}},    // 2n+1 backslashes: n and a quote
      {L"p a\\\\\"b c\"", {L"p", L"a\\b c"}},  // 2n backslashes: n, quote toggles
      {L"p a\\b\\\\c", {L"p", L"a\\b\\\\c"}},  // backslashes without a quote stay
      {L"p \"a\"\"b\"", {L"p", L"a\"b"}},      // "" inside quotes is a quote
      {L"p \"\"", {L"p", L""}},
      {L"", {}},
  };
  // The input line is printed on failure, as the loop alone would not tell which case broke.
  for (const auto& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.expected) << c.line;
}

using ResolveCommandLineTest = platform::testing::HostRootTest;

TEST_F(ResolveCommandLineTest, UnquotedPathsWithBlanksResolveAsCreateProcessDoes) {
  std::filesystem::create_directories(drive_c() / "Program Files" / "Velta");
  std::ofstream(drive_c() / "Program Files" / "Velta" / "velta.exe") << "x";
  ResolvedProgram resolved;
  // The first blank lies inside the path, so the program is found only by trying longer prefixes.
  ASSERT_EQ(ResolveCommandLine(L"C:\\Program Files\\Velta\\velta.exe -service \"a b\"", &resolved),
            ERROR_SUCCESS);
  EXPECT_EQ(resolved.program, drive_c() / "Program Files" / "Velta" / "velta.exe");
  EXPECT_EQ(resolved.arguments, (std::vector<std::wstring>{L"-service", L"a b"}));

  // A file "C:\Program" shadows the longer path, the classic unquoted-path trap.
  std::ofstream(drive_c() / "Program") << "x";
  ASSERT_EQ(ResolveCommandLine(L"C:\\Program Files\\Velta\\velta.exe", &resolved), ERROR_SUCCESS);
  EXPECT_EQ(resolved.program, drive_c() / "Program");
  // The quotes rule out the shadowing file, and the missing extension is completed to velta.exe.
  ASSERT_EQ(ResolveCommandLine(L"\"C:\\Program Files\\Velta\\velta\" -x", &resolved),
            ERROR_SUCCESS);
  EXPECT_EQ(resolved.program, drive_c() / "Program Files" / "Velta" / "velta.exe");

  EXPECT_EQ(ResolveCommandLine(L"\"C:\\missing.exe\"", &resolved), ERROR_FILE_NOT_FOUND);
  // A blank line names no program and fails like a missing file.
  EXPECT_EQ(ResolveCommandLine(L"   ", &resolved), ERROR_FILE_NOT_FOUND);
}

TEST_F(ResolveCommandLineTest, ExpandsEnvironmentVariables) {
  std::filesystem::create_directories(drive_c() / "Windows" / "System32");
  std::ofstream(drive_c() / "Windows" / "System32" / "svchost.exe") << "x";
  ResolvedProgram resolved;
  // Resolves only if the variable expands to C:\Windows, where the file was just made.
  ASSERT_EQ(ResolveCommandLine(L"%SystemRoot%\\System32\\svchost.exe -k netsvcs", &resolved),
            ERROR_SUCCESS);
  EXPECT_EQ(resolved.program, drive_c() / "Windows" / "System32" / "svchost.exe");
}

}  // namespace
}  // namespace platform::scm::detail
