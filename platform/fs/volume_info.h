// GetVolumeInformationW for the host's volumes: the file-system name and flags
// follow the kind the volume table gives each drive, so callers that pick a
// journal record version or test for journal support see what Windows shows.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/win_types.h"
#include "platform/fs/path.h"

namespace platform::fs {

inline constexpr DWORD FILE_SUPPORTS_USN_JOURNAL = 0x02000000;

// What Windows reports of a volume of the table: flags and file-system name
// by its kind ("NTFS", "ReFS", "FAT32", "RAW"), a serial number stable for
// the host root and device, and the maximum component length.
struct VolumeFacts {
  DWORD serial = 0;
  DWORD max_component_length = 255;
  DWORD flags = 0;
  std::wstring file_system;
};
VolumeFacts DescribeVolume(const VolumeEntry& volume);

// The root path is "C:\" or "\\?\C:\" (a trailing backslash is required, as on
// Windows: ERROR_DIR_NOT_ROOT otherwise); an unknown drive gives
// ERROR_PATH_NOT_FOUND. Each output may be null. The serial number is stable
// for a drive of a host root; the label is empty.
BOOL GetVolumeInformationW(std::wstring_view root_path, std::wstring* volume_name, DWORD* serial,
                           DWORD* max_component_length, DWORD* flags, std::wstring* file_system);

}  // namespace platform::fs
