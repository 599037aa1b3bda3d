#include "agent/playback/playback_log.h"

namespace VELTA::Shell::Playback {

logging::logger& PlaybackLogger() {
  static logging::logger lg = logging::log_manager::default_manager().get_logger("agent");
  return lg;
}

void PlaybackLog(int level, const std::string& text) {
  if (PlaybackLogEnabled(level)) PlaybackLogger().stream(level) << text;
}

}  // namespace VELTA::Shell::Playback
