// The kill-chain log channel "killchain".
#pragma once

#include "logging/logger.h"

namespace VELTA::kill_chain {

logging::logger& logger();

// Whether a record of this level would be written; texts are built only then.
inline bool log_enabled(int level) {
  return logging::log_manager::enabled() && logger().enabled(level);
}

}  // namespace VELTA::kill_chain

// Streams a record only when its level is on, so a disabled level costs no text.
#define VELTA_KILL_CHAIN_LOG(level)               \
  if (!::VELTA::kill_chain::log_enabled(level)) { \
  } else                                          \
    ::VELTA::kill_chain::logger().stream(level)
