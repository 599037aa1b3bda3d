// The system-audit log channel "saudit", created once.
#pragma once

#include "logging/logger.h"

namespace system_audit {

logging::logger& logger();

// Whether a record of this level on "saudit" would be written.
inline bool log_enabled(int level) {
  return logging::log_manager::enabled() && logger().enabled(level);
}

}  // namespace system_audit
