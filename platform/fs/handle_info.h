// Queries of an open file handle: its final path, times, attributes and name
// within its volume. The host file behind the handle is found through its
// descriptor, so a file renamed while open reports its new path, as Windows does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/base/handle.h"
#include "platform/base/time.h"
#include "platform/base/win_types.h"
#include "platform/fs/nt_open.h"

namespace platform::fs {

// FILE_INFO_BY_HANDLE_CLASS values served by GetFileInformationByHandleEx.
inline constexpr int FileBasicInfo = 0;
inline constexpr int FileNameInfo = 2;

// FILE_BASIC_INFO: creation, last access, last write and change times
// (FILETIME ticks) and the attributes; 40 bytes.
struct FILE_BASIC_INFO {
  std::int64_t CreationTime;
  std::int64_t LastAccessTime;
  std::int64_t LastWriteTime;
  std::int64_t ChangeTime;
  DWORD FileAttributes;
  DWORD Padding;
};
static_assert(sizeof(FILE_BASIC_INFO) == 40);

// FileBasicInfo needs 40 bytes (ERROR_BAD_LENGTH below); FileNameInfo writes
// FILE_NAME_INFO (u32 FileNameLength in bytes, then the UTF-16 path without
// the drive, "\dir\a.exe"), ERROR_MORE_DATA when the name is cut short.
// Other classes: ERROR_INVALID_PARAMETER.
BOOL GetFileInformationByHandleEx(HANDLE file, int information_class, void* buffer, DWORD size);

// GetFinalPathNameByHandleW with flags 0 (normalised, DOS volume name):
// "\\?\C:\dir\a.exe". Returns the characters written without the NUL, or,
// when the buffer is too small, the size needed with the NUL and
// ERROR_NOT_ENOUGH_MEMORY; 0 with the last error on failure.
DWORD GetFinalPathNameByHandleW(HANDLE file, wchar_t* buffer, DWORD size, DWORD flags);

// GetFileTime: creation, last access and last write; each output may be null.
BOOL GetFileTime(HANDLE file, FILETIME* creation, FILETIME* last_access, FILETIME* last_write);
// SetFileTime: a null or zero time stays as it is. The creation time is kept
// in kCreationTimeAttribute (attributes.h).
BOOL SetFileTime(HANDLE file, const FILETIME* creation, const FILETIME* last_access,
                 const FILETIME* last_write);

// GetFileSize: the low 32 bits, the high ones into *high when given;
// INVALID_FILE_SIZE with the last error on failure.
inline constexpr DWORD INVALID_FILE_SIZE = 0xFFFFFFFFu;
DWORD GetFileSize(HANDLE file, DWORD* high);

// NtQueryObject of a file handle, ObjectNameInformation (1) only: the
// OBJECT_NAME_INFORMATION record (a UNICODE_STRING whose terminated characters
// follow it in the buffer) naming the file by its device path,
// "\Device\HarddiskVolume1\dir\a.exe". A buffer too small for the whole
// name gives STATUS_BUFFER_OVERFLOW with the size needed in *return_length;
// another class STATUS_INVALID_INFO_CLASS, a handle of no file (or of one
// outside every drive) STATUS_INVALID_HANDLE.
inline constexpr int ObjectNameInformation = 1;
NTSTATUS NtQueryObject(HANDLE handle, int information_class, void* buffer, ULONG length,
                       ULONG* return_length);

// The Windows path of the file behind a handle ("C:\dir\a.exe"), or nullopt
// for a file outside every drive.
std::optional<std::wstring> WindowsPathOfHandle(HANDLE file);

}  // namespace platform::fs
