// Hexadecimal digits and text read back into bytes.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace platform {

// The value of one hexadecimal digit of either case; -1 for any other character.
int HexDigitValue(wchar_t c);

// Hexadecimal text to bytes, two digits a byte. Stops at the first pair that
// is not two hexadecimal digits, and drops a lone last digit, so damaged text
// gives a short result rather than none.
std::vector<std::uint8_t> HexToBytes(std::string_view text);
std::vector<std::uint8_t> HexToBytes(std::wstring_view text);

}  // namespace platform
