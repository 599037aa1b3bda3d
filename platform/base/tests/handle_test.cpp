/*
 * Tests handle duplication inside this process and into another one. Child starts a program with
 * pipes on its standard input and output, and the fixture runs two: a probe that serves a handle
 * inbox and answers questions about its own handles, and a sleeping process that serves as the
 * object being shared. A test duplicates a handle into the probe, then sends the resulting value
 * over the pipe and compares the answer with what this process knows. The table tests at the end
 * need no children.
 */
#include "platform/base/handle.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/testing/host_root_test.h"

extern char** environ;

namespace platform {
namespace {

constexpr DWORD kQueryAccess = 0x0400;
constexpr DWORD kDupAccess = PROCESS_DUP_HANDLE_ACCESS;

// A child process with its standard input and output on pipes.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    int in[2];
    int out[2];
    // Close-on-exec keeps these descriptors out of other children. If a later child inherited the
    // write end of the probe's input, closing to_ here would not give the probe end of file. The
    // dup2 actions below clear the flag on the child's descriptors 0 and 1.
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // The pointers refer into argv, which is a by-value parameter and so outlives the spawn call.
    // posix_spawnp searches PATH for names without a slash, such as "sleep".
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    EXPECT_EQ(posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
    // The child has not been waited for yet, so its id cannot have been reused and the pidfd
    // surely names this child.
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  }
  // The kill must come before the wait: a child such as "sleep 60" does not react to its input
  // closing, and waitpid would block until it finished. Until it is reaped, the id still belongs
  // to this child.
  ~Child() {
    std::fclose(to_);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    std::fclose(from_);
    ::close(pidfd_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  DWORD pid() const { return static_cast<DWORD>(pid_); }
  int pidfd() const { return pidfd_; }

  // Blocks until the child writes a line. A child that has ended gives "<eof>", so the caller's
  // comparison fails instead of hanging.
  std::string Line() {
    char buffer[256] = {};
    if (std::fgets(buffer, sizeof(buffer), from_) == nullptr) return "<eof>";
    std::string line = buffer;
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  }
  // Sends the handle as a decimal number, which is how the probe reads it. Without the flush the
  // command would stay in the stdio buffer and both processes would wait for each other. Each
  // command gets one reply line, which keeps questions and answers in step.
  std::string Ask(const std::string& command, HANDLE value) {
    std::fprintf(to_, "%s %llu\n", command.c_str(),
                 static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(value)));
    std::fflush(to_);
    return Line();
  }

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::FILE* to_ = nullptr;
  std::FILE* from_ = nullptr;
};

class HandleDuplicationTest : public testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    probe_ = std::make_unique<Child>(std::vector<std::string>{HANDLE_INBOX_PROBE_PATH});
    // The probe prints "ready" only after its inbox has started, so no test can duplicate into it
    // too early.
    ASSERT_EQ(probe_->Line(), "ready");
    sleeper_ = std::make_unique<Child>(std::vector<std::string>{"sleep", "60"});
    // Only the probe's handle carries the duplication right, which a target process needs. The
    // sleeper's access is 0x0400 | 0x0001 = 0x0401, which the probe reports as 1025.
    probe_handle_ = InsertProcessHandle(probe_->pidfd(), kDupAccess | kQueryAccess);
    sleeper_handle_ = InsertProcessHandle(sleeper_->pidfd(), kQueryAccess | 0x0001);
    ASSERT_NE(probe_handle_, nullptr);
    ASSERT_NE(sleeper_handle_, nullptr);
  }
  void TearDown() override {
    CloseHandle(probe_handle_);
    CloseHandle(sleeper_handle_);
    probe_.reset();
    sleeper_.reset();
    HostRootTest::TearDown();
  }

  std::unique_ptr<Child> probe_;
  std::unique_ptr<Child> sleeper_;
  HANDLE probe_handle_ = nullptr;
  HANDLE sleeper_handle_ = nullptr;
};

TEST_F(HandleDuplicationTest, AProcessHandleDuplicatedIntoAnotherProcessNamesTheSameProcessThere) {
  HANDLE there = nullptr;
  ASSERT_EQ(DuplicateHandle(GetCurrentProcess(), sleeper_handle_, probe_handle_, &there, 0, false,
                            DUPLICATE_SAME_ACCESS),
            0u);
  ASSERT_NE(there, nullptr);
  EXPECT_EQ(probe_->Ask("pid", there), std::to_string(sleeper_->pid()));
  EXPECT_EQ(probe_->Ask("access", there), std::to_string(kQueryAccess | 0x0001));
  // Our own process handle crosses too, with a narrower access when asked.
  const int self_fd = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
  HANDLE self = InsertProcessHandle(self_fd, kQueryAccess | 0x1000);
  ::close(self_fd);
  HANDLE self_there = nullptr;
  // With no DUPLICATE_SAME_ACCESS the requested access applies: the source has 0x1400 and the copy
  // gets just 0x1000.
  ASSERT_EQ(DuplicateHandle(GetCurrentProcess(), self, probe_handle_, &self_there, 0x1000, false, 0),
            0u);
  EXPECT_NE(self_there, there);
  EXPECT_EQ(probe_->Ask("pid", self_there), std::to_string(::getpid()));
  EXPECT_EQ(probe_->Ask("access", self_there), std::to_string(0x1000));
  // The value belongs to the probe's table, not to ours.
  EXPECT_EQ(probe_->Ask("close", there), "1");
  // The probe answers 0 and its last error, 6, which is ERROR_INVALID_HANDLE. The sleeper's handle
  // in this process must still work afterwards.
  EXPECT_EQ(probe_->Ask("pid", there), "0 6");
  EXPECT_EQ(GetProcessId(sleeper_handle_), sleeper_->pid());
  CloseHandle(self);
}

TEST_F(HandleDuplicationTest, ClosingTheSourceLeavesTheTargetsHandleWorking) {
  // A separate copy is given up here, because DUPLICATE_CLOSE_SOURCE closes its source and
  // TearDown still needs sleeper_handle_.
  HANDLE source = DuplicateHandle(sleeper_handle_);
  HANDLE there = nullptr;
  ASSERT_EQ(DuplicateHandle(GetCurrentProcess(), source, probe_handle_, &there, 0, false,
                            DUPLICATE_SAME_ACCESS | DUPLICATE_CLOSE_SOURCE),
            0u);
  EXPECT_EQ(ReferenceHandle(source), nullptr);
  EXPECT_EQ(probe_->Ask("pid", there), std::to_string(sleeper_->pid()));
}

TEST_F(HandleDuplicationTest, RefusalsLeaveNoHandleAndGiveTheWindowsError) {
  struct PlainObject : KernelObject {};
  HANDLE plain = InsertHandle(std::make_shared<PlainObject>());
  HANDLE no_dup_right = InsertProcessHandle(probe_->pidfd(), kQueryAccess);
  // The right is present here, so the refusal comes from "sleep" serving no inbox and not from the
  // access check that no_dup_right meets.
  HANDLE no_inbox = InsertProcessHandle(sleeper_->pidfd(), kDupAccess);
  struct Case {
    const char* name;
    HANDLE source;
    HANDLE target_process;
    DWORD access;
    bool inherit;
    DWORD options;
    DWORD expected;
  };
  const Case cases[] = {
      {"target handle without PROCESS_DUP_HANDLE", sleeper_handle_, no_dup_right, 0, false,
       DUPLICATE_SAME_ACCESS, ERROR_ACCESS_DENIED},
      {"target serving no inbox", sleeper_handle_, no_inbox, 0, false, DUPLICATE_SAME_ACCESS,
       ERROR_NOT_SUPPORTED},
      {"inheritable duplicate", sleeper_handle_, probe_handle_, 0, true, DUPLICATE_SAME_ACCESS,
       ERROR_NOT_SUPPORTED},
      {"object without a descriptor", plain, probe_handle_, 0, false, DUPLICATE_SAME_ACCESS,
       ERROR_NOT_SUPPORTED},
      {"more access than the source has", sleeper_handle_, probe_handle_, 0x001FFFFF, false, 0,
       ERROR_ACCESS_DENIED},
      {"unknown option", sleeper_handle_, probe_handle_, 0, false, 0x10, ERROR_INVALID_PARAMETER},
      {"unknown source", reinterpret_cast<HANDLE>(0x7FFC), probe_handle_, 0, false,
       DUPLICATE_SAME_ACCESS, ERROR_INVALID_HANDLE},
      {"target that is no process", sleeper_handle_, plain, 0, false, DUPLICATE_SAME_ACCESS,
       ERROR_INVALID_HANDLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A non-null start value shows that a refused call itself sets the target to null. The error
    // must also appear both as the result and as the last error.
    HANDLE target = reinterpret_cast<HANDLE>(0x1);
    EXPECT_EQ(DuplicateHandle(GetCurrentProcess(), c.source, c.target_process, &target, c.access,
                              c.inherit, c.options),
              c.expected);
    EXPECT_EQ(GetLastError(), c.expected);
    EXPECT_EQ(target, nullptr);
  }
  // Only this process can be the source.
  HANDLE target = nullptr;
  EXPECT_EQ(DuplicateHandle(probe_handle_, sleeper_handle_, GetCurrentProcess(), &target, 0, false,
                            DUPLICATE_SAME_ACCESS),
            ERROR_NOT_SUPPORTED);
  CloseHandle(plain);
  CloseHandle(no_dup_right);
  CloseHandle(no_inbox);
}

TEST_F(HandleDuplicationTest, AnEndedTargetTakesNoHandle) {
  Child gone(std::vector<std::string>{"true"});
  HANDLE gone_handle = InsertProcessHandle(gone.pidfd(), kDupAccess);
  ASSERT_NE(gone_handle, nullptr);
  // A pidfd becomes readable when its process ends, so this waits up to 20 seconds for "true" to
  // exit. The handle has the duplication right, so the denial below is due to the ended process.
  pollfd p{gone.pidfd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 20'000), 1);
  HANDLE target = nullptr;
  EXPECT_EQ(DuplicateHandle(GetCurrentProcess(), sleeper_handle_, gone_handle, &target, 0, false,
                            DUPLICATE_SAME_ACCESS),
            ERROR_ACCESS_DENIED);
  CloseHandle(gone_handle);
}

TEST(HandleTable, DuplicatesWithinTheProcessShareTheObject) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
  HANDLE process = InsertProcessHandle(pidfd, kQueryAccess);
  ::close(pidfd);
  ASSERT_NE(process, nullptr);
  EXPECT_EQ(GetProcessId(process), static_cast<DWORD>(::getpid()));
  EXPECT_EQ(GetProcessId(GetCurrentProcess()), static_cast<DWORD>(::getpid()));
  HANDLE copy = nullptr;
  ASSERT_EQ(DuplicateHandle(GetCurrentProcess(), process, GetCurrentProcess(), &copy, 0, false,
                            DUPLICATE_SAME_ACCESS),
            0u);
  // Both values must lead to the same object, not to an equal one, and closing the first must
  // leave the copy usable.
  EXPECT_EQ(ReferenceHandle(copy), ReferenceHandle(process));
  CloseHandle(process);
  EXPECT_EQ(GetProcessId(copy), static_cast<DWORD>(::getpid()));
  CloseHandle(copy);
  EXPECT_EQ(InsertProcessHandle(0, kQueryAccess), nullptr);  // standard input is no pidfd
  EXPECT_EQ(GetProcessId(reinterpret_cast<HANDLE>(0x7FF8)), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

}  // namespace
}  // namespace platform
