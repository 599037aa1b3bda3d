// The utility as a program of its own against the main service's control
// interface, with its trace written to a folder of drive C:, as an installed
// product configures it: every settings command ends with its exit code, not
// in the exit handlers (the trace's file closes after main returns, through
// the file system's journal).
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/base/testing/child_process.h"
#include "platform/crypto/testing/signing.h"
#include "platform/fs/path.h"
#include "platform/registry/registry.h"
#include "velta/control/tests/control_fixture.h"

namespace agent::testing {
namespace {

namespace fs = std::filesystem;
namespace st = platform::crypto::signing_testing;

class AgentProgramTest : public VELTA::BL::control_testing::ControlInterfaceTest {
 protected:
  void SetUp() override {
    ControlInterfaceTest::SetUp();
    fs::create_directories(drive_c() / "Trace");
  }
  // Every channel at debug level into C:\Trace; set again before each run, as
  // the service rewrites it when the trace command changes its section.
  static void ConfigureTrace() {
    namespace reg = platform::registry;
    HKEY key = nullptr;
    ASSERT_EQ(reg::RegCreateKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\LumetricaLab\\VELTA\\4.0\\Trace",
                                  0, reg::KEY_ALL_ACCESS, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(reg::SetStringValue(key, L"Configuration",
                                  L"logging=on;layout=basic;sub-system=*;sink=folder(C:\\Trace\\);"
                                  L"level=debug"),
              ERROR_SUCCESS);
    reg::RegCloseKey(key);
  }

  // The program's wait status and what it wrote.
  struct Outcome {
    int status = -1;
    std::string output;
  };
  static Outcome Run(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {AGENT_PATH};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    platform::testing::ChildProcess agent(argv, /*merge_errors=*/true);
    Outcome outcome;
    while (auto line = agent.ReadLine(std::chrono::seconds(60))) outcome.output += *line + "\n";
    outcome.status = agent.Stop();
    return outcome;
  }
};

TEST_F(AgentProgramTest, SettingsCommandsExitWithTheirCodeWhileTheirTraceGoesToDriveC) {
  const fs::path pki = platform::fs::ToHostPath(L"C:\\pki");
  fs::create_directories(pki);
  st::Run("openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj /CN=receiver -keyout " +
          (pki / "receiver.key").string() + " -out " + (pki / "receiver.pem").string() +
          " -addext extendedKeyUsage=serverAuth 2>/dev/null");
  const struct {
    std::vector<std::string> arguments;
    int exit_code;
  } cases[] = {
      {{"--trace", "enable", "--folder", "C:\\Trace"}, 0},
      {{"--trace", "show"}, 0},
      {{"--message-broker", "enable", "--type", "orsa", "--servers", "127.0.0.1:8443", "--tls",
        "yes", "--pinned-certificate", "C:\\pki\\receiver.pem"},
       0},
      {{"--message-broker", "show"}, 0},
      // A refused command ends cleanly too.
      {{"--trace", "enable"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.front() + " " + c.arguments[1]);
    ConfigureTrace();
    const Outcome outcome = Run(c.arguments);
    ASSERT_TRUE(WIFEXITED(outcome.status)) << "status " << outcome.status << "\n" << outcome.output;
    EXPECT_EQ(static_cast<signed char>(WEXITSTATUS(outcome.status)), c.exit_code) << outcome.output;
  }
  // The runs that logged (the certificate's checks) wrote their trace where
  // the configuration names it, and closed it whole at exit.
  std::size_t traces = 0;
  for (const auto& entry : fs::directory_iterator(drive_c() / "Trace")) {
    if (entry.path().filename().string().rfind("agent_", 0) != 0) continue;
    ++traces;
    std::ifstream in(entry.path());
    std::string line, last;
    while (std::getline(in, line)) last = line;
    EXPECT_NE(last.find("[logger]    end on"), std::string::npos) << entry.path() << ": " << last;
  }
  EXPECT_GE(traces, 1u);
}

}  // namespace
}  // namespace agent::testing
