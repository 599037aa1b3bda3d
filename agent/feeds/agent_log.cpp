/*
 * Fetches the "agent" logger once, on first use, and writes a record only when logging as a whole
 * and its level are enabled.
 */
#include "agent/feeds/agent_log.h"

namespace agent::feeds {

logging::logger& OfflineLogger() {
  static logging::logger lg = logging::log_manager::default_manager().get_logger("agent");
  return lg;
}

void OfflineLog(int level, const std::string& text) {
  if (!logging::log_manager::enabled() || !OfflineLogger().enabled(level)) return;
  OfflineLogger().stream(level) << text;
}

}  // namespace agent::feeds
