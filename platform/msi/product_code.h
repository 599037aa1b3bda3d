// Product and patch codes as the installer takes them: GUIDs in braces.
#pragma once

#include <cerrno>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/base/guid.h"
#include "platform/base/host_state.h"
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

// Writes an installer table atomically; the installer's records are the
// machine owner's alone. std::system_error when it cannot be written.
inline void WriteOwnerOnlyTable(const std::filesystem::path& path, const std::string& text) {
  if (!CreateStateFolder(path.parent_path(), kOwnerOnlyFolderMode) ||
      !ReplaceStateFile(path, text, kOwnerOnlyFileMode)) {
    throw std::system_error(errno, std::generic_category(), "cannot write " + path.string());
  }
}

}  // namespace platform::msi::detail
