// Replay of the sensor's recorded registry events (1010-1014) as
// WindowsRegistryOperation messages for the replay's event processor.
#pragma once

#include "tool/etw/tracer.h"

namespace telemetry::broker {
class EventProcessor;
}

namespace VELTA::Shell::Playback {

class WindowsRegistryHandler : public etw::consumer {
 public:
  explicit WindowsRegistryHandler(telemetry::broker::EventProcessor& processor)
      : processor_(processor) {}

  void OnEvent(const EVENT_RECORD& record) override;

 private:
  telemetry::broker::EventProcessor& processor_;
};

}  // namespace VELTA::Shell::Playback
