// Directory search like FindFirstFileW/FindNextFileW: a folder followed by a
// name pattern with the Windows wildcards ('*' any run, '?' one character,
// "*.*" everything), matched without regard to case. Entries come sorted by
// upper-cased name; "." and ".." are listed first except at a drive's root.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/time.h"
#include "platform/base/win_types.h"

namespace platform::fs {

struct WIN32_FIND_DATAW {
  DWORD dwFileAttributes = 0;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh = 0;
  DWORD nFileSizeLow = 0;
  DWORD dwReserved0 = 0;  // reparse tag of a reparse point
  DWORD dwReserved1 = 0;
  std::wstring cFileName;
  std::wstring cAlternateFileName;
};

// An open search. Move-only; the search ends on destruction (FindClose).
class FindHandle {
 public:
  FindHandle() = default;
  bool valid() const { return state_ != nullptr; }
  explicit operator bool() const { return valid(); }
  void Close() { state_.reset(); }

 private:
  friend FindHandle FindFirstFile(std::wstring_view, WIN32_FIND_DATAW*, DWORD*);
  friend FindHandle FindFirstFileEx(std::wstring_view, DWORD, WIN32_FIND_DATAW*, DWORD, DWORD,
                                    DWORD*);
  friend bool FindNextFile(FindHandle&, WIN32_FIND_DATAW*);
  struct State;
  std::shared_ptr<State> state_;
};

// Invalid handle on failure with *error (and the last error) set:
// ERROR_PATH_NOT_FOUND for a missing folder, ERROR_FILE_NOT_FOUND when nothing matches.
FindHandle FindFirstFile(std::wstring_view path_and_pattern, WIN32_FIND_DATAW* data,
                         DWORD* error = nullptr);

// FindFirstFileExW: the information levels FindExInfoStandard and
// FindExInfoBasic (no short name, which the host has none of anyway), the
// search FindExSearchNameMatch. FIND_FIRST_EX_CASE_SENSITIVE matches the
// pattern with case; FIND_FIRST_EX_LARGE_FETCH (a buffer-size hint) changes
// nothing here. Another level, search or flag: ERROR_INVALID_PARAMETER.
inline constexpr DWORD FindExInfoStandard = 0;
inline constexpr DWORD FindExInfoBasic = 1;
inline constexpr DWORD FindExSearchNameMatch = 0;
inline constexpr DWORD FIND_FIRST_EX_CASE_SENSITIVE = 0x1;
inline constexpr DWORD FIND_FIRST_EX_LARGE_FETCH = 0x2;
FindHandle FindFirstFileEx(std::wstring_view path_and_pattern, DWORD info_level,
                           WIN32_FIND_DATAW* data, DWORD search_op, DWORD flags,
                           DWORD* error = nullptr);
// False with ERROR_NO_MORE_FILES at the end.
bool FindNextFile(FindHandle& handle, WIN32_FIND_DATAW* data);

// The wildcard rule alone.
bool MatchesWindowsPattern(std::wstring_view pattern, std::wstring_view name,
                           bool case_sensitive = false);

}  // namespace platform::fs
