// Windows file attributes on the host. Directory and reparse point (a symbolic
// link) come from the file system; the others live in the extended attribute
// "user.velta.attributes" of the file, since Linux has no field for them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "platform/base/time.h"
#include "platform/base/win_types.h"

namespace platform::fs {

inline constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x00000001u;
inline constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x00000002u;
inline constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x00000004u;
inline constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x00000010u;
inline constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x00000020u;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x00000080u;
inline constexpr DWORD FILE_ATTRIBUTE_TEMPORARY = 0x00000100u;
inline constexpr DWORD FILE_ATTRIBUTE_REPARSE_POINT = 0x00000400u;
inline constexpr DWORD FILE_ATTRIBUTE_COMPRESSED = 0x00000800u;
inline constexpr DWORD FILE_ATTRIBUTE_OFFLINE = 0x00001000u;
inline constexpr DWORD FILE_ATTRIBUTE_NOT_CONTENT_INDEXED = 0x00002000u;
inline constexpr DWORD FILE_ATTRIBUTE_ENCRYPTED = 0x00004000u;
inline constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;
inline constexpr DWORD IO_REPARSE_TAG_SYMLINK = 0xA000000Cu;

// The attributes SetFileAttributes may change.
inline constexpr DWORD kSettableAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                             FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                             FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE |
                                             FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// Attributes the file system keeps, never SetFileAttributes: compression
// (FSCTL_SET_COMPRESSION records it; nothing is compressed on disk) and
// encryption (no file system here encrypts; only test control sets it).
inline constexpr DWORD kFileSystemAttributes = FILE_ATTRIBUTE_COMPRESSED | FILE_ATTRIBUTE_ENCRYPTED;
// Sets or clears one of them on an open file (its host descriptor).
DWORD SetFileSystemAttribute(int fd, DWORD attribute, bool on);
// SetFileInformationByHandle's attributes on an open file (its host
// descriptor): what SetFileAttributes does by path, for a caller that must
// not have a link on the path send the change elsewhere.
DWORD SetOpenFileAttributes(int fd, DWORD attributes);

namespace attributes_testing {
// Marks a file FILE_ATTRIBUTE_ENCRYPTED, as an encrypting file system would.
DWORD SetEncrypted(std::wstring_view windows_path);
}  // namespace attributes_testing

// GetFileAttributesW: INVALID_FILE_ATTRIBUTES with the last error set on failure.
// A symbolic link reports its own attributes (never its target's).
DWORD GetFileAttributes(std::wstring_view windows_path);
// Whether GetFileAttributes would succeed, without reading the attributes:
// ERROR_SUCCESS when anything of that name exists, else its error
// (ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED, ...).
DWORD CheckFileExists(std::wstring_view windows_path);
// SetFileAttributesW: ERROR_SUCCESS or the failure (also set as last error).
DWORD SetFileAttributes(std::wstring_view windows_path, DWORD attributes);

// The same on host paths.
DWORD GetHostFileAttributes(const std::filesystem::path& host_path, DWORD* error = nullptr);
DWORD SetHostFileAttributes(const std::filesystem::path& host_path, DWORD attributes);

// GetFileAttributesExW's standard information.
struct FileBasicInfo {
  DWORD attributes = 0;
  std::uint64_t creation_time = 0;  // FILETIME ticks
  std::uint64_t last_access_time = 0;
  std::uint64_t last_write_time = 0;
  std::uint64_t size = 0;
};
DWORD GetHostFileInfo(const std::filesystem::path& host_path, FileBasicInfo* info);
DWORD GetFileAttributesEx(std::wstring_view windows_path, FileBasicInfo* info);

// Linux keeps no creation time: SetFileTime stores it (FILETIME ticks, 8 bytes
// little-endian) in this attribute, and the time queries prefer it over the
// status-change time.
inline constexpr char kCreationTimeAttribute[] = "user.velta.created";
// The creation time of a file: the stored one, else the earlier of its
// status-change and write times (`fd` -1: read the attribute by host path).
std::uint64_t CreationTimeOf(int fd, const std::filesystem::path& host_path,
                             std::uint64_t change_time, std::uint64_t write_time);

}  // namespace platform::fs
