#include <gtest/gtest.h>

#include "ipcclient/client_log.h"
#include "ipcclient/systemmonitoragentcontroller.h"
#include "logging/testing/capture_sink.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/scm/service_database.h"
#include "platform/scm/testing/fake_service.h"
#include "platform/security/token.h"

namespace VELTA {
namespace {

namespace scm = platform::scm;

class ServiceControlQueriesTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    ipcclient::LogEnabled(200);  // the channel is taken before a capture sets its level
    controller_ = std::make_unique<SystemMonitorAgentController>();
  }
  void TearDown() override {
    scm::testing::StopAllServices();
    platform::security::testing::SetCurrentProcessIdentity(std::nullopt);
    controller_.reset();
    HostRootTest::TearDown();
  }

  void StartFake(const std::wstring& name, DWORD controls) {
    scm::testing::FakeServiceScript script;
    script.controls_accepted = controls;
    ASSERT_EQ(scm::testing::InstallInProcessFake(name, script), ERROR_SUCCESS);
    scm::ScManager manager;
    ASSERT_EQ(scm::OpenSCManager(nullptr, nullptr, scm::SC_MANAGER_ALL_ACCESS, &manager),
              ERROR_SUCCESS);
    scm::ScService service;
    ASSERT_EQ(scm::OpenService(manager, name, scm::SERVICE_ALL_ACCESS, &service), ERROR_SUCCESS);
    ASSERT_EQ(scm::StartService(service), ERROR_SUCCESS);
    ASSERT_TRUE(scm::testing::WaitForServiceState(name, scm::SERVICE_RUNNING));
  }

  void SetLaunchProtection(DWORD value) {
    scm::ScManager manager;
    ASSERT_EQ(scm::OpenSCManager(nullptr, nullptr, scm::SC_MANAGER_ALL_ACCESS, &manager),
              ERROR_SUCCESS);
    scm::ScService service;
    ASSERT_EQ(scm::OpenService(manager, L"velta", scm::SERVICE_ALL_ACCESS, &service),
              ERROR_SUCCESS);
    scm::ServiceConfig2 info;
    info.launch_protected = value;
    ASSERT_EQ(scm::ChangeServiceConfig2(service, scm::SERVICE_CONFIG_LAUNCH_PROTECTED, info),
              ERROR_SUCCESS);
  }

  std::unique_ptr<SystemMonitorAgentController> controller_;
};

TEST_F(ServiceControlQueriesTest, RunningServiceThatAcceptsStopIsStoppableAndItsStatusIsLogged) {
  StartFake(L"velta", scm::SERVICE_ACCEPT_STOP | scm::SERVICE_ACCEPT_SHUTDOWN);
  logging::testing::ScopedCapture log("ipcclnt");
  bool stoppable = false;
  EXPECT_EQ(controller_->IsServiceStoppable(L"velta", stoppable), 0);
  EXPECT_TRUE(stoppable);
  ASSERT_EQ(log->lines().size(), 1u);
  const std::string dump = log->lines()[0];
  EXPECT_EQ(dump.rfind("400 Service status:\r\nName            : velta\r\n", 0), 0u) << dump;
  EXPECT_NE(dump.find("\r\nCurrentState    : 4\r\nAcceptedControl : 0x5\r\n"), std::string::npos)
      << dump;
  EXPECT_NE(dump.find("\r\nServiceFlags    : 0x0\r\n"), std::string::npos) << dump;
}

TEST_F(ServiceControlQueriesTest, ServiceThatRefusesStopIsNotStoppable) {
  StartFake(L"other", scm::SERVICE_ACCEPT_SHUTDOWN);
  bool stoppable = true;
  EXPECT_EQ(controller_->IsServiceStoppable(L"other", stoppable), 0);
  EXPECT_FALSE(stoppable);
}

TEST_F(ServiceControlQueriesTest, StatusQueryGrowsItsBufferWhenToldItIsTooSmall) {
  StartFake(L"velta", scm::SERVICE_ACCEPT_STOP);
  scm::testing::FailNextCall(scm::testing::ScmCall::kQueryServiceStatus, ERROR_INSUFFICIENT_BUFFER);
  bool stoppable = false;
  EXPECT_EQ(controller_->IsServiceStoppable(L"velta", stoppable), 0);
  EXPECT_TRUE(stoppable);
}

TEST_F(ServiceControlQueriesTest, FailuresGiveTheirCodesAndMessages) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::wstring service;
    std::int32_t code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"unknown service", [] {}, L"nothere", 31, "Unable to open service: service does not exist."},
      {"invalid name", [] {}, L"bad\\name", 31, "Unable to open service: service name is invalid."},
      {"manager refused", [] { scm::testing::FailNextOpenSCManager(ERROR_ACCESS_DENIED); },
       L"velta", 5, "Unable to open SCM: access is denied"},
      {"service refused",
       [] { scm::testing::FailNextCall(scm::testing::ScmCall::kOpenService, ERROR_ACCESS_DENIED); },
       L"velta", 5, "Unable to open service: access denied."},
      {"other open failure",
       [] { scm::testing::FailNextCall(scm::testing::ScmCall::kOpenService, 1072); }, L"velta", -1,
       "SystemMonitorAgentController::IsServiceStoppable() failed: "},
      {"status query failure",
       [] { scm::testing::FailNextCall(scm::testing::ScmCall::kQueryServiceStatus, 6); }, L"velta",
       -1, "SystemMonitorAgentController::IsServiceStoppable() failed: "},
  };
  StartFake(L"velta", scm::SERVICE_ACCEPT_STOP);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logging::testing::ScopedCapture log("ipcclnt");
    c.arrange();
    bool stoppable = false;
    EXPECT_EQ(controller_->IsServiceStoppable(c.service, stoppable), c.code);
    EXPECT_FALSE(stoppable);
    EXPECT_EQ(log->Count("200 " + c.message), 1u);
  }
}

TEST_F(ServiceControlQueriesTest, LaunchProtectionIsReadThroughTheRunTimeLookUp) {
  StartFake(L"velta", scm::SERVICE_ACCEPT_STOP);
  for (DWORD value :
       {scm::SERVICE_LAUNCH_PROTECTED_ANTIMALWARE_LIGHT,
        scm::SERVICE_LAUNCH_PROTECTED_WINDOWS_LIGHT, scm::SERVICE_LAUNCH_PROTECTED_NONE}) {
    SetLaunchProtection(value);
    bool light = value != scm::SERVICE_LAUNCH_PROTECTED_ANTIMALWARE_LIGHT;
    EXPECT_EQ(controller_->IsLaunchProtectedAntimalwareLight(light), 0);
    EXPECT_EQ(light, value == scm::SERVICE_LAUNCH_PROTECTED_ANTIMALWARE_LIGHT);
  }
}

TEST_F(ServiceControlQueriesTest, LaunchProtectionFailuresGiveTheirCodes) {
  bool light = false;
  {
    logging::testing::ScopedCapture log("ipcclnt");
    EXPECT_EQ(controller_->IsLaunchProtectedAntimalwareLight(light), 31);
    EXPECT_EQ(log->Count("200 Unable to open service: service does not exist."), 1u);
  }
  StartFake(L"velta", scm::SERVICE_ACCEPT_STOP);
  {
    logging::testing::ScopedCapture log("ipcclnt");
    scm::testing::FailNextCall(scm::testing::ScmCall::kQueryServiceConfig2, 1359);
    EXPECT_EQ(controller_->IsLaunchProtectedAntimalwareLight(light), 4);
    EXPECT_EQ(log->Count("200 Unable to query service config: error=0x54f"), 1u);
  }
  {
    // An account other than LocalSystem and Administrators cannot open the
    // manager with the rights asked for.
    platform::security::Identity user;
    user.uid = 4321;
    user.gid = 4321;
    platform::security::testing::SetCurrentProcessIdentity(user);
    logging::testing::ScopedCapture log("ipcclnt");
    EXPECT_EQ(controller_->IsLaunchProtectedAntimalwareLight(light), 5);
    EXPECT_EQ(log->Count("200 Unable to open SCM: access is denied"), 1u);
  }
  EXPECT_FALSE(light);
}

}  // namespace
}  // namespace VELTA
