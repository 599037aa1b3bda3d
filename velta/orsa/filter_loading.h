// The rule-engine filters of the notification sections that a telemetry
// producer decides over: each loaded from its section and the rule documents
// of the data folder into the producer's slot.
#pragma once

#include <cstdint>
#include <memory>

#include "velta/orsa/message_filter.h"

namespace system_audit::caches {
class image_info_cache;
}

namespace VELTA::BL {

class SystemMonitorAgent;

// The sections whose filters a producer keeps, in the order a bases change
// reloads them.
inline constexpr std::uint32_t kFilterSections[] = {2, 6, 5, 19, 7, 17, 29, 30};

// Loads the filter of a filter section into its slot (an unreadable section
// empties the slot) and logs "<producer>: <filter> was loaded"; false for any
// other section. What a filter's construction throws leaves here.
bool ReloadFilterSlot(SystemMonitorAgent& agent, OrsaFilterSlots& slots, std::uint32_t section,
                      const std::shared_ptr<system_audit::caches::image_info_cache>& image_cache,
                      const char* producer);

}  // namespace VELTA::BL
