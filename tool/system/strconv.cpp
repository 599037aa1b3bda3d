/*
 * Converts between wide text and UTF-8 or the ANSI code page; a null pointer gives empty text in
 * from_utf8 but an exception in conv_to_char.
 */
#include "tool/system/strconv.h"

#include <cstring>
#include <cwchar>
#include <stdexcept>

#include "platform/base/text.h"

namespace strconv {

std::wstring from_utf8(const char* text) {
  if (!text) return std::wstring();
  return platform::Utf8ToWide(std::string_view(text, std::strlen(text)));
}

std::wstring from_utf8(const std::string& text) {
  // Goes through the C string, so the text ends at its first null character.
  return from_utf8(text.c_str());
}

std::string to_utf8(const std::wstring& text) {
  if (text.empty()) return std::string();
  return platform::WideToUtf8(text);
}

}  // namespace strconv

namespace cctool {

std::string conv_to_char(const wchar_t* text) {
  if (!text) throw std::runtime_error("conv_to_char called WideCharToMultiByte() and failed.");
  return platform::WideToMultiByte(platform::CP_ACP, std::wstring_view(text, std::wcslen(text)));
}

}  // namespace cctool
