// Hexadecimal text of byte strings, as the password salt and digests are stored.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Each pair of characters, the first the high four bits, becomes one byte;
// '0'-'9', 'A'-'F' and 'a'-'f' give their values and any other character 0.
// An odd length throws std::runtime_error "hexStringToBytes: invalid arg".
std::vector<std::uint8_t> hexStringToBytes(std::string_view text);

namespace tool {
// Two hexadecimal characters per byte, high four bits first; upper-case
// unless asked otherwise.
std::string to_hex_string(const std::vector<std::uint8_t>& bytes, bool lower_case = false);
// A number in lower-case hexadecimal without leading zeros, as log lines
// write codes after "0x".
std::string to_hex_number(std::uint32_t value);
}  // namespace tool
