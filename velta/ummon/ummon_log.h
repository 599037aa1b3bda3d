// The log channels "ummon" and "inject" of the API monitor and the time texts of its records.
#pragma once

#include <cstdint>
#include <string>

#include "logging/logger.h"

namespace VELTA::detail {

const logging::logger& UmmonLog();
// The channel "inject" of the process-start checks.
const logging::logger& InjectLog();
// A FILETIME as UTC date-time text, "2026-12-17 22:40:01.123".
std::string UtcFileTimeText(std::uint64_t file_time);
// Seconds since 1970 as local date-time text.
std::string LocalSecondsText(std::int64_t seconds);

}  // namespace VELTA::detail

#define UMMON_LOG(level) LOGGING_STREAM(::VELTA::detail::UmmonLog(), level)
