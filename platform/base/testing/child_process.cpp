#include "platform/base/testing/child_process.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform::testing {

ChildProcess::ChildProcess(std::vector<std::string> args) {
  int to_child[2], from_child[2];
  if (::pipe(to_child) != 0) return;
  if (::pipe(from_child) != 0) {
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
  std::string line;
  return ReadLine(&line, timeout) && line == expected;
}

bool ChildProcess::ReadLine(std::string* line, std::chrono::milliseconds timeout) {
  line->clear();
  if (output_ < 0) return false;
  pollfd p{output_, POLLIN, 0};
  char c;
  while (::poll(&p, 1, static_cast<int>(timeout.count())) == 1 && ::read(output_, &c, 1) == 1) {
    if (c == '\n') return true;
    *line += c;
  }
  return false;
}

int ChildProcess::Stop() {
  if (pid_ <= 0) return -1;
  ::close(input_);
  ::close(output_);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return status;
}

}  // namespace platform::testing
