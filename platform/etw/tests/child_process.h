// A child process with its stdin and stdout on pipes, read line by line with a time-out.
#pragma once

#include <fcntl.h>
#include <linux/sched.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace platform::etw::testing {

class ChildProcess {
 public:
  // Tools that report on stderr (openssl) are read with both streams on one pipe.
  enum class Output { kStdout, kStdoutAndStderr };

  // args[0] is a path, or a program name looked up on PATH. With a chosen
  // pid (one an ended process had), args[0] must be a path and the child
  // gets that pid, or pid() is -1 when the machine does not let a test
  // choose one.
  explicit ChildProcess(const std::vector<std::string>& args, Output output = Output::kStdout,
                        pid_t chosen = 0) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (chosen == 0) {
      pid_ = ::fork();
    } else {
      clone_args clone{};
      clone.exit_signal = SIGCHLD;
      clone.set_tid = reinterpret_cast<std::uint64_t>(&chosen);
      clone.set_tid_size = 1;
      const long child = ::syscall(SYS_clone3, &clone, sizeof clone);
      pid_ = child >= 0 ? static_cast<pid_t>(child) : -1;
    }
    if (pid_ == 0) {
      // Only calls a child of a threaded process may make before its exec.
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      if (output == Output::kStdoutAndStderr) ::dup2(out[1], 2);
      if (chosen == 0) {
        ::execvp(argv[0], argv.data());
      } else {
        ::execve(argv[0], argv.data(), environ);
      }
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~ChildProcess() {
    CloseInput();
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (stdout_ >= 0) ::close(stdout_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  void Send(const std::string& line) {
    std::string text = line + "\n";
    [[maybe_unused]] auto n = ::write(stdin_, text.data(), text.size());
  }
  void CloseInput() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }

  // The next line, or nullopt at the time-out or end of output.
  std::optional<std::string> ReadLine(
      std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(stdout_, chunk, sizeof(chunk));
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Reads lines until one starts with prefix.
  std::optional<std::string> ReadUntil(const std::string& prefix) {
    while (auto line = ReadLine()) {
      if (line->rfind(prefix, 0) == 0) return line;
    }
    return std::nullopt;
  }

  // Stops the child and returns once it is stopped: kill() only asks every
  // thread to stop, and until the last one has, the child can still answer.
  bool Suspend(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    if (::kill(pid_, SIGSTOP) != 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int status = 0;
      const pid_t got = ::waitpid(pid_, &status, WUNTRACED | WNOHANG);
      if (got == pid_ && WIFSTOPPED(status)) return true;
      if (got == pid_ || got < 0) {
        waited_ = got == pid_;  // it ended instead
        return false;
      }
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
  }
  void Resume() { ::kill(pid_, SIGCONT); }

  int Wait() {
    CloseInput();
    int status = 0;
    ::waitpid(pid_, &status, 0);
    waited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string buffer_;
  bool waited_ = false;
};

}  // namespace platform::etw::testing
