// The rule-engine filters of the notification sections, loaded into a
// producer's filter slots: the central-server producer and the Kafka
// producer decide with the same filters.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "velta/broker/message_producer.h"
#include "velta/detail/settings_signals.h"
#include "velta/orsa/message_filter.h"

namespace system_audit::caches {
class image_info_cache;
}

namespace VELTA::BL {

class SystemMonitorAgent;

// The sections whose filters a producer holds, in the order they are loaded.
inline constexpr std::uint32_t kFilterSections[] = {2, 6, 5, 19, 7, 17, 29, 30};

// Reloads the filter of `section` into its slot (an empty slot when the
// section's settings cannot be read) and logs `owner` followed by what was
// loaded; false for a section without a filter. The filters' errors leave.
// `image_cache` may be empty.
bool LoadNotificationFilter(SystemMonitorAgent& agent, std::uint32_t section,
                            OrsaFilterSlots& slots,
                            const std::shared_ptr<system_audit::caches::image_info_cache>& image_cache,
                            const char* owner);

// A producer's filters that follow their sections and the application bases
// from the agent's signals, and its decisions over them.
class NotificationFilters {
 public:
  // Loads every filter now; `owner` begins the log lines ("KafkaMessageProducer").
  NotificationFilters(SystemMonitorAgent& agent,
                      std::shared_ptr<system_audit::caches::image_info_cache> image_cache,
                      std::string owner);
  // Waits for a reload that is running; none starts after.
  ~NotificationFilters();
  NotificationFilters(const NotificationFilters&) = delete;
  NotificationFilters& operator=(const NotificationFilters&) = delete;

  // The events the filters keep, in their order.
  EventList Filter(const EventList& events);
  // True when the event is dropped; a filter's exception keeps it.
  bool IsFiltered(const telemetry::events::BaseEvent& event);
  void Reload(std::uint32_t section);
  const OrsaFilterSlots& slots() const { return slots_; }

 private:
  SystemMonitorAgent& agent_;
  std::shared_ptr<system_audit::caches::image_info_cache> image_cache_;
  std::string owner_;
  OrsaFilterSlots slots_;
  struct SlotGuard {
    std::mutex lock;
    bool alive = true;
  };
  std::shared_ptr<SlotGuard> guard_ = std::make_shared<SlotGuard>();
  SignalConnection settings_connection_;
  SignalConnection bases_connection_;
};

}  // namespace VELTA::BL
