// Test support: a program run as a child with its standard input and output
// on pipes. Closing its input is how a test asks it to end.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace platform::testing {

class ChildProcess {
 public:
  // Starts argv[0] with these arguments; pid() is -1 when it could not start.
  explicit ChildProcess(std::vector<std::string> argv);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int pid() const { return pid_; }
  // True once the child wrote `line` (without its newline) as its first line.
  bool WaitForLine(std::string_view line,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The next line it writes, without its newline; false when none came whole.
  bool ReadLine(std::string* line, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Closes its input and output and waits for it; its wait status, -1 when it
  // did not run or was already stopped.
  int Stop();

 private:
  int pid_ = -1;
  int input_ = -1;
  int output_ = -1;
};

}  // namespace platform::testing
