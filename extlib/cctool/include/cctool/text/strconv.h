// Narrow/wide conversions of the container library. ANSI text goes through the
// system code page; failures are reported as cctool::Error (ANSI) or
// std::runtime_error (UTF-8), as callers of each form expect.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace cctool {

// Wide text -> ANSI code page; characters the code page lacks become '?'
// (for texts that are only shown, such as log lines).
std::string conv_to_char(std::wstring_view text);
// Wide text -> ANSI code page for values that must arrive unchanged:
// std::range_error when a character has no form in the code page.
std::string conv_to_char_exact(std::wstring_view text);
// ANSI code page -> wide text.
std::wstring conv_to_wchar(std::string_view text);

}  // namespace cctool

namespace strconv {

// Wide -> UTF-8.
std::string to_utf8(std::wstring_view text);
// UTF-8 -> wide; text up to the first NUL, invalid sequences become U+FFFD.
std::wstring from_utf8(const char* text);
std::wstring from_utf8(const std::string& text);

// Decimal and lower-case hexadecimal (no prefix, no leading zeros) narrow
// text of an unsigned value, as the generated SQL texts spell numbers.
// A failed conversion throws std::runtime_error "ntos(): conversion failed"
// or "ntos_h(): conversion failed".
std::string ntos(std::uint64_t value);
std::string ntos_h(std::uint64_t value);

}  // namespace strconv
