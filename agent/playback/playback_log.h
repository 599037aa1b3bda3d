// Records of the replay on the utility's channel "agent".
#pragma once

#include <string>

#include "logging/logger.h"

namespace VELTA::Shell::Playback {

logging::logger& PlaybackLogger();

inline bool PlaybackLogEnabled(int level) {
  return logging::log_manager::enabled() && PlaybackLogger().enabled(level);
}

void PlaybackLog(int level, const std::string& text);

}  // namespace VELTA::Shell::Playback
