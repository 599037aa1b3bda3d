// The fixture of the agent's tests at work: a host root, the injectable clock
// stopped at a fixed time (timers move only when a test advances it) and a
// capture of the business-logic log channel.
#pragma once

#include <memory>

#include "logging/testing/capture_sink.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/time.h"
#include "velta/detail/settings_log.h"

namespace VELTA::BL::testing {

class AgentClockTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    clock_ = std::make_shared<platform::ManualClock>(platform::kFileTimeUnixEpoch +
                                                     10'000'000ull * 1'700'000'000ull);
    platform::SetClock(clock_);
    // The channel is configured when the service code first takes it; let that
    // happen before the sink is added.
    detail::SettingsLogger();
    capture_ = std::make_unique<logging::testing::ScopedCapture>("bl");
    sink_ = &capture_->sink();
  }
  void TearDown() override {
    capture_.reset();
    platform::SetClock(nullptr);
    HostRootTest::TearDown();
  }

  std::shared_ptr<platform::ManualClock> clock_;
  std::unique_ptr<logging::testing::ScopedCapture> capture_;
  logging::testing::CaptureSink* sink_ = nullptr;
};

}  // namespace VELTA::BL::testing
