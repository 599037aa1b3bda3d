#include "extlib/cctool/include/cctool/text/strconv.h"

#include <charconv>
#include <cstring>
#include <stdexcept>

#include "platform/base/text.h"

namespace cctool {

std::string conv_to_char(std::wstring_view text) {
  // The text ends at its first NUL, as a C string would.
  return platform::WideToAnsi(text.substr(0, text.find(L'\0')));
}

std::string conv_to_char_exact(std::wstring_view text) {
  bool altered = false;
  std::string narrow =
      platform::WideToMultiByte(platform::CP_ACP, text.substr(0, text.find(L'\0')), '?', &altered);
  if (altered) throw std::range_error("the text has characters the code page cannot carry");
  return narrow;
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

namespace strconv {

namespace {
std::string ToChars(std::uint64_t value, int base, const char* failure) {
  char buffer[24];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, base);
  if (error != std::errc()) throw std::runtime_error(failure);
  return std::string(buffer, end);
}
}  // namespace

std::string ntos(std::uint64_t value) {
  return ToChars(value, 10, "ntos(): conversion failed");
}

std::string ntos_h(std::uint64_t value) {
  return ToChars(value, 16, "ntos_h(): conversion failed");
}

}  // namespace strconv
