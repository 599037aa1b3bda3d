#include "platform/security/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform::security {
namespace {

pid_t SpawnSleeper() {
  pid_t pid = fork();
  if (pid == 0) {
    pause();
    _exit(0);
  }
  return pid;
}

TEST(Process, RunningChildIsStillActiveAndTerminatedKeepsTheAskedCode) {
  pid_t pid = SpawnSleeper();
  ASSERT_GT(pid, 0);
  ProcessHandle handle;
  ASSERT_EQ(OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION,
                        static_cast<DWORD>(pid), &handle),
            ERROR_SUCCESS);
  DWORD code = 0;
  ASSERT_EQ(GetExitCodeProcess(handle, &code), ERROR_SUCCESS);
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(WaitForProcessExit(handle, 10), WAIT_TIMEOUT);
  ASSERT_EQ(TerminateProcess(handle, 0xDEAD), ERROR_SUCCESS);
  EXPECT_EQ(WaitForProcessExit(handle, 5000), ERROR_SUCCESS);
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
  ASSERT_EQ(GetExitCodeProcess(handle, &code), ERROR_SUCCESS);
  EXPECT_EQ(code, 0xDEADu);
  waitpid(pid, nullptr, 0);
}

TEST(Process, ExitedChildGivesItsExitCode) {
  pid_t pid = fork();
  if (pid == 0) _exit(7);
  ProcessHandle handle;
  ASSERT_EQ(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, static_cast<DWORD>(pid), &handle),
            ERROR_SUCCESS);
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
  DWORD code = 0;
  ASSERT_EQ(GetExitCodeProcess(handle, &code), ERROR_SUCCESS);
  EXPECT_EQ(code, 7u);
  EXPECT_EQ(TerminateProcess(handle, 1), ERROR_ACCESS_DENIED);  // no PROCESS_TERMINATE
  waitpid(pid, nullptr, 0);
}

TEST(Process, OpenFailuresAndQueries) {
  ProcessHandle handle;
  EXPECT_EQ(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, 0, &handle), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, 0x3FFFFFF0u, &handle),
            ERROR_INVALID_PARAMETER);
  ASSERT_EQ(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, GetCurrentProcessId(), &handle),
            ERROR_SUCCESS);
  std::filesystem::path image;
  ASSERT_EQ(GetProcessHostImagePath(handle, &image), ERROR_SUCCESS);
  EXPECT_EQ(image, std::filesystem::read_symlink("/proc/self/exe"));
  bool critical = true;
  ASSERT_EQ(IsProcessCritical(handle, &critical), ERROR_SUCCESS);
  EXPECT_FALSE(critical);
  ProcessHandle init;
  ASSERT_EQ(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, 1, &init), ERROR_SUCCESS);
  ASSERT_EQ(IsProcessCritical(init, &critical), ERROR_SUCCESS);
  EXPECT_TRUE(critical);
}

}  // namespace
}  // namespace platform::security
