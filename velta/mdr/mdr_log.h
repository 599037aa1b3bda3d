// The managed-detection agent's log channel "mdr".
#pragma once

#include "logging/logger.h"

namespace VELTA::BL {
const logging::logger& MdrLogger();
// "true" or "false", as the log lines write flags.
inline const char* MdrFlag(bool value) {
  return value ? "true" : "false";
}
}  // namespace VELTA::BL

#define MDR_LOG(level) LOGGING_STREAM(::VELTA::BL::MdrLogger(), level)
