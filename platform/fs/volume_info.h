// GetVolumeInformationW for the host's volumes: the file-system name and flags
// follow the kind the volume table gives each drive, so callers that pick a
// journal record version or test for journal support see what Windows shows.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/win_types.h"

namespace platform::fs {

inline constexpr DWORD FILE_SUPPORTS_USN_JOURNAL = 0x02000000;

// The root path is "C:\" or "\\?\C:\" (a trailing backslash is required, as on
// Windows: ERROR_DIR_NOT_ROOT otherwise); an unknown drive gives
// ERROR_PATH_NOT_FOUND. Each output may be null. The serial number is stable
// for a drive of a host root; the label is empty.
BOOL GetVolumeInformationW(std::wstring_view root_path, std::wstring* volume_name, DWORD* serial,
                           DWORD* max_component_length, DWORD* flags, std::wstring* file_system);

}  // namespace platform::fs
