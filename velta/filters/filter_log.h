// The channel the filters log to ("bl"); every line is guarded by the global
// switch and the channel's level before its text is built.
#pragma once

#include "logging/logger.h"

namespace VELTA::BL::Filter {
const logging::logger& FilterLogger();
}  // namespace VELTA::BL::Filter

#define VELTA_FILTER_LOG(level) LOGGING_STREAM(::VELTA::BL::Filter::FilterLogger(), level)
#define VELTA_FILTER_LOG_ON(level) \
  (::logging::log_manager::enabled() && ::VELTA::BL::Filter::FilterLogger().enabled(level))
