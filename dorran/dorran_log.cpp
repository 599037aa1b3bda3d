#include "dorran/dorran_log.h"

#include "logging/logger.h"

namespace VELTA::dorran {

namespace {
const logging::logger& Logger() {
  static const logging::logger channel =
      logging::log_manager::default_manager().get_logger("dorran");
  return channel;
}
}  // namespace

bool LogEnabled(int level) {
  const logging::logger& channel = Logger();
  return logging::log_manager::enabled() && channel.enabled(level);
}

void Log(int level, const std::string& text) {
  if (LogEnabled(level)) Logger().log(level, text);
}

}  // namespace VELTA::dorran
