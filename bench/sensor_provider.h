// The sensor driver's side of the event benchmarks: the simulated kernel with
// the velta service's SID set as the product's and the sensor provider
// started, for as long as the object lives.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/kernel/runtime.h"
#include "platform/security/sid.h"
#include "tavsen/events/sensor_events.h"

namespace velta_bench {

struct SensorProvider {
  SensorProvider() {
    kernel = std::make_unique<platform::kernel::Kernel>();
    sid = platform::security::SidToBinary(platform::security::ServiceSid(L"velta"));
    tavsen::TavsenSetProductServiceSid(sid.data());
    tavsen::TavsenStartSensorProvider();
  }
  ~SensorProvider() {
    tavsen::TavsenStopSensorProvider();
    tavsen::TavsenSetProductServiceSid(nullptr);
  }
  SensorProvider(const SensorProvider&) = delete;
  SensorProvider& operator=(const SensorProvider&) = delete;

  std::unique_ptr<platform::kernel::Kernel> kernel;
  std::vector<std::uint8_t> sid;
};

}  // namespace velta_bench
