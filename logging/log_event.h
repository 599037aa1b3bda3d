// One committed record as the sinks receive it.
#pragma once

#include <cstdint>
#include <string_view>

namespace logging {

// The C runtime's 64-bit time buffer.
struct log_time_buffer {
  std::int64_t time = 0;      // seconds since 1970-01-01 UTC
  std::uint16_t millitm = 0;  // milliseconds within the second
  std::int16_t timezone = 0;  // minutes west of UTC
  std::int16_t dstflag = 0;
};

struct log_event {
  std::string_view subsystem;  // the channel's name
  std::string_view text;
  int level = 0;
  log_time_buffer timestamp;
  std::uint32_t clock = 0;  // milliseconds since the process started
  std::uint32_t thread_id = 0;
  std::uint32_t process_id = 0;
};

// The time buffer at this moment.
log_time_buffer current_time_buffer();

}  // namespace logging
