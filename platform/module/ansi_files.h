// The narrow ("A") kernel32 file calls, the version word and the performance
// counter. Paths are converted from the ANSI code page of the configured OS
// identity and handed to platform/fs, so they behave exactly like the wide
// calls; each failure sets the last error.
#pragma once

#include <cstdint>

#include "platform/base/handle.h"
#include "platform/base/win_types.h"
#include "platform/fs/find.h"

namespace platform::kernel32 {

// GetVersion: major version in the low byte, minor in the next, the build in
// the high word (the configured OS identity).
DWORD GetVersion();

// QueryPerformanceCounter/Frequency: a monotonic count of 100 ns units.
BOOL QueryPerformanceCounter(std::int64_t* count);
BOOL QueryPerformanceFrequency(std::int64_t* frequency);

BOOL MoveFileExA(const char* existing, const char* new_name, DWORD flags);
// ReplaceFileA: backup may be null; exclude and reserved must be null.
BOOL ReplaceFileA(const char* replaced, const char* replacement, const char* backup, DWORD flags,
                  void* exclude, void* reserved);
inline constexpr DWORD REPLACEFILE_IGNORE_MERGE_ERRORS = 0x2;

BOOL DeleteFileA(const char* path);
// Exported by kernel32.dll from Windows 6.0 on, like the wide form; callers
// look it up with GetProcAddress.
BOOL DeleteFileTransactedA(const char* path, HANDLE transaction);
using DeleteFileTransactedAFn = BOOL (*)(const char*, HANDLE);

DWORD GetFileAttributesA(const char* path);
BOOL SetFileAttributesA(const char* path, DWORD attributes);

// FindFirstFileA/FindNextFileA: the wide search with names in the ANSI code
// page (characters it cannot hold become '?', as on Windows). The search ends
// with the handle (FindClose is its Close).
struct WIN32_FIND_DATAA {
  DWORD dwFileAttributes = 0;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh = 0;
  DWORD nFileSizeLow = 0;
  char cFileName[260] = {};
  char cAlternateFileName[14] = {};
};
::platform::fs::FindHandle FindFirstFileA(const char* path_and_pattern, WIN32_FIND_DATAA* data);
BOOL FindNextFileA(::platform::fs::FindHandle& handle, WIN32_FIND_DATAA* data);

}  // namespace platform::kernel32
