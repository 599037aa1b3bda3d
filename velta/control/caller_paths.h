// Paths a client names are used as the service, which reaches every file:
// each is first opened while the thread still impersonates the caller, with
// the access the operation implies, and the service then works on the path
// that open resolved, never on the client's text again.
#pragma once

#include <cstdint>
#include <string>

#include "platform/base/win_types.h"

namespace VELTA::BL {

// Opens the path as the calling thread with the access, disposition and
// flags given and returns the path the open resolved. Access denied ->
// VELTA::ProductError 5; any other failure -> error::win32exception.
std::wstring OpenedPath(const std::wstring& path, DWORD access, DWORD disposition, DWORD flags);

// A file the service reads through the caller's own open: a regular file (no
// link at any step of the path, no folder, device or pipe), opened by the
// calling thread for reading with writers shut out, so that what the service
// copies is what the caller could read at that path. `may_delete` tells
// whether the caller may also delete it there. The handle closes with the
// object. Access denied -> VELTA::ProductError 5; a file that is not regular
// -> ProductError 6; any other failure -> error::win32exception.
class CallerFile {
 public:
  explicit CallerFile(const std::wstring& path);
  ~CallerFile();
  CallerFile(const CallerFile&) = delete;
  CallerFile& operator=(const CallerFile&) = delete;
  HANDLE handle() const { return handle_; }
  bool may_delete() const { return may_delete_; }

 private:
  HANDLE handle_ = nullptr;
  bool may_delete_ = false;
};

// The account and the terminal session of the impersonated caller, from its
// token (never from what the caller says). ProductError 5 when the thread
// impersonates nobody or the token cannot be read.
struct CallerIdentity {
  std::wstring sid;  // "S-1-..."
  std::int32_t session_id = 0;
};
CallerIdentity ImpersonatedCaller();

}  // namespace VELTA::BL
