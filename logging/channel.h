// A named log channel as the libraries keep it: taken once per process, on
// first use and thread-safely, and kept; every record is guarded by the global
// switch and the channel's level before it is built.
#pragma once

#include <string>

#include "logging/logger.h"

namespace logging {

template <const char* Name>
const logger& channel() {
  static const logger taken = log_manager::default_manager().get_logger(Name);
  return taken;
}

template <const char* Name>
bool channel_enabled(int level) {
  const logger& taken = channel<Name>();
  return log_manager::enabled() && taken.enabled(level);
}

template <const char* Name>
void channel_log(int level, const std::string& text) {
  if (channel_enabled<Name>(level)) channel<Name>().log(level, text);
}

}  // namespace logging
