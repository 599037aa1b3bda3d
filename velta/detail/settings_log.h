// The business-logic channel "bl" that every line of the settings manager and
// its store goes to.
#pragma once

#include "logging/logger.h"

namespace VELTA::BL::detail {

const logging::logger& SettingsLogger();

}  // namespace VELTA::BL::detail

#define VELTA_BL_LOG(level) LOGGING_STREAM(::VELTA::BL::detail::SettingsLogger(), level)
