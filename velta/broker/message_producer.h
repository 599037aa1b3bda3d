// The producer of one telemetry topic, as the broker drives it.
#pragma once

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "settings/status/product_status.h"
#include "velta/messages/event.h"

namespace VELTA {

using EventList = std::vector<std::shared_ptr<telemetry::events::BaseEvent>>;
using WireMessages = std::vector<std::string>;

class IMessageProducer {
 public:
  // The filtered events as wire messages (opaque to the broker); any number.
  virtual WireMessages Serialize(const EventList& events) = 0;
  // True only when every message went out.
  virtual bool SendAll(const WireMessages& messages) = 0;
  virtual bool Send(const std::string& message) = 0;
  // Empty when the producer has no server identity.
  virtual std::wstring ServerUuid() = 0;
  virtual std::wstring ServerVersion() = 0;
  // The events to send, in their order.
  virtual EventList FilterMessages(const EventList& events) = 0;
  virtual ~IMessageProducer() = default;
};

// What the central-server and Jorv producers answer beside the six slots.
class ServerProducerState {
 public:
  virtual ~ServerProducerState() = default;
  virtual void SetSelfDefenseState(bool enabled) = 0;
  virtual Settings::MessageBrokerStatistics GetStatistics() { return {}; }
  virtual bool IsConnected() { return false; }
};

}  // namespace VELTA
