// The utility's log channel "agent", for the offline commands' own records.
// (The utility's entry keeps the same channel; this copy serves the libraries
// that run without it, such as their tests.)
#pragma once

#include <string>

#include "logging/logger.h"

namespace agent::feeds {

logging::logger& OfflineLogger();

// One record at `level` when the channel would write it.
void OfflineLog(int level, const std::string& text);

}  // namespace agent::feeds
