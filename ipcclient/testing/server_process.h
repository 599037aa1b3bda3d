// velta-control-test-server run as a child process, for tests that need the
// service's side in another process: it learns the caller from the socket,
// and the client sees it as the endpoint's holder.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace VELTA::testing {

class ControlServerProcess {
 public:
  // Starts `program --record record script...`.
  ControlServerProcess(const std::string& program, const std::filesystem::path& record,
                       const std::vector<std::string>& script);
  ~ControlServerProcess();
  ControlServerProcess(const ControlServerProcess&) = delete;
  ControlServerProcess& operator=(const ControlServerProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Waits up to 20 s for its "ready" line.
  bool WaitReady();
  // Closing its input stops it; the exit status (-1 when it did not run).
  int Stop();

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
};

}  // namespace VELTA::testing
