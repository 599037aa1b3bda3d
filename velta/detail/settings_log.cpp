#include "velta/detail/settings_log.h"

namespace VELTA::BL::detail {

const logging::logger& SettingsLogger() {
  static const logging::logger logger = logging::log_manager::default_manager().get_logger("bl");
  return logger;
}

}  // namespace VELTA::BL::detail
