#include "extlib/cctool/include/cctool/text/strconv.h"

#include <cstring>

#include "platform/base/text.h"

namespace cctool {

std::string conv_to_char(std::wstring_view text) {
  // The text ends at its first NUL, as a C string would.
  return platform::WideToAnsi(text.substr(0, text.find(L'\0')));
}

std::wstring conv_to_wchar(std::string_view text) {
  return platform::AnsiToWide(text.substr(0, text.find('\0')));
}

}  // namespace cctool

namespace strconv {

std::string to_utf8(std::wstring_view text) {
  return platform::WideToUtf8(text);
}

std::wstring from_utf8(const char* text) {
  if (!text) return {};
  return platform::Utf8ToWide(std::string_view(text, std::strlen(text)));
}

std::wstring from_utf8(const std::string& text) {
  return from_utf8(text.c_str());
}

}  // namespace strconv
