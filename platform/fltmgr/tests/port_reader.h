// The reader program (port_reader_main.cpp) in its own process, its output
// and input on pipes: the client side of the cross-process port tests.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sched.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

extern char** environ;

namespace platform::kernel {

class Reader {
 public:
  static std::filesystem::path Program() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "fltmgr_port_reader";
  }
  Reader(const std::string& port, const std::string& mode, const std::string& value = "",
         const std::filesystem::path& path = Program(), pid_t pid = 0)
      : program_(path.string()), port_(port), mode_(mode), value_(value) {
    int out[2];
    int in[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    char* argv[] = {program_.data(), port_.data(), mode_.data(), value_.data(), nullptr};
    if (pid == 0) {
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_adddup2(&actions, out[1], 1);
      posix_spawn_file_actions_adddup2(&actions, in[0], 0);
      EXPECT_EQ(posix_spawn(&pid_, program_.c_str(), &actions, nullptr, argv, environ), 0);
      posix_spawn_file_actions_destroy(&actions);
    } else {
      // A chosen pid (one a program before had): only the calls a child of a
      // threaded process may make before its exec.
      clone_args args{};
      args.exit_signal = SIGCHLD;
      pid_t wanted = pid;
      args.set_tid = reinterpret_cast<uint64_t>(&wanted);
      args.set_tid_size = 1;
      const long child = ::syscall(SYS_clone3, &args, sizeof args);
      if (child == 0) {
        ::dup2(out[1], 1);
        ::dup2(in[0], 0);
        ::execve(program_.c_str(), argv, environ);
        ::_exit(127);
      }
      pid_ = child > 0 ? static_cast<pid_t>(child) : -1;
    }
    ::close(out[1]);
    ::close(in[0]);
    out_ = out[0];
    in_ = in[1];
  }
  ~Reader() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    ::close(out_);
    ::close(in_);
  }
  bool started() const { return pid_ > 0; }
  // A line of the reader's output, or empty after the time-out.
  std::string Line() {
    std::string line;
    char c;
    pollfd p{out_, POLLIN, 0};
    while (::poll(&p, 1, 20'000) == 1 && ::read(out_, &c, 1) == 1) {
      if (c == '\n') return line;
      line += c;
    }
    return line;
  }
  void Tell(const std::string& line) {
    const std::string text = line + "\n";
    EXPECT_EQ(::write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void Kill() { ::kill(pid_, SIGKILL); }
  pid_t pid() const { return pid_; }
  int Wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  std::string program_;
  std::string port_;
  std::string mode_;
  std::string value_;
  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
};

}  // namespace platform::kernel
