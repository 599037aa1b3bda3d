#include "tool/system/path_pattern.h"

#include <algorithm>

#include "component/predicates/predicate.h"

namespace tool {

bool is_path_separator(wchar_t c) {
  return c == L'\\' || c == L'/';
}

void split_path(std::wstring_view path, std::wstring* drive, std::wstring* directory,
                std::wstring* name, std::wstring* extension) {
  const std::size_t len = path.size();
  constexpr auto npos = std::wstring_view::npos;
  std::size_t start = 0;
  const std::size_t colon = path.find(L':');
  std::wstring_view drive_part;
  if (colon != npos) {
    drive_part = path.substr(0, colon);
    start = std::min(colon + 1, len);
  }
  const std::size_t separator = path.find_last_of(L"\\/");
  std::wstring_view directory_part;
  if (separator != npos && separator >= start) {
    directory_part = path.substr(start, separator - start + 1);
    start = std::min(separator + 1, len);
  }
  const std::size_t dot = path.rfind(L'.');
  std::wstring_view name_part;
  std::wstring_view extension_part;
  if (dot == npos || dot < start) {
    name_part = path.substr(start);
  } else {
    name_part = path.substr(start, dot - start);
    extension_part = path.substr(std::min(dot + 1, len));
  }
  if (drive != nullptr) drive->assign(drive_part);
  if (directory != nullptr) directory->assign(directory_part);
  if (name != nullptr) name->assign(name_part);
  if (extension != nullptr) extension->assign(extension_part);
}

bool wildcard_match(std::wstring_view pattern, std::wstring_view text, bool case_sensitive) {
  return VELTA::BL::WildcardMatchText(text, pattern, case_sensitive);
}

bool path_wildcard_match(std::wstring_view pattern, std::wstring_view text, bool case_sensitive) {
  return VELTA::BL::PathWildcardMatchText(text, pattern, case_sensitive);
}

}  // namespace tool
