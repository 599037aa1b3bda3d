// Win32 error handling of the platform layer: the one errno to Win32 mapping,
// the thread's last-error value and the system message texts of the codes.
#pragma once

#include <new>
#include <string>

#include "platform/base/win_types.h"

namespace platform {

// What the failing call worked on; it decides between the "file" and "path"
// forms of a missing entry, as Windows does.
enum class ErrnoContext { kFile, kPath, kOther };

// Maps a Linux errno value to the Win32 error code Windows gives for the same failure.
DWORD Win32FromErrno(int err, ErrnoContext context = ErrnoContext::kFile);

// The calling thread's last error, like GetLastError/SetLastError.
DWORD GetLastError();
void SetLastError(DWORD code);
// The failure of a BOOL call: sets the thread's last error and returns FALSE.
inline BOOL FailCall(DWORD code) {
  SetLastError(code);
  return 0;
}
inline BOOL FailCall(HRESULT code) {
  return FailCall(static_cast<DWORD>(code));
}
// Sets the last error from errno and returns it.
DWORD SetLastErrorFromErrno(int err, ErrnoContext context = ErrnoContext::kFile);

// The system message text of a Win32 code ("The system cannot find the file specified."),
// without the trailing line break; unknown codes give an empty string.
std::wstring Win32MessageText(DWORD code);

// The thrown form of a Win32 failure inside the platform layer.
class Win32Exception : public std::exception {
 public:
  Win32Exception(DWORD code, std::string what);
  DWORD code() const noexcept { return code_; }
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  DWORD code_;
  std::string what_;
};

// The body of a C-style call whose callers are written for return codes: no
// exception leaves it. One raised inside becomes the call's failure, with
// ERROR_NOT_ENOUGH_MEMORY as the last error for a failed allocation, else
// ERROR_INTERNAL_ERROR.
template <typename Result, typename Body>
Result GuardedCall(Result failure, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  } catch (...) {
    SetLastError(ERROR_INTERNAL_ERROR);
  }
  return failure;
}

}  // namespace platform
