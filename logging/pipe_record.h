// The wire form of a record sent through a pipe: one message of eight
// TAB-separated narrow fields:
//   evt: <channel> <text> <level> <32 hex digits of the time buffer> <clock> <tid> <pid>
// TAB, CR and LF inside the channel name and the text are written as \t, \r
// and \n (and a backslash before such an escape, or before t, r, n or another
// backslash, as \\), so a message cannot forge fields; all other text, Windows
// paths included, goes through unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "logging/log_event.h"

namespace logging {

struct pipe_record {
  std::string subsystem;
  std::string text;
  int level = 0;
  log_time_buffer timestamp;
  std::uint32_t clock = 0;
  std::uint32_t thread_id = 0;
  std::uint32_t process_id = 0;
};

std::string format_pipe_record(const log_event& event);

// Reads a whole message; false when the marker is not "evt:" or any field is
// missing or malformed.
bool read_pipe_record(std::string_view message, pipe_record* record);
// Reads only the marker, the channel and the text.
bool read_pipe_record_short(std::string_view message, pipe_record* record);

namespace detail {
std::string escape_pipe_field(std::string_view text);
std::string unescape_pipe_field(std::string_view text);
// The 16 bytes of the time buffer in memory order, two upper-case digits each.
std::string time_buffer_hex(const log_time_buffer& time);
bool parse_time_buffer_hex(std::string_view hex, log_time_buffer* time);
}  // namespace detail

}  // namespace logging
