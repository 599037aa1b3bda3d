// The gate agent without the main service: every handler logs its failure
// and lets nothing out, the first initialisation retries on its timer, and
// the names of its log texts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "dorran/dorran_log.h"
#include "dorran/orsaserveragent.h"
#include "dorran/orsaserverproxy.h"
#include "dorran/tests/installed_service.h"
#include "dorran/tests/task_events.h"
#include "dorran/trace_setup.h"
#include "logging/testing/capture_sink.h"
#include "logging/trace_configuration.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/text.h"
#include "settings/tasks/task_type.h"
#include "tool/http/testing/central_server.h"
#include "tool/system/velta_error.h"

namespace VELTA {
namespace {

// Zero has a name of its own in the task and settings tables, while numbers outside a table give
// an "Invalid ..." text, so a log line still gets a readable word. Settings and policy sections do
// not share one table: 31 is "ProxyProvider" as a settings section and invalid as a policy
// section, while 25 is "SecurityCenter" in both.
TEST(GateAgentNames, StatesTypesAndSectionsAreWrittenByName) {
  struct Case {
    // An owning string, because the wide task names are converted into temporaries that would be
    // gone before the loop compares them.
    std::string got;
    const char* name;
  };
  const Case cases[] = {
      {platform::WideToUtf8(OrsaGateAgent::TaskStateLogName(0)), "Unknown"},
      {platform::WideToUtf8(OrsaGateAgent::TaskStateLogName(5)), "Stopped"},
      {platform::WideToUtf8(OrsaGateAgent::TaskStateLogName(9)), "Completed"},
      {platform::WideToUtf8(OrsaGateAgent::TaskStateLogName(10)), "Invalid Task State"},
      {platform::WideToUtf8(OrsaGateAgent::TaskTypeLogName(0)), "Unknown"},
      {platform::WideToUtf8(OrsaGateAgent::TaskTypeLogName(0x1006)), "ScanIoC"},
      {platform::WideToUtf8(OrsaGateAgent::TaskTypeLogName(0x1007)), "ScanYara"},
      {platform::WideToUtf8(OrsaGateAgent::TaskTypeLogName(0x1008)), "CreateMemoryDump"},
      {platform::WideToUtf8(OrsaGateAgent::TaskTypeLogName(0x100A)), "UpdateModules"},
      {platform::WideToUtf8(OrsaGateAgent::TaskTypeLogName(0x2000)), "Invalid Task Type"},
      {OrsaGateAgent::SettingsSectionLogName(0), "Unknown"},
      {OrsaGateAgent::SettingsSectionLogName(21), "ThreatsNotification"},
      {OrsaGateAgent::SettingsSectionLogName(25), "SecurityCenter"},
      {OrsaGateAgent::SettingsSectionLogName(31), "ProxyProvider"},
      {OrsaGateAgent::SettingsSectionLogName(9), "Invalid Settings Section"},
      {OrsaGateAgent::SettingsSectionLogName(32), "Invalid Settings Section"},
      {OrsaGateAgent::PolicySectionLogName(31), "Invalid Policy Section"},
      {OrsaGateAgent::PolicySectionLogName(25), "SecurityCenter"},
      {OrsaGateAgent::PolicySectionLogName(4), "MessageBroker"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.name);
}

class GateAgentTest : public platform::testing::HostRootTest {
 protected:
  // The last argument of setenv replaces a value inherited from the environment, so the short
  // waits hold however the tests are started.
  static void SetUpTestSuite() {
    // The first initialisation every 50 ms instead of 10 s and 20 s.
    ::setenv("VELTA_TEST_DORRAN_TIMERS", "50,50,100", 1);
  }
  // The agent reads the variable at each timer start: later suites of the
  // same run get the real waits.
  static void TearDownTestSuite() { ::unsetenv("VELTA_TEST_DORRAN_TIMERS"); }
  // Level 500 has to be on before a test opens its capture: the tests count lines that begin with
  // 500 as well as those with 200 and 400.
  void SetUp() override {
    HostRootTest::SetUp();
    dorran::LogEnabled(500);
  }
};

// One agent and one capture serve the whole test, so the counts add up from step to step. A new
// step that logs a failure changes the totals expected after it.
TEST_F(GateAgentTest, WithoutTheMainServiceEveryHandlerLogsItsFailureAndNothingEscapes) {
  OrsaGateAgent agent;
  logging::testing::ScopedCapture log("dorran");
  try {
    agent.GetProductProxy();
    ADD_FAILURE() << "no product proxy yet";
  } catch (const ProductError& e) {
    // The handlers append this same description to their own log lines below, after "Failed to
    // handle new task state: " and the like.
    EXPECT_EQ(e.code(), 30u);
    EXPECT_STREQ(e.context()->description().c_str(), "VELTA is unavailable");
  }
  EXPECT_THROW(agent.GetServerProxy(), ProductError);

  // Unreachable: retried.
  EXPECT_TRUE(agent.OnTaskStateChanged(testing::TaskChange(BL::TaskType::GetFile, 9)));
  EXPECT_EQ(log->Count("500 Task state changed: Completed, type = GetFile, name = n, ptid = p, "
                       "rtid = r"),
            1u);
  EXPECT_EQ(log->Count("200 Failed to handle new task state: VELTA is unavailable"), 1u);

  // Section 4 is one the agent applies, so it needs the product and fails. Section 2 below is
  // logged as skipped at level 500 and adds no failure line.
  agent.OnSettingsChanged(4);
  EXPECT_EQ(log->Count("500 Settings changed: MessageBroker"), 1u);
  EXPECT_EQ(log->Count("200 Failed to apply settings: VELTA is unavailable"), 1u)
      << ::testing::PrintToString(log->lines());
  agent.OnSettingsChanged(2);
  EXPECT_EQ(log->Count("500 Settings change skipped: CreateProcessNotification"), 1u);
  // 31 is missing from the policy table, so the change is skipped under the invalid name, whereas
  // 23 below is tried and fails.
  agent.OnPolicyActivated(31);
  EXPECT_EQ(log->Count("500 Policy settings change skipped: Invalid Policy Section"), 1u);
  agent.OnPolicyActivated(23);
  EXPECT_EQ(log->Count("200 Failed to apply policy settings: VELTA is unavailable"), 1u);
  // Maintenance only reads the tracing configuration again.
  agent.OnSettingsChanged(12);
  // One failure each from the task state, settings section 4 and policy section 23 makes 3, which
  // shows that 2, 31 and 12 added none. The text is found anywhere in a line, so this check must
  // stay ahead of the capture and synchronize failures below.
  EXPECT_EQ(log->Count("Failed to"), 3u);

  agent.OnProductStarted();
  EXPECT_EQ(log->Count("200 VELTA failed to start: "), 1u);
  // The timer callbacks are static and take the agent as their argument. Calling them directly
  // runs one tick on the test's own thread, with no timer and no wait.
  OrsaGateAgent::OnFirstInitTimer(&agent);
  EXPECT_EQ(log->Count("200 Failed to capture state: "), 1u);
  EXPECT_FALSE(agent.Captured());
  OrsaGateAgent::OnSyncTimer(&agent);
  EXPECT_EQ(log->Count("200 Failed to synchronize (get) tasks and settings: ORSA server is "
                       "unavailable"),
            1u);
  agent.OnProductStopped();
  EXPECT_EQ(log->Count("400 VELTA stopped."), 1u);
}

TEST_F(GateAgentTest, TheFirstInitialisationTriesAgainOnItsTimerUntilUnsubscribed) {
  auto agent = std::make_unique<OrsaGateAgent>();
  logging::testing::ScopedCapture log("dorran");
  agent->SubscribeProductEvents();
  // A second failure line is awaited because the first alone would not prove that the timer
  // started another try.
  EXPECT_TRUE(log->WaitFor("200 Failed to capture state: ", 2));
  agent->UnsubscribeProductEvents();
  // Read after the unsubscribe, since the number of earlier ticks depends on timing. The
  // comparison at the end holds only if no tick is still running when UnsubscribeProductEvents
  // returns.
  const std::size_t tries = log->Count("Failed to capture state: ");
  agent->UnsubscribeProductEvents();  // the stop may ask twice
  agent.reset();
  EXPECT_EQ(log->Count("Failed to capture state: "), tries) << "no tick after the unsubscribe";
}

TEST_F(GateAgentTest, AnAgentOfTheRetryListAloneSubscribesToNothing) {
  OrsaGateAgent agent([](const Events::TaskStateChanged&) { return false; });
  // An agent built from the callback alone refuses to subscribe with a logic_error, yet
  // unsubscribing it must still go through without an exception.
  EXPECT_THROW(agent.SubscribeProductEvents(), std::logic_error);
  agent.UnsubscribeProductEvents();
}

}  // namespace
}  // namespace VELTA

namespace VELTA {
namespace {

class TraceSetupTest : public platform::testing::HostRootTest {};

// What a Maintenance change runs: the trace follows the configuration's
// latest text.
TEST_F(TraceSetupTest, ConfiguringAgainMovesTheTraceToTheNewFolder) {
  // Both folders must exist before the trace is configured, because the folder sink does not
  // create them.
  for (const char* folder : {"T1", "T2"}) std::filesystem::create_directories(drive_c() / folder);
  testing::SetTraceConfiguration(L"C:\\T1\\");
  Shared::ConfigureTracing();
  dorran::Log(400, "first line");
  testing::SetTraceConfiguration(L"C:\\T2\\");
  Shared::ConfigureTracing();
  dorran::Log(400, "second line");
  // The trace is turned off before the folders are read, so the files are no longer being written
  // while their text is collected.
  logging::apply_trace_configuration(L"logging=off");
  auto text = [&](const char* folder) {
    std::string all;
    // The files are joined whatever their names, so the test does not depend on how the sink names
    // them.
    for (const auto& e : std::filesystem::directory_iterator(drive_c() / folder))
      all += http::testing::ReadFile(e.path().string());
    return all;
  };
  EXPECT_NE(text("T1").find("first line"), std::string::npos);
  // The new configuration replaces the old one: a trace that wrote to both folders would leave the
  // second line here too.
  EXPECT_EQ(text("T1").find("second line"), std::string::npos);
  EXPECT_NE(text("T2").find("second line"), std::string::npos) << text("T2");
}

}  // namespace
}  // namespace VELTA
