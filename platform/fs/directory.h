// Folder listing and file deletion by Windows path (FindFirstFile/FindNextFile
// and DeleteFile reduced to what callers use).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/win_types.h"

namespace platform::fs {

struct DirectoryEntry {
  std::wstring name;  // file name only
  bool is_directory = false;
  std::uint64_t last_write_time = 0;  // FILETIME ticks
  std::uint64_t size = 0;
};

// The entries of a folder ("." and ".." left out), in no particular order.
DWORD ListDirectory(std::wstring_view windows_folder, std::vector<DirectoryEntry>* entries);

// Deletes one file; a folder gives ERROR_ACCESS_DENIED as on Windows.
DWORD DeleteFile(std::wstring_view windows_path);

}  // namespace platform::fs
