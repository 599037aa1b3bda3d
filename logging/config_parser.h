// The grammar of configuration strings: items "key=value" separated by ";".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace logging::detail {

// One text slice per key, absent until the key is seen; the last occurrence
// wins. Values are kept exactly as written (white space included).
template <class Char>
struct config_keys {
  using text = std::basic_string<Char>;
  std::optional<text> subsystem, level, sink_kind, sink_argument, roll, max_roll_count, layout,
      logging, connections, concurrency;
};

// nullopt on a syntax error.
std::optional<config_keys<char>> parse_config(std::string_view config);
std::optional<config_keys<wchar_t>> parse_config(std::wstring_view config);

// A roll or count value: an unsigned 32-bit decimal after optional white space;
// a leading minus wraps around; what follows the digits is ignored. Throws
// std::runtime_error "ston(): conversion failed".
std::uint32_t parse_config_number(std::wstring_view text);

}  // namespace logging::detail
