/*
 * Drives the --product and --ppl commands against an in-process fake service and the scripted
 * server of the base fixture, comparing exit codes, console text, log lines and the procedures the
 * server recorded. A test installs the fake with a set of accepted controls, starts it, may mark
 * it protected, and then runs a command line. Accepted controls and launch protection together
 * decide how a stop proceeds: through the service manager alone, through a request to become
 * stoppable, or through a shutdown call. Install has to come before the other helpers, because
 * they open the service by its name.
 */
#include <gtest/gtest.h>

#include "agent/tests/agent_fixture.h"
#include "platform/scm/service_database.h"
#include "platform/scm/testing/fake_service.h"

namespace agent::testing {
namespace {

namespace scm = platform::scm;

class ServiceControlTest : public AgentTest {
 protected:
  // The fakes stop while the base fixture is still up; in the reverse order they would still be
  // running during its teardown.
  void TearDown() override {
    scm::testing::StopAllServices();
    AgentTest::TearDown();
  }
  // The control bits decide what the commands see: SERVICE_ACCEPT_STOP gives a stoppable service,
  // 0 gives one that runs but takes no stop. With start_pending_forever the fake stays in the
  // start-pending state, so Start must then be told to wait for that state. A failed ASSERT leaves
  // only this helper, not the calling test.
  void Install(DWORD controls, bool start_pending_forever = false) {
    scm::testing::FakeServiceScript script;
    script.controls_accepted = controls;
    script.start_pending_forever = start_pending_forever;
    ASSERT_EQ(scm::testing::InstallInProcessFake(L"velta", script), ERROR_SUCCESS);
  }
  // The fake "velta" opened with all access; a refusal fails the test.
  scm::ScService Velta() {
    scm::ScManager manager;
    // EXPECT is used because ASSERT needs a function returning void, and this one returns the
    // handle.
    EXPECT_EQ(scm::OpenSCManager(nullptr, nullptr, scm::SC_MANAGER_ALL_ACCESS, &manager),
              ERROR_SUCCESS);
    scm::ScService service;
    EXPECT_EQ(scm::OpenService(manager, L"velta", scm::SERVICE_ALL_ACCESS, &service),
              ERROR_SUCCESS);
    return service;
  }
  // StartService can return before the service has reached its state, so the helper waits for the
  // state the caller names. A fake that stays start-pending needs SERVICE_START_PENDING here;
  // waiting for the default would fail.
  void Start(DWORD state = scm::SERVICE_RUNNING) {
    const scm::ScService service = Velta();
    ASSERT_EQ(scm::StartService(service), ERROR_SUCCESS);
    ASSERT_TRUE(scm::testing::WaitForServiceState(L"velta", state));
  }
  // Changes only the launch protection in the configuration. The service keeps its current state,
  // so tests can call this on a running fake and see the next command take another path.
  void Protect() {
    const scm::ScService service = Velta();
    scm::ServiceConfig2 info;
    info.launch_protected = scm::SERVICE_LAUNCH_PROTECTED_ANTIMALWARE_LIGHT;
    ASSERT_EQ(scm::ChangeServiceConfig2(service, scm::SERVICE_CONFIG_LAUNCH_PROTECTED, info),
              ERROR_SUCCESS);
  }
  DWORD State() {
    const scm::ScService service = Velta();
    scm::ServiceStatus status;
    EXPECT_EQ(scm::QueryServiceStatus(service, &status), ERROR_SUCCESS);
    return status.dwCurrentState;
  }
};

// The exit code alone tells the states apart: -5 is stopped, -3 is running and stoppable. The
// upper-case word in the second run shows that the action is matched without regard to case.
TEST_F(ServiceControlTest, StateReportsStoppedAndRunningServices) {
  Install(scm::SERVICE_ACCEPT_STOP);
  EXPECT_EQ(Run({"--product", "state"}), -5);
  EXPECT_EQ(Output(), "Service 'velta' is stopped\n");
  Start();
  EXPECT_EQ(Run({"--product", "STATE"}), -3);
  EXPECT_EQ(Output(), "Service 'velta' is running and stoppable\n");
  // The state comes from the service manager, so no procedure reaches the server.
  EXPECT_TRUE(server_->procedures().empty());
}

// The same running state gives -4 instead of -3 once the service accepts no stop control.
TEST_F(ServiceControlTest, StateOfANonStoppableOrPendingService) {
  Install(0);
  Start();
  EXPECT_EQ(Run({"--product", "state"}), -4);
  EXPECT_EQ(Output(), "Service 'velta' is running and not stoppable\n");
}

// A state that is neither stopped nor running has no text and no code of its own: the command
// prints nothing and returns 0.
TEST_F(ServiceControlTest, StateOfAStartPendingServiceIsSilent) {
  Install(scm::SERVICE_ACCEPT_STOP, true);
  Start(scm::SERVICE_START_PENDING);
  EXPECT_EQ(Run({"--product", "state"}), 0);
  EXPECT_EQ(Output(), "");
  // Neither stopped nor running: start and stop refuse.
  EXPECT_EQ(Run({"--product", "start"}), 9);
  EXPECT_EQ(Output(), "Invalid operation\n");
  // The state=2 in the log line is the value of SERVICE_START_PENDING.
  EXPECT_EQ(Run({"--product", "stop"}), 9);
  EXPECT_TRUE(Logged("200 Current service status is not running: state=2"));
}

TEST_F(ServiceControlTest, StartAndStopOfAnUnprotectedServiceUseOnlyTheServiceManager) {
  Install(scm::SERVICE_ACCEPT_STOP);
  EXPECT_EQ(Run({"--product", "start"}), 0);
  EXPECT_EQ(Output(), "");
  // The second start must meet a running service. Without this wait it could still find state 2,
  // while the log line below expects state 4, SERVICE_RUNNING.
  ASSERT_TRUE(scm::testing::WaitForServiceState(L"velta", scm::SERVICE_RUNNING));
  EXPECT_EQ(Run({"--product", "start"}), 9);
  EXPECT_TRUE(Logged("200 Service 'velta' status is not stopped: state=4"));

  EXPECT_EQ(Run({"--product", "stop"}), 0);
  EXPECT_EQ(Output(), "");
  // The state is read at once, without a wait, so the stop command itself must have waited until
  // the service was down.
  EXPECT_EQ(State(), scm::SERVICE_STOPPED);
  EXPECT_TRUE(Logged("400 Protected antimalware light: status=off"));
  EXPECT_TRUE(Logged("400 Service 'velta' was stopped successfully"));
  EXPECT_TRUE(server_->procedures().empty());
}

// One status can end in two ways. Status 15 without a password asks for one and returns -2, while
// 15 with a password means the password was refused and returns 8. Status 5 is a denial with code
// 8, and status 3 ends in the general error with code 2.
TEST_F(ServiceControlTest, StopOfANonStoppableServiceAsksTheServiceFirst) {
  Install(0);
  Start();
  struct Case {
    std::vector<const char*> password;
    std::int16_t status;
    int code;
    const char* output;
  } cases[] = {{{}, 15, -2, "Need password\n"},
               {{"--pwd", "wrong"}, 15, 8, "Access denied\n"},
               {{}, 5, 8, "Access denied\n"},
               {{}, 3, 2, "General error\n"}};
  for (const Case& c : cases) {
    server_->Answer<cr::MakeServiceStoppable>(c.status);
    std::vector<std::wstring> args = {L"--product", L"stop"};
    for (const char* a : c.password) args.push_back(platform::Utf8ToWide(a));
    // RunCommandLine is called directly here, so the console is emptied by hand; Output() must
    // hold the text of this case only.
    console_.str("");
    EXPECT_EQ(RunCommandLine(args), c.code) << c.output;
    EXPECT_EQ(Output(), c.output);
    EXPECT_TRUE(Logged("200 Unable to make stoppable: status=0x" + Hex(c.status)));
  }
  // Procedure 7 needs no registration.
  EXPECT_EQ(server_->procedures(), (std::vector<std::uint16_t>{7, 7, 7, 7}));
  // Call 1 belongs to the second case, the one with a password, which travels as the first field.
  EXPECT_EQ(std::get<std::wstring>(server_->calls()[1].fields[0]), L"wrong");
  // Four refused requests leave the service running, so the command does not go on to stop it
  // after a refusal.
  EXPECT_EQ(State(), scm::SERVICE_RUNNING);
}

// Protection takes precedence here: the fake accepts a stop, yet the command goes through the
// server and leaves the service manager's state as it was.
TEST_F(ServiceControlTest, StopOfAProtectedServiceAsksItToShutDown) {
  Install(scm::SERVICE_ACCEPT_STOP);
  Start();
  Protect();
  EXPECT_EQ(Run({"--product", "stop", "--pwd", "p"}), 0);
  EXPECT_EQ(server_->procedures(), (std::vector<std::uint16_t>{3, 8}));
  EXPECT_EQ(State(), scm::SERVICE_RUNNING);  // the command does not wait
  server_->Answer<cr::Shutdown>(5);
  EXPECT_EQ(Run({"--product", "stop"}), 8);
  EXPECT_EQ(Output(), "Access denied\n");
  EXPECT_TRUE(Logged("200 Unable to stop main service: status=0x5"));
  // Status 15 at registration, with no password given, ends in the same prompt and code as a
  // refused request to become stoppable.
  server_->Answer<cr::RegisterClient>(15);
  EXPECT_EQ(Run({"--product", "stop"}), -2);
  EXPECT_EQ(Output(), "Need password\n");
}

// Nothing is installed here, so opening the service fails with 1060 and the failure ends as exit
// code 2 with the call's name in the text.
TEST_F(ServiceControlTest, MissingServiceIsAnUnexpectedFailureNamingTheCallAndItsCode) {
  EXPECT_EQ(Run({"--product", "state"}), 2);
  const std::string output = Output();
  EXPECT_EQ(output.rfind("Unexpected result.\n", 0), 0u) << output;
  // ERROR_SERVICE_DOES_NOT_EXIST from the service manager's open.
  EXPECT_NE(output.find("error code 1060, query_service_status:OpenService failed\n"),
            std::string::npos)
      << output;
  // An unlisted word gives 4 and not the failure above, although the service is still absent, so
  // the word is checked before the service is opened.
  EXPECT_EQ(Run({"--product", "restart"}), 4);
  EXPECT_EQ(Output(), "Invalid argument\n");
}

TEST_F(ServiceControlTest, PplShowsTheProtection) {
  Install(scm::SERVICE_ACCEPT_STOP);
  Start();
  EXPECT_EQ(Run({"--ppl", "show"}), 0);
  EXPECT_EQ(Output(), "ppl.status=off\n");
  // Protection is read anew on each run, so the same running service now reports on.
  Protect();
  EXPECT_EQ(Run({"--ppl", "show"}), 0);
  EXPECT_EQ(Output(), "ppl.status=on\n");
  // Error 124 from the configuration query has a meaning of its own: exit code 10 with its own
  // text instead of the general failure.
  scm::testing::FailNextCall(scm::testing::ScmCall::kQueryServiceConfig2, 124);
  EXPECT_EQ(Run({"--ppl", "show"}), 10);
  EXPECT_EQ(Output(), "PPL not supported\n");
  // Each of the three runs registered, even though the answer itself comes from the service
  // manager.
  EXPECT_EQ(Registrations(), (std::vector<std::uint16_t>{2, 2, 2}));
  // Unlike stop, show does not turn status 15 into a password prompt; it returns 2 with a general
  // text. Only status 5 is reported as a denial.
  server_->Answer<cr::RegisterClient>(15);
  EXPECT_EQ(Run({"--ppl", "show"}), 2);
  EXPECT_EQ(Output(), "Unable to complete PPL operation\n");
  server_->Answer<cr::RegisterClient>(5);
  EXPECT_EQ(Run({"--ppl", "show"}), 8);
  EXPECT_EQ(Output(), "Access denied\n");
}

// Compare the first procedure with the next test: a stoppable service without a password gives 4,
// a non-stoppable one with a password gives 3. Procedure 58 follows in both.
TEST_F(ServiceControlTest, PplDisableRegistersByTheStoppableState) {
  Install(scm::SERVICE_ACCEPT_STOP);
  Start();
  EXPECT_EQ(Run({"--ppl", "disable"}), 0);
  EXPECT_EQ(Output(), "");
  EXPECT_EQ(server_->procedures(), (std::vector<std::uint16_t>{4, 58}));
  // The first field of the second call is the new switch value, 0 for disable.
  EXPECT_EQ(std::get<std::int64_t>(server_->calls()[1].fields[0]), 0);
  server_->Answer<cr::LaunchProtectedAntimalwareLight>(5);
  EXPECT_EQ(Run({"--ppl", "disable"}), 8);
  EXPECT_EQ(Output(), "Access denied\n");
}

TEST_F(ServiceControlTest, PplDisableOfANonStoppableServiceUsesThePassword) {
  Install(0);
  Start();
  EXPECT_EQ(Run({"--ppl", "disable", "--pwd", "p"}), 0);
  EXPECT_EQ(server_->procedures(), (std::vector<std::uint16_t>{3, 58}));
  // Only show and disable are accepted in these tests; enable is refused as an argument, with 4.
  EXPECT_EQ(Run({"--ppl", "enable"}), 4);
  EXPECT_EQ(Output(), "Invalid argument\n");
}

TEST_F(ServiceControlTest, PplReportsATransportFailureAsAGeneralFailure) {
  Install(scm::SERVICE_ACCEPT_STOP);
  Start();
  // With the server gone the call fails in the transport and brings back no status. The command
  // then prints nothing, and the reason is found only in the log.
  server_.reset();
  EXPECT_EQ(Run({"--ppl", "disable"}), 2);
  EXPECT_EQ(Output(), "");
  bool logged = false;
  // Only the start of the line is compared, because the text after it depends on the transport
  // error.
  for (const std::string& line : Log())
    logged = logged || line.rfind("200 RPC error occured: ", 0) == 0;
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace agent::testing
