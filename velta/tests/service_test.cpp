// The main service as a real process started by the service manager.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/base/testing/host_root_test.h"
#include "platform/etw/host.h"
#include "platform/etw/tdh.h"
#include "platform/fs/path.h"
#include "platform/rpc/rpc.h"
#include "platform/rpc/server.h"
#include "platform/scm/service_database.h"
#include "platform/scm/testing/fake_service.h"
#include "velta/service.h"

namespace {

using namespace platform::scm;
namespace scmt = platform::scm::testing;

class VeltaServiceTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    // As hostctl init prepares a host: the security auditing and WMI activity
    // providers are installed and the system session runs (logon reporting
    // needs both, the WMI activity subscription its provider).
    for (const char* manifest : {"security-auditing.man", "wmi-activity.man"}) {
      ASSERT_EQ(platform::etw::InstallManifest(std::filesystem::path(ETW_MANIFEST_DIR) / manifest),
                0u)
          << manifest;
    }
    ASSERT_EQ(platform::etw::InitHost(), 0u);
    ASSERT_EQ(OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS, &manager_), ERROR_SUCCESS);
    auto folder = platform::fs::ToHostPath(L"C:\\Program Files\\Velta");
    std::filesystem::create_directories(folder);
    std::filesystem::create_symlink(VELTA_PATH, folder / "velta.exe");
    QueryServiceConfigW config;
    config.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    config.dwStartType = SERVICE_DEMAND_START;
    config.lpBinaryPathName = L"\"C:\\Program Files\\Velta\\velta.exe\"";
    config.lpDisplayName = L"velta";
    ASSERT_EQ(CreateService(manager_, L"velta", config, true), ERROR_SUCCESS);
  }
  void TearDown() override {
    scmt::StopAllServices();
    HostRootTest::TearDown();
  }

  ScManager manager_;
};

TEST_F(VeltaServiceTest, StartsThroughTheManagerServesItsEndpointAndStops) {
  ScService service;
  ASSERT_EQ(OpenService(manager_, L"velta", SERVICE_ALL_ACCESS, &service), ERROR_SUCCESS);
  ASSERT_EQ(StartService(service), ERROR_SUCCESS);
  ASSERT_TRUE(scmt::WaitForServiceState(L"velta", SERVICE_RUNNING));
  // RUNNING is reported twice: first without controls, then stoppable. The
  // controls arrive once the start completed.
  ServiceStatusProcess status;
  for (int i = 0; i < 2000; ++i) {
    ASSERT_EQ(QueryServiceStatusEx(service, &status), ERROR_SUCCESS);
    if (status.dwControlsAccepted != 0) break;
    scmt::WaitForServiceState(L"velta", SERVICE_STOPPED, 5);
  }
  EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
  EXPECT_EQ(status.dwControlsAccepted, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
  EXPECT_EQ(status.dwCheckPoint, 0u);

  // The control interface binds; its procedures come with the control interface.
  std::wstring text;
  ASSERT_EQ(platform::rpc::RpcStringBindingCompose(nullptr, L"ncalrpc", nullptr, L"velta", nullptr,
                                                   &text),
            0u);
  platform::rpc::BindingHandle binding;
  ASSERT_EQ(platform::rpc::RpcBindingFromStringBinding(text, &binding), 0u);
  std::vector<std::uint8_t> out;
  EXPECT_EQ(platform::rpc::RpcCall(binding, Service::kControlInterface, 0, nullptr, {}, &out),
            RPC_S_PROCNUM_OUT_OF_RANGE);
  platform::rpc::RpcBindingFree(&binding);

  ServiceStatus after;
  ASSERT_EQ(ControlService(service, SERVICE_CONTROL_STOP, &after), ERROR_SUCCESS);
  EXPECT_EQ(after.dwCurrentState, SERVICE_STOP_PENDING);
  EXPECT_GE(after.dwCheckPoint, 1u);
  ASSERT_TRUE(scmt::WaitForServiceState(L"velta", SERVICE_STOPPED));
  ASSERT_EQ(QueryServiceStatusEx(service, &status), ERROR_SUCCESS);
  EXPECT_EQ(status.dwWin32ExitCode, 0u);
  EXPECT_EQ(status.dwServiceSpecificExitCode, 0u);
}

// The console form: SIGINT becomes a stop, the run ends with exit code 0.
TEST_F(VeltaServiceTest, ForegroundRunStopsOnSigint) {
  const std::string log = (host_root() / "foreground.txt").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  char program[] = VELTA_PATH;
  char foreground[] = "--foreground";
  char* argv[] = {program, foreground, nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, program, &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  auto text = [&log] {
    std::ifstream in(log);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (text().find("sent product start notification") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_NE(text().find("sent product start notification"), std::string::npos) << text();
  ::kill(pid, SIGINT);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string out = text();
  EXPECT_NE(out.find("Service::ServiceCtrl: system forced service to stop"), std::string::npos);
  EXPECT_NE(out.find("Event Notifier: product stopped"), std::string::npos);
  EXPECT_NE(out.find("Service::ServiceMain: status sent, status=1, win32code=0"),
            std::string::npos);
}

// A start that fails (here the endpoint is held by another program, which is
// left alone) closes what it made and reports the failure: exit code 1 in the
// console, STOPPED with 1066 and the RPC status under the manager.
TEST_F(VeltaServiceTest, FailedStartShutsTheAgentDownAndReportsTheError) {
  platform::rpc::Server holder(L"velta");
  ASSERT_EQ(holder.Listen(), 0u);

  ScService service;
  ASSERT_EQ(OpenService(manager_, L"velta", SERVICE_ALL_ACCESS, &service), ERROR_SUCCESS);
  ASSERT_EQ(StartService(service), ERROR_SUCCESS);
  ASSERT_TRUE(scmt::WaitForServiceState(L"velta", SERVICE_STOPPED));
  ServiceStatusProcess status;
  ASSERT_EQ(QueryServiceStatusEx(service, &status), ERROR_SUCCESS);
  EXPECT_EQ(status.dwWin32ExitCode, ERROR_SERVICE_SPECIFIC_ERROR);
  EXPECT_EQ(status.dwServiceSpecificExitCode, platform::rpc::RPC_S_DUPLICATE_ENDPOINT);

  const std::string log = (host_root() / "failed.txt").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  char program[] = VELTA_PATH;
  char foreground[] = "--foreground";
  char* argv[] = {program, foreground, nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, program, &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  int exit_status = 0;
  ASSERT_EQ(::waitpid(pid, &exit_status, 0), pid);
  ASSERT_TRUE(WIFEXITED(exit_status));
  EXPECT_EQ(WEXITSTATUS(exit_status), 1);
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  const std::string out = text.str();
  EXPECT_NE(out.find("Service::ServiceStart: error occured: "), std::string::npos) << out;
  EXPECT_NE(out.find("Event Notifier: product stopped"), std::string::npos);
  EXPECT_NE(out.find("win32code=1066, serviceCode=1740"), std::string::npos);
}

}  // namespace
