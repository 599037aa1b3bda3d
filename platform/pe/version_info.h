// File version information read from the RT_VERSION resource of real PE
// files, or from the version note of our own ELF modules (elf_version_note.h): GetFileVersionInfoSizeW, GetFileVersionInfoW and VerQueryValueW, and
// the same from a file handle the caller holds. The block handed out is the
// resource as the image stores it (VS_VERSIONINFO, UTF-16 keys and texts), so
// text values come back as UTF-16 code units.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/base/handle.h"
#include "platform/base/win_types.h"
#include "platform/pe/pe_image.h"

namespace platform::pe {

inline constexpr DWORD ERROR_BAD_EXE_FORMAT = 193;
inline constexpr DWORD ERROR_RESOURCE_DATA_NOT_FOUND = 1812;
inline constexpr DWORD ERROR_RESOURCE_TYPE_NOT_FOUND = 1813;

inline constexpr DWORD VS_FFI_SIGNATURE = 0xFEEF04BD;

struct VS_FIXEDFILEINFO {
  DWORD dwSignature;
  DWORD dwStrucVersion;
  DWORD dwFileVersionMS;
  DWORD dwFileVersionLS;
  DWORD dwProductVersionMS;
  DWORD dwProductVersionLS;
  DWORD dwFileFlagsMask;
  DWORD dwFileFlags;
  DWORD dwFileOS;
  DWORD dwFileType;
  DWORD dwFileSubtype;
  DWORD dwFileDateMS;
  DWORD dwFileDateLS;
};
static_assert(sizeof(VS_FIXEDFILEINFO) == 52);

// The version resource of an image (a PE resource, or an ELF module's version
// note): ERROR_SUCCESS, ERROR_RESOURCE_DATA_NOT_FOUND when it has none or is
// neither kind of image, or ERROR_BAD_EXE_FORMAT when its headers
// or resource tree are damaged. The root block is checked ("VS_VERSION_INFO",
// its length within the resource) and cut to its own length.
DWORD ReadVersionResource(const ImageReader& image, std::vector<std::uint8_t>* block);

// 0 with the last error when the file has no version information.
DWORD GetFileVersionInfoSizeW(std::wstring_view path, DWORD* handle);
// Copies at most `len` bytes of the block; a cut block's root length is cut
// with it, so queries never reach past the bytes copied. Below the 6-byte
// root header: ERROR_INSUFFICIENT_BUFFER.
BOOL GetFileVersionInfoW(std::wstring_view path, DWORD handle, DWORD len, void* data);
DWORD GetFileVersionInfoSizeByHandle(HANDLE file);
BOOL GetFileVersionInfoByHandle(HANDLE file, DWORD len, void* data);

// "\" (the VS_FIXEDFILEINFO), "\VarFileInfo\Translation" (pairs of u16
// language and code page) and "\StringFileInfo\<lang><cp>\<name>" (UTF-16
// text, *len in characters with the NUL). Names compare without regard to
// case; a node without a value answers with *len 0. ERROR_RESOURCE_TYPE_NOT_FOUND
// for a missing value; every node is
// checked against its parent and the block's root length.
BOOL VerQueryValueW(const void* block, std::wstring_view sub_block, const void** buffer, UINT* len);

}  // namespace platform::pe
