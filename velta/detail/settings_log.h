// The business-logic channel "bl" that every line of the settings manager and
// its store goes to.
#pragma once

#include "logging/logger.h"

namespace VELTA::BL::detail {

const logging::logger& SettingsLogger();

// Points the tool libraries' log sink (tool/system/bl_log.h) at this channel,
// so their lines reach the logging library at their own levels and none of
// them goes to standard error. Every program that links the tool libraries
// calls it first thing.
void InstallToolLogSink();

}  // namespace VELTA::BL::detail

#define VELTA_BL_LOG(level) LOGGING_STREAM(::VELTA::BL::detail::SettingsLogger(), level)
