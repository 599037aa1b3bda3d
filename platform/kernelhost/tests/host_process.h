// tavsen-host run from a test in a process of its own, and connections to
// its control socket: shared by the kernel host's tests and the end-to-end
// checks of the sensor driver.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/base/host_root.h"
#include "platform/kernelhost/control_server.h"
#include "platform/security/token.h"

extern char** environ;

namespace platform::kernel {

// tavsen-host in its own process under the test's host root, its stderr on a pipe.
class Host {
 public:
  explicit Host(const std::string& service) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    std::vector<std::string> env{"VELTA_HOST_ROOT=" + platform::HostRoot().string()};
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "VELTA_HOST_ROOT=", 16) != 0) env.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = TAVSEN_HOST_PATH;
    std::string name = service;
    char* argv[] = {program.data(), name.data(), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    err_ = fds[0];
  }
  ~Host() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(err_);
  }
  // The next line the host writes to stderr, or empty after the time-out.
  std::string Line() {
    std::string line;
    char c;
    pollfd p{err_, POLLIN, 0};
    while (::poll(&p, 1, 20'000) == 1 && ::read(err_, &c, 1) == 1) {
      if (c == '\n') return line;
      line += c;
    }
    return line;
  }
  void Signal(int signal) { ::kill(pid_, signal); }
  pid_t pid() const { return pid_; }
  // The exit status, or -1 when the host is still running after the time-out.
  int Exit() {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    pollfd p{pidfd, POLLIN, 0};
    const bool ended = pidfd >= 0 && ::poll(&p, 1, 20'000) == 1;
    ::close(pidfd);
    if (!ended) return -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int err_ = -1;
};

// A connection to the host's control socket.
class Control {
 public:
  Control() {
    fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = ControlServer::DefaultPath().string();
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Control() { ::close(fd_); }
  bool connected() const { return connected_; }
  std::string Ask(const std::string& request) {
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) < 0) return "send failed";
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 20'000) != 1) return "no answer";
    char buffer[4096];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n <= 0 ? "closed" : std::string(buffer, static_cast<size_t>(n));
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

inline std::string FieldOf(const std::string& answer, const std::string& key) {
  const std::string needle = "\t" + key + "=";
  size_t at = answer.find(needle);
  if (at == std::string::npos) return "";
  at += needle.size();
  return answer.substr(at, answer.find('\t', at) - at);
}

// Enables or disables SeLoadDriverPrivilege in this process's token; false
// when the token does not hold it.
inline bool SetLoadDriverPrivilege(bool enabled) {
  namespace sec = platform::security;
  sec::Token token;
  if (sec::OpenCurrentProcessToken(sec::TOKEN_ADJUST_PRIVILEGES | sec::TOKEN_QUERY, &token)) {
    return false;
  }
  bool notAll = false;
  const DWORD attributes = enabled ? 0x2 : 0;  // SE_PRIVILEGE_ENABLED
  return sec::AdjustTokenPrivileges(token, {{sec::LUID{10, 0}, attributes}}, &notAll) ==
             ERROR_SUCCESS &&
         !notAll;
}

}  // namespace platform::kernel
