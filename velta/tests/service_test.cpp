// The main service as a real process started by the service manager.
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "platform/base/testing/host_root_test.h"
#include "platform/fs/path.h"
#include "platform/rpc/rpc.h"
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

}  // namespace
