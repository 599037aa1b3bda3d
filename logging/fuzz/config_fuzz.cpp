// The logging configuration string comes from the registry (the Configuration
// value of the Trace key): any text must be refused or split into its keys, in
// both character widths alike; roll and count values go through the number
// reader, which may only throw its documented error.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "logging/config_parser.h"

namespace {

void Numbers(const std::optional<std::wstring>& value) {
  if (!value) return;
  try {
    logging::detail::parse_config_number(*value);
  } catch (const std::runtime_error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view narrow(reinterpret_cast<const char*>(data), size);
  // Bytes widen one to one, so both parsers see the same characters.
  const std::wstring wide(narrow.begin(), narrow.end());
  const auto keys = logging::detail::parse_config(narrow);
  const auto wide_keys = logging::detail::parse_config(std::wstring_view(wide));
  if (keys.has_value() != wide_keys.has_value()) __builtin_trap();
  if (wide_keys) {
    Numbers(wide_keys->roll);
    Numbers(wide_keys->max_roll_count);
    Numbers(wide_keys->connections);
    Numbers(wide_keys->concurrency);
  }
  Numbers(wide);
  return 0;
}
