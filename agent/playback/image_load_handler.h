// Replay of the sensor's recorded image loads (1002) as LoadedImage messages.
// A load can be recorded before the creation of the process that loads it is
// known: such loads are parked and retried every second, each for at most 10
// seconds of wall-clock time.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "tool/etw/tracer.h"
#include "tool/system_audit/image_info.h"

namespace telemetry::broker {
class EventProcessor;
}
namespace system_audit::caches {
class image_info_cache;
}
namespace VELTA::BL {
class IQelService;
class ResolveTimer;
}  // namespace VELTA::BL

namespace VELTA::Shell::Playback {

class ImageLoadHandler : public etw::consumer {
 public:
  struct UnresolvedLoadImage {
    std::uint64_t uniqueProcessId = 0;
    std::uint64_t eventTime = 0;     // FILETIME of the event
    std::int64_t parkedSeconds = 0;  // wall-clock seconds when parked
    std::wstring imageName;
    system_audit::image_info image;
  };
  static constexpr std::uint32_t kTimerPeriodMs = 1000;
  static constexpr std::int64_t kParkSeconds = 10;
  // A recording of loads into processes it never starts would otherwise park
  // without end within the ten seconds: beyond this many, a load is dropped.
  static constexpr std::size_t kMaxParked = 100000;

  // Starts the one-second timer. At most `max_parked` loads wait for their process.
  ImageLoadHandler(std::shared_ptr<BL::IQelService> cloud,
                   std::shared_ptr<system_audit::caches::image_info_cache> image_cache,
                   telemetry::broker::EventProcessor& processor,
                   std::size_t max_parked = kMaxParked);
  // Stops the timer (waiting for a running tick); parked loads are dropped.
  ~ImageLoadHandler() override;
  ImageLoadHandler(const ImageLoadHandler&) = delete;
  ImageLoadHandler& operator=(const ImageLoadHandler&) = delete;

  void OnEvent(const EVENT_RECORD& record) override;
  // One tick: parked loads whose process is known now are sent; those parked
  // longer than 10 s are dropped.
  void ResolveParked();
  std::size_t ParkedCount();

 private:
  std::mutex lock_;
  std::shared_ptr<system_audit::caches::image_info_cache> image_cache_;
  telemetry::broker::EventProcessor& processor_;
  std::unique_ptr<BL::ResolveTimer> timer_;
  std::list<std::shared_ptr<UnresolvedLoadImage>> parked_;
  // Parked loads a running tick holds outside parked_.
  std::size_t in_tick_ = 0;
  std::size_t max_parked_;
  std::shared_ptr<BL::IQelService> cloud_;
};

}  // namespace VELTA::Shell::Playback
