// Narrow text conversions of the tool libraries.
#pragma once

#include <string>

namespace strconv {

// UTF-8 to wide text, up to the first NUL; invalid sequences become U+FFFD.
// A null pointer gives the empty text.
std::wstring from_utf8(const char* text);
std::wstring from_utf8(const std::string& text);
// Wide text to UTF-8.
std::string to_utf8(const std::wstring& text);

}  // namespace strconv

namespace cctool {

// Wide text to the ANSI code page, up to the first NUL; characters the code page
// lacks become its default character.
std::string conv_to_char(const wchar_t* text);

}  // namespace cctool
