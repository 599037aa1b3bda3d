// Pipe records come from other processes: any message must be refused or read
// into a record whose fields, escaped again, read back the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "logging/pipe_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view message(reinterpret_cast<const char*>(data), size);
  logging::pipe_record record;
  if (logging::read_pipe_record(message, &record)) {
    // What we read, we must be able to send on unchanged.
    const std::string channel = logging::detail::escape_pipe_field(record.subsystem);
    const std::string text = logging::detail::escape_pipe_field(record.text);
    if (logging::detail::unescape_pipe_field(channel) != record.subsystem ||
        logging::detail::unescape_pipe_field(text) != record.text) {
      __builtin_trap();
    }
    logging::log_time_buffer time;
    if (!logging::detail::parse_time_buffer_hex(logging::detail::time_buffer_hex(record.timestamp),
                                                &time)) {
      __builtin_trap();
    }
  }
  logging::pipe_record short_record;
  logging::read_pipe_record_short(message, &short_record);
  const std::string plain = logging::detail::unescape_pipe_field(message);
  if (logging::detail::unescape_pipe_field(logging::detail::escape_pipe_field(message)) !=
      message) {
    __builtin_trap();
  }
  logging::log_time_buffer time;
  logging::detail::parse_time_buffer_hex(message, &time);
  return 0;
}
