#include "platform/base/quick_child.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace platform {
namespace {

struct Seen {
  unsigned long blocked = 0;  // the child's signal mask, as the kernel keeps it
  long pid = 0;
  int exit_status = 0;
};

VELTA_QUICK_CHILD_CODE int RecordAndExit(void* raw) {
  Seen& seen = *static_cast<Seen*>(raw);
  ::syscall(SYS_rt_sigprocmask, SIG_BLOCK, nullptr, &seen.blocked, sizeof seen.blocked);
  seen.pid = ::syscall(SYS_getpid);
  QuickChildExit(seen.exit_status);
}

VELTA_QUICK_CHILD_CODE int ReturnSeven(void*) {
  return 7;
}

// The child writes into the caller's memory and the caller goes on only once
// the child is gone: what it wrote is there, its status is its exit's, every
// signal was blocked in it, and the caller's own mask is as before.
TEST(QuickChildTest, RunsOnTheCallersMemoryWithSignalsBlockedWhileTheCallerWaits) {
  sigset_t before;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, nullptr, &before), 0);
  for (int status : {0, 3}) {
    Seen seen;
    seen.exit_status = status;
    const pid_t pid = StartQuickChild(&RecordAndExit, &seen);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(seen.pid, pid);
    EXPECT_NE(seen.blocked & (1ul << (SIGTERM - 1)), 0u);
    EXPECT_NE(seen.blocked & (1ul << (SIGCHLD - 1)), 0u);
    int wait_status = 0;
    ASSERT_EQ(::waitpid(pid, &wait_status, 0), pid);
    ASSERT_TRUE(WIFEXITED(wait_status));
    EXPECT_EQ(WEXITSTATUS(wait_status), status);
  }
  sigset_t after;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, nullptr, &after), 0);
  for (int signal = 1; signal < 32; ++signal)
    EXPECT_EQ(sigismember(&after, signal), sigismember(&before, signal)) << signal;
}

TEST(QuickChildTest, AFunctionThatReturnsEndsTheChildWithItsValue) {
  const pid_t pid = StartQuickChild(&ReturnSeven, nullptr);
  ASSERT_GT(pid, 0);
  int wait_status = 0;
  ASSERT_EQ(::waitpid(pid, &wait_status, 0), pid);
  ASSERT_TRUE(WIFEXITED(wait_status));
  EXPECT_EQ(WEXITSTATUS(wait_status), 7);
}

}  // namespace
}  // namespace platform
