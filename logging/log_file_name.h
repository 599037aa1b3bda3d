// Names of the log files a folder sink writes: <folder>\<program>_<date>_<time><ms>_<pid>.log
#pragma once

#include <cstdint>
#include <string>

#include "logging/log_event.h"

namespace logging::detail {

// The executable's name without its folder and its last extension.
std::wstring program_name();

// "_YYYYMMDD_HHMMSS<ms>_<pid hex>" for a local moment and a process id.
std::wstring log_file_stamp(const log_time_buffer& now, std::uint32_t process_id);

// The file a folder sink writes now: the folder (with "\" appended unless it is
// empty or ends in "\" or "/"), the program name, the stamp and ".log".
std::wstring log_file_path(const std::wstring& folder);

}  // namespace logging::detail
