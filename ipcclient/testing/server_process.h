// velta-control-test-server run as a child process, for tests that need the
// service's side in another process: it learns the caller from the socket,
// and the client sees it as the endpoint's holder.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/testing/child_process.h"

namespace VELTA::testing {

class ControlServerProcess {
 public:
  // Starts `program --record record script...`.
  ControlServerProcess(const std::string& program, const std::filesystem::path& record,
                       const std::vector<std::string>& script)
      : child_(Arguments(program, record, script)) {}

  int pid() const { return child_.pid(); }
  // Waits up to 20 s for its "ready" line.
  bool WaitReady() { return child_.WaitForLine("ready"); }
  // Closing its input stops it; the exit status (-1 when it did not run).
  int Stop() { return child_.Stop(); }

 private:
  static std::vector<std::string> Arguments(const std::string& program,
                                            const std::filesystem::path& record,
                                            const std::vector<std::string>& script) {
    std::vector<std::string> args = {program, "--record", record.string()};
    args.insert(args.end(), script.begin(), script.end());
    return args;
  }

  platform::testing::ChildProcess child_;
};

}  // namespace VELTA::testing
