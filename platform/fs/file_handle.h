// Files as kernel handles: CreateFileW, ReadFile (also with an OVERLAPPED),
// GetOverlappedResult, GetFileSizeEx and SetFilePointer, for code that works on
// HANDLE values. A handle holds a platform::fs::File; CloseHandle closes it.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/base/handle.h"
#include "platform/base/win_types.h"
#include "platform/fs/file.h"
#include "platform/fs/security_attributes.h"

namespace platform::fs {

struct OVERLAPPED {
  std::uintptr_t Internal = 0;      // status of the request
  std::uintptr_t InternalHigh = 0;  // bytes transferred
  DWORD Offset = 0;
  DWORD OffsetHigh = 0;
  HANDLE hEvent = nullptr;
};

inline constexpr DWORD INVALID_SET_FILE_POINTER = 0xFFFFFFFFu;

// INVALID_HANDLE_VALUE and the last error on failure. `security` is null or
// a SECURITY_ATTRIBUTES: the descriptor in it gives a file this call creates
// its owner (one that stands for a host account) and exactly the permission
// bits its DACL grants (no execute bits); one that does not parse fails the
// call with ERROR_INVALID_SECURITY_DESCR, an owner the host refuses with
// ERROR_INVALID_OWNER, and nothing is created. An existing file keeps its own.
HANDLE CreateFileW(std::wstring_view path, DWORD access, DWORD share_mode, void* security,
                   DWORD disposition, DWORD flags_and_attributes, HANDLE template_file);

// With an OVERLAPPED the read starts at its offset and leaves the file pointer
// alone; at or past the end it fails with ERROR_HANDLE_EOF. Reads complete at
// once unless test control makes them pend (ERROR_IO_PENDING), in which case
// GetOverlappedResult gives the outcome. The event, when given, is signalled on
// completion.
BOOL ReadFile(HANDLE file, void* buffer, DWORD count, DWORD* read, OVERLAPPED* overlapped);
BOOL GetOverlappedResult(HANDLE file, OVERLAPPED* overlapped, DWORD* transferred, BOOL wait);
BOOL GetFileSizeEx(HANDLE file, std::int64_t* size);
// The low part of the new position, or INVALID_SET_FILE_POINTER with the last error.
DWORD SetFilePointer(HANDLE file, LONG distance, LONG* distance_high, DWORD method);

// GetFileType: a file on disk, a character device, a pipe (also a FIFO or a
// socket), or unknown (with ERROR_INVALID_HANDLE for a handle that is no file).
inline constexpr DWORD FILE_TYPE_UNKNOWN = 0;
inline constexpr DWORD FILE_TYPE_DISK = 1;
inline constexpr DWORD FILE_TYPE_CHAR = 2;
inline constexpr DWORD FILE_TYPE_PIPE = 3;
DWORD GetFileType(HANDLE file);

// The File behind a handle (null with ERROR_INVALID_HANDLE); it stays open
// while the returned reference lives.
std::shared_ptr<File> FileFromHandle(HANDLE handle);
// A new handle for an open file.
HANDLE InsertFileHandle(File file);

namespace file_handle_testing {
// Every following read fails with this code (0 ends it).
void SetReadError(DWORD code);
// Overlapped reads report ERROR_IO_PENDING and complete in GetOverlappedResult.
void SetReadsPend(bool pend);
// GetFileSizeEx and SetFilePointer fail with these codes (0: succeed).
void SetSizeError(DWORD code);
void SetSeekError(DWORD code);
// Counts of reads made through handles, for checks that no read happened.
std::uint64_t ReadCount();
void Reset();
}  // namespace file_handle_testing

}  // namespace platform::fs
