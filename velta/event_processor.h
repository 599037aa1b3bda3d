// An event processor in the message broker proxy's chain: the proxy asks
// IsActive for every event and hands it to Process only when the processor is
// active and subscribed to the event's consumer.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace telemetry::broker {

// The event object model arrives with the process events; the chain carries
// events by shared pointer and never looks inside.
class Event {
 public:
  virtual ~Event() = default;
};

class EventProcessor {
 public:
  virtual ~EventProcessor() = default;
  // True when the processor took the event.
  virtual bool Process(const std::shared_ptr<Event>& event) = 0;
  virtual bool IsActive() const = 0;
  virtual bool IsSubscribed(std::uint32_t consumer) const = 0;
  virtual std::vector<std::uint32_t> GetConsumers() const = 0;
};

}  // namespace telemetry::broker
