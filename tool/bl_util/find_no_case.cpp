#include "tool/bl_util/find_no_case.h"

#include <algorithm>

#include "platform/base/text.h"

namespace VELTA::BL {

std::size_t FindNoCase(std::wstring_view text, std::wstring_view needle) {
  const auto same = [](wchar_t a, wchar_t b) {
    return platform::ToLower(a) == platform::ToLower(b);
  };
  const auto it = std::search(text.begin(), text.end(), needle.begin(), needle.end(), same);
  if (it == text.end() && !needle.empty()) return std::wstring_view::npos;
  return static_cast<std::size_t>(it - text.begin());
}

}  // namespace VELTA::BL
