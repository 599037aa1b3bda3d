/*
 * Keeps one shared logger for the channel "bl", made on first use, and routes the tool libraries'
 * lines into it.
 */
#include "velta/detail/settings_log.h"

#include "tool/system/bl_log.h"

namespace VELTA::BL::detail {

const logging::logger& SettingsLogger() {
  static const logging::logger logger = logging::log_manager::default_manager().get_logger("bl");
  return logger;
}

void InstallToolLogSink() {
  SetLogSink(
      [](int level, const std::string& text) { LOGGING_STREAM(SettingsLogger(), level) << text; });
}

}  // namespace VELTA::BL::detail
