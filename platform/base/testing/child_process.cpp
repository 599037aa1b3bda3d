#include "platform/base/testing/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform::testing {

ChildProcess::ChildProcess(std::vector<std::string> args, bool merge_errors) {
  // The ends stay out of every other child the test starts, so a child sees
  // the end of its input once this test process is gone.
  int to_child[2], from_child[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0) return;
  if (::pipe2(from_child, O_CLOEXEC) != 0) {
    ::close(to_child[0]);
    ::close(to_child[1]);
    return;
  }
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(to_child[0], 0);
    ::dup2(from_child[1], 1);
    if (merge_errors) ::dup2(from_child[1], 2);
    for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) ::close(fd);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  input_ = to_child[1];
  output_ = from_child[0];
}

ChildProcess::~ChildProcess() {
  Stop();
}

bool ChildProcess::WaitForLine(std::string_view expected, std::chrono::milliseconds timeout) {
  const auto line = ReadLine(timeout);
  return line && *line == expected;
}

std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds timeout) {
  if (output_ < 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string line;
  char c;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{output_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1 ||
        ::read(output_, &c, 1) != 1) {
      return std::nullopt;
    }
    if (c == '\n') return line;
    line += c;
  }
}

bool ChildProcess::Send(std::string_view text) {
  if (input_ < 0) return false;
  std::string line(text);
  line += '\n';
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(input_, line.data() + done, line.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void ChildProcess::Kill() {
  if (pid_ > 0) ::kill(pid_, SIGKILL);
}

bool ChildProcess::Ended() {
  if (pid_ <= 0) return false;
  if (!ended_) ended_ = ::waitpid(pid_, &status_, WNOHANG) == pid_;
  return ended_;
}

int ChildProcess::Stop() {
  if (pid_ <= 0) return -1;
  ::close(input_);
  ::close(output_);
  if (!ended_) ::waitpid(pid_, &status_, 0);
  pid_ = -1;
  ended_ = false;
  return status_;
}

}  // namespace platform::testing
