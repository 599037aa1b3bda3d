// Client paths opened as the caller.
#include "velta/control/caller_paths.h"

#include "platform/base/error.h"
#include "platform/base/handle.h"
#include "platform/base/text.h"
#include "platform/fs/file.h"
#include "platform/fs/file_handle.h"
#include "platform/fs/handle_info.h"
#include "tool/system/error.h"
#include "tool/system/velta_error.h"
#include "velta/control/control_frame.h"

namespace VELTA::BL {

namespace fs = platform::fs;

namespace {

constexpr const char* kPathSource = "velta\\control\\caller_paths";

[[noreturn]] void Refuse(int line) {
  throw ProductError(kAccessDenied, kPathSource, line, "the caller may not use this path");
}

}  // namespace

// Opens the path as the calling thread with the access given and returns the
// path the open resolved. Access denied -> product error 5; any other
// failure is the Windows error.
std::wstring OpenedPath(const std::wstring& path, DWORD access, DWORD disposition, DWORD flags) {
  HANDLE handle =
      fs::CreateFileW(path, access, fs::FILE_SHARE_ALL, nullptr, disposition, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr) {
    const DWORD error = platform::GetLastError();
    if (error == ERROR_ACCESS_DENIED) Refuse(__LINE__);
    throw error::win32exception(error, kPathSource, __LINE__,
                                "cannot open " + platform::WideToUtf8(path));
  }
  std::wstring resolved(32768, L'\0');
  const DWORD size = fs::GetFinalPathNameByHandleW(handle, resolved.data(),
                                                   static_cast<DWORD>(resolved.size()), 0);
  const DWORD error = platform::GetLastError();
  platform::CloseHandle(handle);
  if (size == 0 || size >= resolved.size())
    throw error::win32exception(error, kPathSource, __LINE__, "cannot resolve the path");
  resolved.resize(size);
  if (resolved.starts_with(L"\\\\?\\")) resolved.erase(0, 4);
  return resolved;
}

}  // namespace VELTA::BL
