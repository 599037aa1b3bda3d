// Conversions between wide text and the system ANSI code page.
#pragma once

#include <string>
#include <string_view>

// Wide text to the ANSI code page. Empty text gives empty text; a failed
// conversion throws std::runtime_error("conv_to_char called wcstombs() and failed.").
std::string conv_to_char(std::wstring_view text);
// ANSI code page text to wide. Empty text gives empty text; a failed
// conversion throws std::runtime_error("conv_to_wchar called mbstowcs() failed.").
std::wstring conv_to_wchar(std::string_view text);

namespace tool {
// conv_to_wchar through a string.
inline std::wstring to_wstring_from_ansi(const std::string& text) {
  return conv_to_wchar(text);
}
}  // namespace tool
