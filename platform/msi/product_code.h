// Product and patch codes as the installer takes them: GUIDs in braces.
#pragma once

#include <optional>
#include <stdexcept>
#include <string_view>

#include "platform/base/guid.h"
#include "platform/base/text.h"

namespace platform::msi::detail {

inline std::optional<GUID> ParseBracedGuid(std::wstring_view text) {
  if (text.size() != 38 || text.front() != L'{' || text.back() != L'}') return std::nullopt;
  return ParseGuid(text);
}

// For the control functions: std::invalid_argument for anything else.
inline GUID RequireGuid(std::wstring_view text) {
  const auto guid = ParseBracedGuid(text);
  if (!guid) throw std::invalid_argument("not a GUID in braces: " + WideToUtf8(text));
  return *guid;
}

}  // namespace platform::msi::detail
