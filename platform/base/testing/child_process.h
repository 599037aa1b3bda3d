// Test support: a program run as a child with its standard input and output
// on pipes. Closing its input is how a test asks it to end.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::testing {

class ChildProcess {
 public:
  // Starts argv[0] (a path) with these arguments; pid() is -1 when it could
  // not start. With merge_errors its standard error goes to the same pipe as
  // its output.
  explicit ChildProcess(std::vector<std::string> argv, bool merge_errors = false);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int pid() const { return pid_; }
  // True once the child wrote `line` (without its newline) as its first line.
  bool WaitForLine(std::string_view line,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The next line it writes (without its newline); nullopt at the time-out
  // or the end of its output.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
  // Writes the text and a newline to its input.
  bool Send(std::string_view text);
  // Ends it at once (SIGKILL); Stop then collects it.
  void Kill();
  // True once it has ended by itself (Stop then gives its status).
  bool Ended();
  // Closes its input and output and waits for it; its wait status, -1 when it
  // did not run or was already stopped.
  int Stop();

 private:
  int pid_ = -1;
  bool ended_ = false;
  int status_ = 0;
  int input_ = -1;
  int output_ = -1;
};

}  // namespace platform::testing
