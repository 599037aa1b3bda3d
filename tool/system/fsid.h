// File-system ids: the volume and file ids that tell whether two paths name
// the same file or folder on NTFS and ReFS, and the target of a symbolic
// link or mount point, which the walks of whole trees use to enter a link at
// most once.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace winapi {

struct FileSystemId {
  std::array<std::uint8_t, 16> volume_id{};
  std::array<std::uint8_t, 16> file_id{};
  bool operator==(const FileSystemId&) const = default;
};

// False with the failure's text in error_text (also written to the debugger
// output); a volume neither NTFS nor ReFS fails with 0xD00000BB.
bool get_file_system_id(const std::wstring& path, FileSystemId& id, std::string& error_text);

// The target of a symbolic link or mount point without its "\??\" prefix;
// empty for anything else or on any failure.
std::wstring get_reparse_target(const std::wstring& path);

}  // namespace winapi
