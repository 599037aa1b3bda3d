/*
 * Checks how the controller follows the main service and what it tells the core. Some tests hand
 * product events straight to a ProductEventConsumer; others start the monitoring, which opens the
 * service and listens to its real-time event session on a thread of its own. Either way the
 * reports end in one RecordingNotifier, whose list of calls gives their order. Since the
 * monitoring works on another thread, those tests wait for a log line or a state before they go
 * on, and stop the monitoring before they compare the calls.
 */
#include "connector/application_state_controller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "cvn/source/connector/tests/connector_testing.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/testing/wait.h"
#include "platform/etw/etw.h"
#include "platform/scm/testing/fake_service.h"

namespace VELTA::CVN::Facade {
namespace {

// Plays both roles the controller needs, so state reports and shutdown requests land in one list
// and their relative order can be checked. The mutex is there because reports may come from the
// monitoring thread while a test reads the list.
class RecordingNotifier : public ApplicationStateNotifier, public ProductStateController {
 public:
  void ApplicationStateChanged(int state) override {
    // Recorded before the throw, so a test can see that a failing notification was attempted.
    Record("state " + std::to_string(state));
    if (fail == 1) throw std::runtime_error("agent gone");
    if (fail == 2) throw 1;
  }
  void RtpStateChanges(int state, int error_code) override {
    Record("rtp " + std::to_string(state) + " " + std::to_string(error_code));
  }
  std::int16_t Shutdown() override {
    Record("shutdown");
    // A value other than success, so that the log line in the shutdown test can only match if the
    // result is passed on.
    return -1;
  }
  // Returns a copy made under the lock; a reference would let the caller read the list while
  // another thread adds to it.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void Record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;

 public:
  std::atomic<int> fail{0};  // 1: a standard exception, 2: another
};

// Everything but the id is zero, which is enough for handing events to the consumer without a
// session.
EVENT_RECORD Event(USHORT id) {
  EVENT_RECORD record{};
  record.EventHeader.EventDescriptor.Id = id;
  return record;
}

class ApplicationStateControllerTest : public platform::testing::HostRootTest {
 protected:
  void TearDown() override {
    // The controller goes first, while the notifier it refers to, the services and the host root
    // still exist.
    controller_.reset();
    platform::scm::testing::StopAllServices();
    HostRootTest::TearDown();
  }

  // The order of these members matters: the capture and the notifier are constructed before the
  // controller that uses them, and destroyed after it.
  testing::ScopedCapture capture_;
  RecordingNotifier notifier_;
  std::unique_ptr<ApplicationStateControllerImpl> controller_ =
      std::make_unique<ApplicationStateControllerImpl>(TracerProvider(), L"velta", notifier_,
                                                       notifier_);
};

TEST_F(ApplicationStateControllerTest, ProductEventsMoveTheStateAndReportEachChangeOnce) {
  ProductEventConsumer consumer(*controller_);
  consumer.OnEvent(Event(2));  // stopped while stopped: nothing to report
  EXPECT_TRUE(notifier_.calls().empty());
  // The event is logged even though nothing is reported. The 1 in this line is not the application
  // state, which is 0 when stopped.
  EXPECT_EQ(capture_.sink().count("500 Application status changed to 1"), 1u);

  consumer.OnEvent(Event(1));
  EXPECT_EQ(notifier_.calls(), (std::vector<std::string>{"state 1", "rtp 1 0"}));
  EXPECT_EQ(controller_->GetApplicationState(), 1);
  EXPECT_EQ(controller_->GetRtpState(), 1);

  consumer.OnEvent(Event(1));  // started again: the core sees the stop first
  consumer.OnEvent(Event(7));
  // Events 1 and 7 together add four calls, a stop pair and then a start pair; a repeated start is
  // not swallowed as no change.
  EXPECT_EQ(notifier_.calls(), (std::vector<std::string>{"state 1", "rtp 1 0", "state 0", "rtp 2 0",
                                                         "state 1", "rtp 1 0"}));
  consumer.OnEvent(Event(2));
  EXPECT_EQ(controller_->GetApplicationState(), 0);
  EXPECT_EQ(controller_->GetRtpState(), 2);
}

// A state event runs on the session's thread: what the notification throws
// is logged there and goes no further.
TEST_F(ApplicationStateControllerTest, AFailingNotificationStaysInsideTheStateEvent) {
  ProductEventConsumer consumer(*controller_);
  notifier_.fail = 1;
  consumer.OnEvent(Event(1));
  notifier_.fail = 2;
  consumer.OnEvent(Event(2));
  // No rtp call appears, as the exception leaves before the second report. The state has moved all
  // the same: the stop after the failed start is still seen as a change.
  EXPECT_EQ(notifier_.calls(), (std::vector<std::string>{"state 1", "state 0"}));
  EXPECT_EQ(capture_.sink().count("200 ProductEventConsumer: state event failed: agent gone"), 1u);
  EXPECT_EQ(
      capture_.sink().count("200 ProductEventConsumer: state event failed: unknown exception"), 1u);
}

TEST_F(ApplicationStateControllerTest, MonitoringEndsQuietlyWithoutTheService) {
  controller_->StartMonitoring();
  // Waits for the thread to end by itself, so the line cannot be the result of StopMonitoring.
  // 1060 below is the Windows error for a service that does not exist.
  ASSERT_TRUE(platform::testing::WaitUntil(
      [&] { return capture_.sink().count("Monitoring thread stopped") == 1; }));
  controller_->StopMonitoring();
  EXPECT_EQ(capture_.sink().count("500 OpenSC Manager result: 0"), 1u);
  EXPECT_EQ(capture_.sink().count("500 Open service : velta result: 1060"), 1u);
  EXPECT_EQ(controller_->GetApplicationState(), 0);
  EXPECT_TRUE(notifier_.calls().empty());
}

// A monitoring whose thread ended by itself is started again by the next
// start, without a stop between (the integration's second start).
TEST_F(ApplicationStateControllerTest, AStartAfterAMonitoringThatEndedByItselfMonitorsAgain) {
  controller_->StartMonitoring();
  ASSERT_TRUE(platform::testing::WaitUntil(
      [&] { return capture_.sink().count("Monitoring thread stopped") == 1; }));
  // Installed only after the first thread has ended, so the first open fails and only the second
  // can log result 0.
  ASSERT_EQ(platform::scm::testing::InstallInProcessFake(L"velta", {}), ERROR_SUCCESS);
  controller_->StartMonitoring();
  ASSERT_TRUE(platform::testing::WaitUntil(
      [&] { return capture_.sink().count("500 Open service : velta result: 0") == 1; }));
  controller_->StopMonitoring();
  EXPECT_EQ(capture_.sink().count("500 Monitoring thread started"), 2u);
}

class Ignore : public etw::consumer {
 public:
  void OnEvent(const EVENT_RECORD&) override {}
};

// Global because the provider callback is a plain function registered without a context, and
// atomic because it may run on another thread. The test sets it to zero before registering.
std::atomic<int> g_capture_requests{0};

void OnProviderControl(LPCGUID, ULONG control, UCHAR, ULONGLONG, ULONGLONG,
                       EVENT_FILTER_DESCRIPTOR*, PVOID) {
  if (control == EVENT_CONTROL_CODE_CAPTURE_STATE) ++g_capture_requests;
}

TEST_F(ApplicationStateControllerTest, FollowsTheServiceThroughItsRealTimeSession) {
  ASSERT_EQ(platform::scm::testing::InstallInProcessFake(L"velta", {}), ERROR_SUCCESS);
  g_capture_requests = 0;
  REGHANDLE provider = 0;
  ASSERT_EQ(EventRegister(&kProductProviderGuid, OnProviderControl, nullptr, &provider), 0u);
  // The main service's session, as its event notifier keeps it.
  etw::tracer session(kProductSessionName, etw::tracer_mode::both);
  etw::subscription everything(kProductProviderGuid);
  everything.consumers.push_back(std::make_shared<Ignore>());
  session.turn_on(everything);
  session.start();

  controller_->StartMonitoring();
  // The service answers a capture-state request with its current state.
  ASSERT_TRUE(platform::testing::WaitUntil([] { return g_capture_requests.load() > 0; }));
  EVENT_DESCRIPTOR started{};
  started.Id = 1;
  started.Keyword = 0x1;
  started.Level = 4;
  ASSERT_EQ(EventWrite(provider, &started, 0, nullptr), 0u);
  // Waiting for each state before the next event keeps the start and the stop apart.
  ASSERT_TRUE(
      platform::testing::WaitUntil([&] { return controller_->GetApplicationState() == 1; }));

  // A copy with only the id changed, so both events carry the same keyword and level.
  EVENT_DESCRIPTOR stopped = started;
  stopped.Id = 2;
  ASSERT_EQ(EventWrite(provider, &stopped, 0, nullptr), 0u);
  ASSERT_TRUE(
      platform::testing::WaitUntil([&] { return controller_->GetApplicationState() == 0; }));
  controller_->StopMonitoring();
  EXPECT_NO_THROW(session.query_session());  // the monitoring left the session alone
  session.turn_off();
  EventUnregister(provider);

  // One pair for the start and one for the stop: the capture-state request by itself adds no
  // report, since this provider does not answer it with an event.
  EXPECT_EQ(notifier_.calls(),
            (std::vector<std::string>{"state 1", "rtp 1 0", "state 0", "rtp 2 0"}));
  EXPECT_EQ(capture_.sink().count("500 captured result=0x0"), 1u);
  EXPECT_EQ(capture_.sink().count("Monitoring thread stopped"), 1u);
  EXPECT_EQ(capture_.sink().count("subscride to product events failed"), 0u);
}

TEST_F(ApplicationStateControllerTest, StopApplicationAsksForShutdownAndLogsTheResult) {
  controller_->StopApplication();
  EXPECT_EQ(notifier_.calls(), (std::vector<std::string>{"shutdown"}));
  EXPECT_EQ(capture_.sink().count("500 Stop application action result = -1"), 1u);
}

// Nothing monitors here, so the single "state 1" comes from StartApplication itself. Two calls
// give two end lines, but only one real start and one "already started".
TEST_F(ApplicationStateControllerTest, StartApplicationOfARunningServiceReportsItRunning) {
  ASSERT_EQ(platform::scm::testing::InstallInProcessFake(L"velta", {}), ERROR_SUCCESS);
  controller_->StartApplication();
  ASSERT_TRUE(
      platform::scm::testing::WaitForServiceState(L"velta", platform::scm::SERVICE_RUNNING));
  controller_->StartApplication();
  EXPECT_EQ(notifier_.calls(), (std::vector<std::string>{"state 1"}));
  EXPECT_EQ(capture_.sink().count("200 Start application succided"), 1u);
  EXPECT_EQ(capture_.sink().count("500 Application already started"), 1u);
  EXPECT_EQ(capture_.sink().count("500 Start application action end"), 2u);
}

}  // namespace
}  // namespace VELTA::CVN::Facade
