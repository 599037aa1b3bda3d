/*
 * Checks how the control interface stops the agent service and switches its launch protection,
 * using in-process fake services. Tests install velta and, for launch protection, qvelaml, make
 * the service manager fail where needed, and then call through client_. Besides the answer they
 * look at what is left behind: the service's state, agent_.stoppable, the NoPPL registry value and
 * the log lines.
 */
#include "logging/testing/capture_sink.h"
#include "platform/base/os_identity.h"
#include "platform/registry/registry.h"
#include "platform/scm/service_database.h"
#include "platform/scm/testing/fake_service.h"
#include "velta/control/tests/control_fixture.h"

namespace VELTA::BL {
namespace {

using namespace control_testing;
namespace scm = platform::scm;
namespace reg = platform::registry;

class ServiceProceduresTest : public ControlInterfaceTest {
 protected:
  void SetUp() override {
    ControlInterfaceTest::SetUp();
    ASSERT_EQ(client_.RegisterClient(), 0);
  }
  void TearDown() override {
    // Ends the services while the fixture is still whole, including one whose stop was made to
    // stall.
    scm::testing::StopAllServices();
    ControlInterfaceTest::TearDown();
  }
  static scm::ScService Open(const std::wstring& name) {
    scm::ScManager manager;
    // EXPECT and not ASSERT, which cannot be used in a function that returns a value. A failed
    // open is recorded and the caller goes on.
    EXPECT_EQ(scm::OpenSCManager(nullptr, nullptr, scm::SC_MANAGER_ALL_ACCESS, &manager),
              ERROR_SUCCESS);
    scm::ScService service;
    EXPECT_EQ(scm::OpenService(manager, name, scm::SERVICE_ALL_ACCESS, &service), ERROR_SUCCESS);
    return service;
  }
  static void Install(const std::wstring& name, const scm::testing::FakeServiceScript& script = {}) {
    ASSERT_EQ(scm::testing::InstallInProcessFake(name, script), ERROR_SUCCESS);
  }
  static void Start(const std::wstring& name, const scm::testing::FakeServiceScript& script = {}) {
    Install(name, script);
    ASSERT_EQ(scm::StartService(Open(name)), ERROR_SUCCESS);
    // Waits for RUNNING so that a stop sent next does not meet a service that is still starting.
    ASSERT_TRUE(scm::testing::WaitForServiceState(name, scm::SERVICE_RUNNING));
  }
  static DWORD State(const std::wstring& name) {
    scm::ServiceStatus status;
    EXPECT_EQ(scm::QueryServiceStatus(Open(name), &status), ERROR_SUCCESS);
    return status.dwCurrentState;
  }
  static DWORD Protection(const std::wstring& name) {
    scm::ServiceConfig2 info;
    EXPECT_EQ(scm::QueryServiceConfig2(Open(name), scm::SERVICE_CONFIG_LAUNCH_PROTECTED, &info),
              ERROR_SUCCESS);
    return info.launch_protected;
  }
  // Windows 8.1, where launch protection exists, with both services installed.
  static void ProtectableServices() {
    // Only the version changes; the rest of the current identity is kept.
    platform::OsIdentity id = platform::GetOsIdentity();
    id.major_version = 6;
    id.minor_version = 3;
    platform::SetOsIdentity(id);
    Install(L"qvelaml");
    Install(L"velta");
  }
  // Gives no value when either the key or the entry is absent, which lets a test tell "never
  // written" from a written 0.
  static std::optional<DWORD> NoPpl() {
    HKEY key = nullptr;
    if (reg::RegOpenKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\LumetricaLab\\VELTA", 0, reg::KEY_READ,
                          &key) != ERROR_SUCCESS)
      return std::nullopt;
    DWORD value = 0;
    const LONG rc = reg::QueryDwordValue(key, L"NoPPL", &value);
    reg::RegCloseKey(key);
    return rc == ERROR_SUCCESS ? std::optional<DWORD>(value) : std::nullopt;
  }
  static void SetNoPpl(DWORD value) {
    HKEY key = nullptr;
    ASSERT_EQ(reg::RegCreateKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\LumetricaLab\\VELTA", 0,
                                  reg::KEY_ALL_ACCESS, &key, nullptr),
              ERROR_SUCCESS);
    reg::SetDwordValue(key, L"NoPPL", value);
    reg::RegCloseKey(key);
  }

  SystemMonitorAgentController client_;
};

TEST_F(ServiceProceduresTest, ShutdownStopsTheAgentServiceAndASecondOneWhileItStopsGets35) {
  scm::testing::FakeServiceScript script;
  script.stall_stop = true;  // stays STOP_PENDING until the tear-down
  Start(L"velta", script);
  EXPECT_EQ(client_.Shutdown(), 0);
  EXPECT_TRUE(agent_.stoppable);
  EXPECT_EQ(State(L"velta"), scm::SERVICE_STOP_PENDING);
  // Zero shows that the stop went through the service manager and not through the in-process way.
  EXPECT_EQ(agent_.in_process_stops.load(), 0);
  EXPECT_EQ(client_.Shutdown(), 35);
}

// Each failure of the stop, and the protection afterwards: given back unless
// the stop got under way.
TEST_F(ServiceProceduresTest, AFailedStopGivesTheProtectionBackAndMapsItsError) {
  struct Case {
    const char* what;
    bool installed;
    DWORD open_failure;     // of OpenSCManager
    DWORD control_failure;  // of ControlService
    DWORD in_process;       // the in-process stop's answer
    std::int16_t result;
    bool stoppable_after;
    int in_process_stops;
  };
  // The same access error ends differently by place. From OpenSCManager it answers 5 and nothing
  // more is tried; from ControlService it leads to the in-process stop, whose 0 gives 0 and whose
  // 1061 gives 35. 1053 means the stop is under way, so the answer is 0 and the service stays
  // stoppable. The remaining errors take the protection back.
  const Case cases[] = {
      {"no agent service", false, 0, 0, 0, 31, false, 0},
      {"manager refused", true, ERROR_ACCESS_DENIED, 0, 0, 5, false, 0},
      {"control refused, stopped in-process", true, 0, ERROR_ACCESS_DENIED, 0, 0, true, 1},
      {"control refused, in-process stop pending", true, 0, ERROR_ACCESS_DENIED, 1061, 35, false, 1},
      {"stop timed out: under way", true, 0, 1053, 0, 0, true, 0},
      {"not active", true, 0, 1062, 0, 35, false, 0},
      {"system shutting down", true, 0, 1115, 0, 35, false, 0},
      {"invalid name", true, 0, 123, 0, 31, false, 0},
      {"other", true, 0, 1052, 0, -1, false, 0},
  };
  for (const Case& c : cases) {
    if (c.installed) Install(L"velta");
    agent_.stoppable = false;
    agent_.in_process_stops = 0;
    agent_.in_process_answer = c.in_process;
    // Set after the installation, so that the client's Shutdown is the call that meets the
    // failure. A 0 in the table means none is set.
    if (c.open_failure) scm::testing::FailNextOpenSCManager(c.open_failure);
    if (c.control_failure) {
      scm::testing::FailNextCall(scm::testing::ScmCall::kControlService, c.control_failure);
    }
    logging::testing::ScopedCapture capture("bl");
    EXPECT_EQ(client_.Shutdown(), c.result) << c.what;
    // Every Windows error has its line, also the ones that count as done.
    EXPECT_EQ(capture.sink().Count("200 IRpcSystemMonitorAgentControl_Shutdown: error occured: "),
              c.in_process_stops == 1 && c.in_process == 0 ? 0u : 1u)
        << c.what;
    EXPECT_EQ(agent_.stoppable, c.stoppable_after) << c.what;
    EXPECT_EQ(agent_.in_process_stops.load(), c.in_process_stops) << c.what;
    if (c.installed) {
      // Removed so that the next case installs its own service afresh.
      ASSERT_EQ(scm::DeleteService(Open(L"velta")), ERROR_SUCCESS);
    }
  }
}

TEST_F(ServiceProceduresTest, AShutdownThatFindsTheServiceStoppableLeavesItSo) {
  // No service is installed, so the stop fails with 31. A failed stop goes back to the state it
  // found, and here that was already stoppable.
  agent_.stoppable = true;
  EXPECT_EQ(client_.Shutdown(), 31);
  EXPECT_TRUE(agent_.stoppable);
}

TEST_F(ServiceProceduresTest, AnAccountMayStopOnlyWithTheStopRightAndOnlyAsFarAsTheManagerLetsIt) {
  if (!RootOnly()) GTEST_SKIP() << "needs root to run a client under another account";
  Start(L"velta");
  Grant(L"0x20");
  // Without the stop right the answer is 9, and the service is not made stoppable even for a
  // moment, as the count of switches below confirms.
  EXPECT_EQ(Results(AsNobody({"raw:2", "raw:8"})), (std::vector<std::int16_t>{0, 9}));
  EXPECT_FALSE(agent_.stoppable);
  // With the right the manager still decides, as the caller: it does not open
  // for this account, and the protection comes back.
  Grant(L"0x2");
  EXPECT_EQ(Results(AsNobody({"raw:2", "raw:8"})), (std::vector<std::int16_t>{0, 5}));
  EXPECT_FALSE(agent_.stoppable);
  // One switch to stoppable and one back, both from the second attempt.
  EXPECT_EQ(agent_.stop_switches.load(), 2);
  EXPECT_EQ(State(L"velta"), scm::SERVICE_RUNNING);
}

TEST_F(ServiceProceduresTest, LaunchProtectionSwitchesTheAgentServiceAndNoPplOnlyWhenEnabling) {
  platform::OsIdentity id = platform::GetOsIdentity();
  id.major_version = 6;
  id.minor_version = 3;
  id.build_number = 9600;
  platform::SetOsIdentity(id);
  {
    logging::testing::ScopedCapture capture("bl");
    // Enabling needs qvelaml to be installed. Its absence leaves two lines, the specific one and
    // the general "failed" one.
    EXPECT_EQ(client_.LaunchProtectedAntimalwareLight(true), 31);  // no qvelaml
    EXPECT_EQ(capture.sink().Count("200 IRpcSystemMonitorAgentControl_LaunchProtectedAntimalwareLight:"
                                   " service qvelaml is not installed"),
              1u);
    EXPECT_EQ(capture.sink().Count("200 IRpcSystemMonitorAgentControl_LaunchProtectedAntimalwareLight"
                                   " failed: "),
              1u);
  }
  Install(L"qvelaml");
  Install(L"velta");
  // Starts at 1 so that the 0 written by enabling can be seen.
  SetNoPpl(1);
  EXPECT_EQ(client_.LaunchProtectedAntimalwareLight(true), 0);
  EXPECT_EQ(Protection(L"velta"), scm::SERVICE_LAUNCH_PROTECTED_ANTIMALWARE_LIGHT);
  // qvelaml only has to be there; its own protection is not changed.
  EXPECT_EQ(Protection(L"qvelaml"), scm::SERVICE_LAUNCH_PROTECTED_NONE);
  EXPECT_EQ(NoPpl(), std::optional<DWORD>(0));
  // Set to 1 again, so that a 0 written by disabling would show.
  SetNoPpl(1);
  EXPECT_EQ(client_.LaunchProtectedAntimalwareLight(false), 0);
  EXPECT_EQ(Protection(L"velta"), scm::SERVICE_LAUNCH_PROTECTED_NONE);
  EXPECT_EQ(NoPpl(), std::optional<DWORD>(1));
  // Below 6.3 the level does not exist: a failure, not success.
  id.minor_version = 2;
  platform::SetOsIdentity(id);
  EXPECT_EQ(client_.LaunchProtectedAntimalwareLight(true), -1);
}

TEST_F(ServiceProceduresTest, LaunchProtectionMapsTheManagersErrors) {
  ASSERT_NO_FATAL_FAILURE(ProtectableServices());
  // 123 and 1060 answer 31, and 1061, 1062 and 1115 answer 35. 1053 differs from Shutdown: there
  // it counts as a stop under way and gives 0, here it is a plain failure, -1.
  const std::pair<DWORD, std::int16_t> cases[] = {
      {2, 10}, {1053, -1}, {123, 31}, {1060, 31}, {1061, 35}, {1062, 35}, {1115, 35}, {5, 5}};
  for (const auto& [error, result] : cases) {
    // The failure holds for one call, so each round sets its own.
    scm::testing::FailNextOpenSCManager(error);
    EXPECT_EQ(client_.LaunchProtectedAntimalwareLight(false), result) << error;
  }
}

TEST_F(ServiceProceduresTest, LaunchProtectionChecksTheContextLikeEveryOtherProcedure) {
  ASSERT_NO_FATAL_FAILURE(ProtectableServices());
  // A context registered before another client set the password fails its check.
  SystemMonitorAgentController setter;
  // client_ was registered in SetUp, before this client sets the password, which makes its context
  // the older one.
  ASSERT_EQ(setter.RegisterClient(), 0);
  ASSERT_EQ(setter.SetSettings(11, SettingsBlob(PasswordOn(Digest(Wide(kPassword))))), 0);
  EXPECT_EQ(client_.LaunchProtectedAntimalwareLight(true), 15);
  EXPECT_EQ(Protection(L"velta"), scm::SERVICE_LAUNCH_PROTECTED_NONE);
  // Enabling would have written 0. No value at all, and no protection on velta, show that the
  // check comes before any change.
  EXPECT_EQ(NoPpl(), std::nullopt);
}

}  // namespace
}  // namespace VELTA::BL
