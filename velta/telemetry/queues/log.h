// The queue's log channel "queue".
#pragma once

#include "logging/logger.h"

namespace telemetry::queue {

logging::logger& logger();

// The manager is asked first, so with logging off the channel is not fetched.
inline bool log_enabled(int level) {
  return logging::log_manager::enabled() && logger().enabled(level);
}

}  // namespace telemetry::queue

// The empty branch before else keeps a caller's own else from binding to this if, and operands
// streamed after the macro are evaluated only when the level is enabled.
#define VELTA_QUEUE_LOG(level)                   \
  if (!::telemetry::queue::log_enabled(level)) { \
  } else                                         \
    ::telemetry::queue::logger().stream(level)
