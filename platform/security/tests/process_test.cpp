/*
 * Runs process handles against real children: forked sleepers, a child that exits at once, the
 * test process itself and process 1. The tests open a handle by pid, query, wait or terminate
 * through it, and reap a forked child with waitpid last, because its exit state must still be
 * there when the code is read. The wait test replaces the clock, so that an hour can pass without
 * real waiting. The last test starts a script with CreateProcess and reads back the arguments it
 * received.
 */
#include "platform/security/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>

#include "platform/base/testing/host_root_test.h"
#include "platform/base/testing/wait.h"
#include "platform/base/time.h"

namespace platform::security {
namespace {

// TerminateProcess keeps the code it was asked for under the host root.
class ProcessTest : public platform::testing::HostRootTest {};

// Returns in the parent only; the child sleeps until a signal comes. A failed fork gives -1, which
// callers catch with ASSERT_GT, and callers must also end and reap the child. The child leaves
// through _exit so that it does not run the test program's exit handlers.
pid_t SpawnSleeper() {
  pid_t pid = fork();
  if (pid == 0) {
    pause();
    _exit(0);
  }
  return pid;
}

TEST_F(ProcessTest, RunningChildIsStillActiveAndTerminatedKeepsTheAskedCode) {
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
  // WNOWAIT waits for the end but leaves the child unreaped, so its pid cannot pass to another
  // process before the code is read.
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
  ASSERT_EQ(GetExitCodeProcess(handle, &code), ERROR_SUCCESS);
  // A Unix exit status has room for 8 bits and a process killed by a signal has no exit code at
  // all, so 0xDEAD can only come from what TerminateProcess recorded.
  EXPECT_EQ(code, 0xDEADu);
  waitpid(pid, nullptr, 0);
}

// The time-out is measured on the injected clock: an hour-long wait ends as
// soon as a manual clock says the hour has passed, while a wait on a clock that
// does not move still ends when the process does.
TEST_F(ProcessTest, TheExitWaitFollowsTheInjectedClock) {
  pid_t pid = SpawnSleeper();
  ASSERT_GT(pid, 0);
  ProcessHandle handle;
  ASSERT_EQ(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, static_cast<DWORD>(pid), &handle),
            ERROR_SUCCESS);
  auto clock = std::make_shared<ManualClock>();
  SetClock(clock);
  auto hour =
      std::async(std::launch::async, [&] { return WaitForProcessExit(handle, 3600 * 1000); });
  // Ended first whatever happens, so that no wait is left for an hour.
  const std::unique_ptr<void, void (*)(void*)> sleeper(&pid, [](void* child) {
    const pid_t id = *static_cast<pid_t*>(child);
    ::kill(id, SIGKILL);
    ::waitpid(id, nullptr, 0);
  });
  // The clock may move only once the wait has begun. If it advanced earlier, the hour would be
  // counted from the later time and the steps below would fall short.
  ASSERT_TRUE(platform::testing::WaitUntil([] { return ProcessExitWaitersForTesting() == 1; }));
  EXPECT_EQ(hour.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
  // 59 minutes leave the wait one minute short; the next step brings it to exactly 3600 * 1000 ms.
  // The 30 ms of real time give a wait that ends too early the chance to show it.
  clock->Advance(std::chrono::minutes(59));
  EXPECT_EQ(hour.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
  clock->Advance(std::chrono::minutes(1));
  ASSERT_EQ(hour.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(hour.get(), WAIT_TIMEOUT);

  // The manual clock stands still from here on, so the limit of 1000 ms is never reached and only
  // the process's end can finish this wait.
  auto until_exit =
      std::async(std::launch::async, [&] { return WaitForProcessExit(handle, 1000); });
  ASSERT_TRUE(platform::testing::WaitUntil([] { return ProcessExitWaitersForTesting() == 1; }));
  ASSERT_EQ(TerminateProcess(handle, 1), ERROR_SUCCESS);
  EXPECT_EQ(until_exit.get(), ERROR_SUCCESS);
  EXPECT_EQ(ProcessExitWaitersForTesting(), 0);
}

// The code is the process's, not the ending handle's: another handle, opened
// before the end, reports it too; the creation time is the one a second
// open reads.
TEST_F(ProcessTest, AnotherHandleSeesTheTerminatedCodeAndCreationTimesAgree) {
  pid_t pid = SpawnSleeper();
  ASSERT_GT(pid, 0);
  ProcessHandle watcher, ender;
  ASSERT_EQ(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, static_cast<DWORD>(pid), &watcher), 0u);
  ASSERT_EQ(OpenProcess(PROCESS_TERMINATE, static_cast<DWORD>(pid), &ender), 0u);
  FILETIME a{}, b{}, unused{};
  ASSERT_EQ(GetProcessTimes(watcher, &a, &unused, &unused, &unused), 0u);
  // The four results are optional: null is accepted for those not wanted, and the call above uses
  // one variable for three of them. The right to terminate is enough to read the times.
  ASSERT_EQ(GetProcessTimes(ender, &b, nullptr, nullptr, nullptr), 0u);
  EXPECT_EQ(ToUint64(a), ToUint64(b));
  EXPECT_EQ(ToUint64(a), ProcessStartTicksToFileTime(ProcessStartTicks(static_cast<DWORD>(pid))));
  // The lower bound lies in 2017 and would catch a value left in other units or counted from
  // another starting point, which the equality checks alone could miss.
  EXPECT_GT(ToUint64(a), UnixSecondsToFileTime(1500000000)) << "a FILETIME of this era";
  ASSERT_EQ(TerminateProcess(ender, 0xDEAD), 0u);
  ASSERT_EQ(WaitForProcessExit(watcher, 5000), 0u);
  DWORD code = 0;
  ASSERT_EQ(GetExitCodeProcess(watcher, &code), 0u);
  EXPECT_EQ(code, 0xDEADu);
  waitpid(pid, nullptr, 0);
  // Once the child is reaped, nothing is left to read its times from, and the open handle reports
  // itself invalid.
  EXPECT_EQ(GetProcessTimes(watcher, &a, nullptr, nullptr, nullptr), ERROR_INVALID_HANDLE);
}

TEST(Process, ExitedChildGivesItsExitCode) {
  pid_t pid = fork();
  if (pid == 0) _exit(7);
  ProcessHandle handle;
  // The child may already have exited here. It can still be opened because an unreaped child keeps
  // its pid.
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
  // This number lies above the highest pid Linux hands out, so no process can have it.
  EXPECT_EQ(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, 0x3FFFFFF0u, &handle),
            ERROR_INVALID_PARAMETER);
  ASSERT_EQ(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, GetCurrentProcessId(), &handle),
            ERROR_SUCCESS);
  std::filesystem::path image;
  ASSERT_EQ(GetProcessHostImagePath(handle, &image), ERROR_SUCCESS);
  EXPECT_EQ(image, std::filesystem::read_symlink("/proc/self/exe"));
  // Starts as true so that the check below passes only if the call really writes false; process 1
  // then has to turn it back.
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

namespace platform::security {
namespace {

// A program started from a command line gets it split by the Windows rules,
// quotes and all, and ends with its own exit code.
TEST(CreateProcessTest, TheCommandLineArrivesSplitAndTheExitCodeIsKept) {
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char dir_template[] = "/tmp/velta-create-process-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string script = dir + "/prog.exe";
  {
    FILE* f = fopen(script.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // fprintf turns the doubled percent sign into one, so the script itself holds a printf that
    // puts each argument on its own line. The exit code 7 tells the script's own ending from a
    // plain success.
    fprintf(f, "#!/bin/sh\nprintf '%%s\\n' \"$@\" > '%s/args'\nexit 7\n", dir.c_str());
    fclose(f);
  }
  chmod(script.c_str(), 0700);
  const std::wstring program(script.begin(), script.end());
  ProcessHandle process;
  // In the last argument the backslash before the closing quote escapes it. The quote becomes part
  // of the text and the quoted section runs to the end of the line, so the script receives C:\x"
  // and not C:\x\.
  ASSERT_EQ(CreateProcess(program, L"/u \"a b;c\" /t 5 /f \"C:\\x\\\"", CREATE_NO_WINDOW, &process),
            ERROR_SUCCESS);
  ASSERT_EQ(WaitForProcessExit(process, 20000), ERROR_SUCCESS);
  DWORD code = 0;
  ASSERT_EQ(GetExitCodeProcess(process, &code), ERROR_SUCCESS);
  EXPECT_EQ(code, 7u);
  FILE* f = fopen((dir + "/args").c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::string text;
  char buffer[256];
  while (fgets(buffer, sizeof buffer, f)) text += buffer;
  fclose(f);
  EXPECT_EQ(text, "/u\na b;c\n/t\n5\n/f\nC:\\x\"\n");

  // One character over the limit is refused by length, although the program exists.
  EXPECT_EQ(CreateProcess(program, std::wstring(kMaxCommandLine + 1, L'a'), 0, &process),
            ERROR_FILENAME_EXCED_RANGE);
  EXPECT_EQ(CreateProcess(program + L".missing", L"", 0, &process), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(CreateProcess(program, L"", 0x10, &process), ERROR_INVALID_PARAMETER);
  // rmdir removes only an empty directory, so both files have to go first.
  unlink((dir + "/args").c_str());
  unlink(script.c_str());
  rmdir(dir.c_str());
}

}  // namespace
}  // namespace platform::security
