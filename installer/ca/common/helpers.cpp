#include "installer/ca/common/helpers.h"

#include <cwchar>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "platform/base/error.h"
#include "platform/module/ansi_files.h"
#include "tool/system/error.h"
#include "tool/system/wow64.h"

namespace {

template <class T>
std::wstring DecimalText(T value) {
  std::wostringstream text;
  text << value;
  if (!text) throw std::runtime_error("ntos(): conversion failed");
  return text.str();
}

}  // namespace

std::wstring ntos(std::int32_t value) {
  return DecimalText(value);
}

std::wstring ntos(std::uint32_t value) {
  return DecimalText(value);
}

namespace winapi {

std::wstring query_performance_counter_text() {
  std::int64_t count = 0;
  if (!platform::kernel32::QueryPerformanceCounter(&count))
    error::throw_win32_error(platform::GetLastError(), "tool/system/winapi", 513, std::string());
  const auto bits = static_cast<std::uint64_t>(count);
  wchar_t text[64];
  std::swprintf(text, 64, L"%x.%x", static_cast<unsigned>(bits >> 32),
                static_cast<unsigned>(bits & 0xFFFFFFFFu));
  return text;
}

std::wstring expand_environment_text(const wchar_t* text) {
  if (!text) return {};
  const DWORD size = expand_environment_strings(text, nullptr, 0);
  if (size == 0) return {};
  std::vector<wchar_t> buffer(size + 1, L'\0');
  expand_environment_strings(text, buffer.data(), size + 1);
  return std::wstring(buffer.data());
}

}  // namespace winapi

namespace utility {

std::wstring EnsureTrailingBackslash(const std::wstring& path) {
  if (path.empty() || path.back() == L'\\' || path.back() == L'/') return path;
  return path + L'\\';
}

std::wstring TrimChar(const std::wstring& text, wchar_t c) {
  std::wstring out = text;
  if (!out.empty() && out.front() == c) out.erase(0, 1);
  if (!out.empty() && out.back() == c) out.pop_back();
  return out;
}

std::pair<std::wstring, std::wstring> SplitPath(const std::wstring& path) {
  const std::wstring trimmed = TrimChar(path, L' ');
  const std::size_t slash = trimmed.find_last_of(L"/\\");
  if (slash == std::wstring::npos) return {std::wstring(), trimmed};
  return {trimmed.substr(0, slash + 1), trimmed.substr(slash + 1)};
}

}  // namespace utility
