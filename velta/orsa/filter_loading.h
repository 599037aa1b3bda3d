// The rule-engine filters of the notification sections, loaded into a
// producer's filter slots: the central-server producer and the Kafka
// producer decide with the same filters.
#pragma once

#include <cstdint>
#include <memory>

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

}  // namespace VELTA::BL
