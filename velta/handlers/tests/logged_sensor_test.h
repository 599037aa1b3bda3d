// A sensor-manifest test that captures the "bl" channel the handlers and
// notifications log to.
#pragma once

#include <memory>

#include "logging/testing/capture_sink.h"
#include "velta/detail/settings_log.h"
#include "velta/handlers/tests/process_event_fixture.h"

namespace VELTA::BL::testing {

class LoggedSensorTest : public SensorManifestTest {
 protected:
  void SetUp() override {
    SensorManifestTest::SetUp();
    // The channel is taken before the capture (taking it configures it again).
    detail::SettingsLogger();
    capture_ = std::make_unique<logging::testing::ScopedCapture>("bl");
  }
  // Subclasses end what logs before calling this.
  void TearDown() override {
    capture_.reset();
    SensorManifestTest::TearDown();
  }
  logging::testing::CaptureSink& Log() { return capture_->sink(); }

  std::unique_ptr<logging::testing::ScopedCapture> capture_;
};

}  // namespace VELTA::BL::testing
