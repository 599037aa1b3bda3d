// The common test fixture of a queued handler H built over the fake queued
// context: the "bl" capture (taken after the channel), the manual clock and
// the handler made on first use.
#pragma once

#include <memory>

#include "velta/detail/settings_log.h"
#include "velta/handlers/tests/queued_handler_fixture.h"

namespace VELTA::BL::testing {

template <class H>
class QueuedHandlerTest : public SensorManifestTest {
 protected:
  void SetUp() override {
    SensorManifestTest::SetUp();
    // The channel is taken before the capture (taking it configures it again).
    detail::SettingsLogger();
    capture_ = std::make_unique<logging::testing::ScopedCapture>("bl");
    clock_ = std::make_unique<ManualClockScope>();
  }
  void TearDown() override {
    handler_.reset();
    clock_.reset();
    capture_.reset();
    SensorManifestTest::TearDown();
  }
  H& Handler() {
    if (!handler_) handler_ = std::make_unique<H>(context_);
    return *handler_;
  }
  bool Drained() { return WaitDrained(Handler()); }
  logging::testing::CaptureSink& Log() { return capture_->sink(); }

  FakeQueuedContext context_;
  std::unique_ptr<H> handler_;
  std::unique_ptr<ManualClockScope> clock_;
  std::unique_ptr<logging::testing::ScopedCapture> capture_;
};

}  // namespace VELTA::BL::testing
