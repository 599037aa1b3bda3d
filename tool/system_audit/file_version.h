// The version block of an executable read through a handle the caller already
// holds (opened with an oplock or with backup intent), built as
// GetFileVersionInfoW builds it for the file so that VerQueryValueW works on
// it: 32- and 64-bit images through their resource tree, 16-bit NE images
// through their resource table.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/base/handle.h"
#include "platform/base/win_types.h"
#include "platform/pe/pe_image.h"

namespace system_audit {

// Search for the localised version resource.
inline constexpr DWORD kVersionLocalised = 0x1;
// With kVersionLocalised: take the fixed file information of the
// language-neutral resource.
inline constexpr DWORD kVersionNeutralFixedInfo = 0x2;

// Read fault inside the file (the Win32 code of an in-page error).
inline constexpr DWORD kVersionReadFault = 999;

// ERROR_SUCCESS and the block, or ERROR_INVALID_DATA for a resource that fails
// the checks or lies outside the file, ERROR_RESOURCE_DATA_NOT_FOUND when
// there is none, kVersionReadFault when the file cannot be read.
DWORD read_file_version_block(DWORD flags, const platform::pe::ImageReader& image,
                              std::vector<std::uint8_t>* block);

// True with a zero-filled block (freed by the caller with std::free, where
// Windows callers use LocalFree) and its allocated size; false with the last
// error: ERROR_INVALID_PARAMETER for a null out pointer, ERROR_INVALID_HANDLE,
// or the codes of read_file_version_block.
bool get_file_version_info_from_handle(DWORD flags, HANDLE file, void** block, DWORD* size);

// The version resource of a 16-bit NE image: its length (0 when there is none)
// and its bytes. Every read is bounds-checked against the image; images of
// 4 GiB or more are refused.
std::uint32_t find_ne_version_resource(const platform::pe::ImageReader& image,
                                       std::vector<std::uint8_t>* data);

}  // namespace system_audit
