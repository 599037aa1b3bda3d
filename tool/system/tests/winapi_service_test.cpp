// The service utilities against fake services of the service manager.
#include "tool/system/winapi_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cwchar>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/testing/host_root_test.h"
#include "platform/base/time.h"
#include "platform/scm/testing/fake_service.h"
#include "tool/system/bl_log.h"
#include "tool/system/error.h"

namespace winapi {
namespace {

namespace scm = platform::scm;
namespace scmt = platform::scm::testing;

// Time moves on only when it is read: every read of the tick count moves it
// 10 ms on. Waits of seconds pass in a few hundred reads, and how long the
// product waited depends on what it did, not on how busy the machine is (a
// clock moving by itself in real time would stretch a wait of the product
// whenever its thread waits for a processor).
class SteppingClock : public platform::Clock {
 public:
  static constexpr std::uint64_t kStepMs = 10;
  std::uint64_t NowFileTime() override {
    return platform::kFileTimeUnixEpoch + ticks_.load() * 10'000;
  }
  std::uint64_t TickCountMs() override { return ticks_.fetch_add(step_ms_) + step_ms_; }
  // Waits of minutes: a second a read.
  void Hurry() { step_ms_ = 1000; }

 private:
  std::atomic<std::uint64_t> ticks_{0};
  std::atomic<std::uint64_t> step_ms_{kStepMs};
};

class ServiceUtilitiesTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    clock_ = std::make_shared<SteppingClock>();
    platform::SetClock(clock_);
  }
  void TearDown() override {
    scmt::StopAllServices();
    platform::SetClock(nullptr);
    HostRootTest::TearDown();
  }
  void Start(const wchar_t* name, const scmt::FakeServiceScript& script) {
    ASSERT_EQ(scmt::InstallInProcessFake(name, script), ERROR_SUCCESS);
    start_service(name);
    ASSERT_TRUE(scmt::WaitForServiceState(name, scm::SERVICE_RUNNING));
  }

  std::shared_ptr<SteppingClock> clock_;
};

TEST_F(ServiceUtilitiesTest, StopWaitsWhileTheCheckpointGrows) {
  scmt::FakeServiceScript script;
  script.stop_wait_hint = 4000;
  // 8000 ms in all, two wait hints; each step a quarter of a hint after the
  // last. Every thread's read moves the clock, so the service's thread, when
  // the machine is busy, may report its step late by the clock: three of its
  // steps may pass unreported before the product gives up.
  script.stop_steps = 8;
  script.stop_step_ms = 1000;
  Start(L"grower", script);
  const std::uint64_t before = clock_->TickCountMs();
  EXPECT_TRUE(stop_service(L"grower"));
  EXPECT_GE(clock_->TickCountMs() - before, 7200u);
  EXPECT_EQ(query_service_status(L"grower").dwCurrentState, scm::SERVICE_STOPPED);
  // Already stopped: true without a control.
  EXPECT_TRUE(stop_service(L"grower"));
}

TEST_F(ServiceUtilitiesTest, StopGivesUpOnAStallAfterOneWaitHint) {
  scmt::FakeServiceScript script;
  script.stop_wait_hint = 2000;
  script.stall_stop = true;
  Start(L"staller", script);
  const std::uint64_t before = clock_->TickCountMs();
  EXPECT_FALSE(stop_service(L"staller"));
  const std::uint64_t waited = clock_->TickCountMs() - before;
  EXPECT_GT(waited, 2000u);
  // The clock also moves while the calls run, so the bound is loose: a few
  // polls, not the 60 s a service asking for more time would get.
  EXPECT_LT(waited, 10000u);
  // Stop-pending: false at once, no second control.
  EXPECT_FALSE(stop_service(L"staller"));
}

// Progress reported for ever, or a wait hint of days: the stop is waited for
// within the utility's own limit, not without end.
TEST_F(ServiceUtilitiesTest, StopGivesUpWithinItsLimitOnAServiceThatNeverEnds) {
  struct Case {
    const wchar_t* name;
    DWORD wait_hint;
    DWORD steps;
    bool stall;
  };
  const Case cases[] = {
      // A hint longer than the limit: however the two threads are scheduled,
      // only the limit can end the wait.
      {L"endless-progress", 600'000, 1'000'000, false},
      {L"endless-hint", 0xFFFFFFFF, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name, c.name + std::wcslen(c.name)));
    scmt::FakeServiceScript script;
    script.stop_wait_hint = c.wait_hint;
    script.stop_steps = c.steps;
    script.stop_step_ms = 500;
    script.stall_stop = c.stall;
    Start(c.name, script);
    clock_->Hurry();
    const std::uint64_t before = clock_->TickCountMs();
    EXPECT_FALSE(stop_service(c.name));
    const std::uint64_t waited = clock_->TickCountMs() - before;
    EXPECT_GE(waited, kStopWaitLimitMs);
    // One more round of at most 10 s, and the clock's moves while the calls run.
    EXPECT_LT(waited, kStopWaitLimitMs + 60'000);
    scmt::StopAllServices();
  }
}

TEST_F(ServiceUtilitiesTest, ExistenceStartPauseResumeDelete) {
  EXPECT_FALSE(is_service_exist(L"nothing"));
  scmt::FakeServiceScript script;
  script.controls_accepted = scm::SERVICE_ACCEPT_STOP | scm::SERVICE_ACCEPT_PAUSE_CONTINUE;
  Start(L"worker", script);
  EXPECT_TRUE(is_service_exist(L"worker"));
  EXPECT_NE(query_service_status_ex(L"worker").dwCurrentState, scm::SERVICE_STOPPED);
  pause_service(L"worker");
  EXPECT_TRUE(scmt::WaitForServiceState(L"worker", scm::SERVICE_PAUSED));
  resume_service(L"worker");
  EXPECT_TRUE(scmt::WaitForServiceState(L"worker", scm::SERVICE_RUNNING));
  set_service_start_type(L"worker", scm::SERVICE_DISABLED);
  EXPECT_EQ(query_service_config(L"worker")->dwStartType, scm::SERVICE_DISABLED);
  control_stop_service(L"worker");
  EXPECT_TRUE(scmt::WaitForServiceState(L"worker", scm::SERVICE_STOPPED));
  delete_service(L"worker");
  EXPECT_FALSE(is_service_exist(L"worker"));
  try {
    start_service(L"worker");
    FAIL() << "a deleted service started";
  } catch (const error::win32exception& e) {
    EXPECT_EQ(e.code(), ERROR_SERVICE_DOES_NOT_EXIST);
    EXPECT_NE(std::string(e.what()).find("cannot start the service"), std::string::npos);
  }
  EXPECT_THROW(stop_service(L"worker"), error::win32exception);
}

// push_service and its helpers, their lines caught from the channel "bl".
class PushServiceTest : public ServiceUtilitiesTest {
 protected:
  void SetUp() override {
    ServiceUtilitiesTest::SetUp();
    VELTA::BL::SetLogSink([this](int level, const std::string& text) {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::to_string(level) + " " + text);
    });
  }
  void TearDown() override {
    VELTA::BL::SetLogSink(nullptr);
    ServiceUtilitiesTest::TearDown();
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST_F(PushServiceTest, RunningServiceIsOnlyLookedAt) {
  Start(L"BFE", {});
  push_service(L"BFE");
  EXPECT_EQ(Lines(), std::vector<std::string>{"500 Service 'BFE' state: 4"});
}

TEST_F(PushServiceTest, DisabledStoppedServiceBecomesAutomaticAndIsStarted) {
  ASSERT_EQ(scmt::InstallInProcessFake(L"BFE", {}, scm::SERVICE_DISABLED), ERROR_SUCCESS);
  push_service(L"BFE");
  const std::vector<std::string> expected = {
      "500 Service 'BFE' state: 1",
      "500 Service 'BFE': start type changed to SERVICE_AUTO_START",
      "500 Trying to start service 'BFE'",
      "500 Service 'BFE' state: 4",
  };
  EXPECT_EQ(Lines(), expected);
  EXPECT_EQ(query_service_config(L"BFE")->dwStartType, scm::SERVICE_AUTO_START);
}

TEST_F(PushServiceTest, ServiceThatStaysPendingIsGivenUpAfterTenRounds) {
  scmt::FakeServiceScript script;
  script.start_pending_forever = true;
  ASSERT_EQ(scmt::InstallInProcessFake(L"BFE", script), ERROR_SUCCESS);
  push_service(L"BFE");
  const auto lines = Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("200 push_service: can't check or start service 'BFE': ", 0), 0u);
  EXPECT_NE(lines.back().find("wait_service_started:StartService failed. Timeout."),
            std::string::npos);
  // Ten rounds of a second on the platform clock, after the start.
  EXPECT_GE(platform::CurrentClock()->TickCountMs(), 10000u);
}

TEST_F(PushServiceTest, UnknownServiceLogsTheFailedStatusQuery) {
  push_service(L"NoSuchService");
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("200 push_service: can't check or start service 'NoSuchService': ", 0),
            0u);
  EXPECT_NE(lines[0].find("query_service_status:OpenService failed"), std::string::npos);
  EXPECT_THROW(change_service_start_type(L"NoSuchService", scm::SERVICE_AUTO_START),
               error::win32exception);
  EXPECT_THROW(wait_service_started(L"NoSuchService", 1), error::win32exception);
}

}  // namespace
}  // namespace winapi
