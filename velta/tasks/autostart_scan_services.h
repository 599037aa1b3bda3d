// What the autostart scan task uses of the agent: the broker proxy its events
// go to and the image track-changes cache.
#pragma once

#include <memory>

namespace telemetry::broker {
class EventProcessor;
}
namespace system_audit::caches {
class image_info_cache;
}

namespace VELTA::BL {

class AutoStartScanServices {
 public:
  virtual ~AutoStartScanServices() = default;
  // VELTA::ProductError 17 "Message Broker Proxy not initialized" when absent.
  virtual telemetry::broker::EventProcessor& GetMessageBrokerProxy() = 0;
  // Null when the agent has none.
  virtual std::shared_ptr<system_audit::caches::image_info_cache>
  GetImageTrackChangesDatabase() = 0;
};

}  // namespace VELTA::BL
