#include "tool/system/codepage.h"

#include <stdexcept>

#include "platform/base/text.h"

std::string conv_to_char(std::wstring_view text) {
  // Callers pass empty names and paths; they convert to empty text rather than
  // failing the way the zero-length Windows call would.
  if (text.empty()) return std::string();
  std::string out = platform::WideToMultiByte(platform::CP_ACP, text);
  if (out.empty()) throw std::runtime_error("conv_to_char called wcstombs() and failed.");
  // The text ends at its first terminator, as the C string it was.
  const auto nul = out.find('\0');
  if (nul != std::string::npos) out.resize(nul);
  return out;
}

std::wstring conv_to_wchar(std::string_view text) {
  if (text.empty()) return std::wstring();
  std::wstring out = platform::MultiByteToWide(platform::CP_ACP, text);
  if (out.empty()) throw std::runtime_error("conv_to_wchar called mbstowcs() failed.");
  const auto nul = out.find(L'\0');
  if (nul != std::wstring::npos) out.resize(nul);
  return out;
}
