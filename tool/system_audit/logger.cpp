#include "tool/system_audit/logger.h"

namespace system_audit {

logging::logger& logger() {
  static logging::logger lg = logging::log_manager::default_manager().get_logger("saudit");
  return lg;
}

}  // namespace system_audit
