// The capture driver's stand-in writing as the network capture provider: each
// event with the level and keyword the shipped manifest gives it.
#pragma once

#include <cstdint>

#include "platform/etw/etw.h"
#include "platform/wfp/capture/capture_events.h"

namespace platform::wfp::capture {

class CaptureProvider {
 public:
  CaptureProvider() = default;
  CaptureProvider(const CaptureProvider&) = delete;
  CaptureProvider& operator=(const CaptureProvider&) = delete;
  ~CaptureProvider();

  ULONG Register();
  // The manifest's keywords some session enables now.
  std::uint64_t Keywords() const;
  // False for an event the manifest does not have or a write that failed.
  bool Write(std::uint16_t id, const Payload& payload) const;

 private:
  REGHANDLE handle_ = 0;
};

}  // namespace platform::wfp::capture
