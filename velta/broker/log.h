// The broker's log channel "broker".
#pragma once

#include "logging/logger.h"

namespace VELTA::BL::broker_log {

logging::logger& logger();

inline bool enabled(int level) {
  return logging::log_manager::enabled() && logger().enabled(level);
}

}  // namespace VELTA::BL::broker_log

// The caller's << chain lands in the else branch: its operands are evaluated only at an enabled
// level, and a caller's own else keeps its if.
#define VELTA_BROKER_LOG(level)                   \
  if (!::VELTA::BL::broker_log::enabled(level)) { \
  } else                                          \
    ::VELTA::BL::broker_log::logger().stream(level)
