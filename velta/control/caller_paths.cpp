// Client paths opened as the caller.
#include "velta/control/caller_paths.h"

#include "platform/base/error.h"
#include "platform/base/handle.h"
#include "platform/base/text.h"
#include "platform/fs/file.h"
#include "platform/fs/file_handle.h"
#include "platform/fs/handle_info.h"
#include "platform/security/sid.h"
#include "platform/security/thread_token.h"
#include "platform/security/token.h"
#include "platform/security/wts.h"
#include "tool/system/error.h"
#include "tool/system/velta_error.h"
#include "velta/control/control_frame.h"

namespace VELTA::BL {

namespace fs = platform::fs;

namespace {

constexpr const char* kPathSource = "velta\\control\\caller_paths";

// Takes the caller's line so that the error names the check that refused, not this helper.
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
    // Read before anything else runs, since a later call may overwrite the thread's last error.
    const DWORD error = platform::GetLastError();
    if (error == ERROR_ACCESS_DENIED) Refuse(__LINE__);
    throw error::win32exception(error, kPathSource, __LINE__,
                                "cannot open " + platform::WideToUtf8(path));
  }
  // 32768 characters hold the longest extended Windows path, 32767, and its terminator, so one
  // call is enough.
  std::wstring resolved(32768, L'\0');
  const DWORD size = fs::GetFinalPathNameByHandleW(handle, resolved.data(),
                                                   static_cast<DWORD>(resolved.size()), 0);
  // Saved before the handle is closed, as CloseHandle may change the last error that the throw
  // below reports.
  const DWORD error = platform::GetLastError();
  platform::CloseHandle(handle);
  if (size == 0 || size >= resolved.size())
    throw error::win32exception(error, kPathSource, __LINE__, "cannot resolve the path");
  resolved.resize(size);
  if (resolved.starts_with(L"\\\\?\\")) resolved.erase(0, 4);
  return resolved;
}

CallerFile::CallerFile(const std::wstring& path) {
  DWORD error = 0;
  // Writers are shut out while the service copies; the open follows no link.
  fs::File file =
      fs::File::Open(path, fs::GENERIC_READ, fs::FILE_SHARE_READ | fs::FILE_SHARE_DELETE,
                     fs::OPEN_EXISTING, 0, &error, fs::kHostNoLinks);
  if (!file) {
    if (error == ERROR_ACCESS_DENIED) Refuse(__LINE__);
    throw error::win32exception(error, kPathSource, __LINE__,
                                "cannot open " + platform::WideToUtf8(path));
  }
  if (file.is_directory() || file.is_stream())
    throw ProductError(kInvalidArgument, kPathSource, __LINE__, "not a regular file");
  // From here the open file lives in `handle_`. A constructor that throws gets no destructor call,
  // so a failure further down has to close the handle itself.
  handle_ = fs::InsertFileHandle(std::move(file));
  if (handle_ == nullptr || handle_ == INVALID_HANDLE_VALUE) {
    handle_ = nullptr;
    throw error::win32exception(platform::GetLastError(), kPathSource, __LINE__,
                                "cannot hold the file open");
  }
  if (fs::GetFileType(handle_) != fs::FILE_TYPE_DISK) {
    platform::CloseHandle(handle_);
    handle_ = nullptr;
    throw ProductError(kInvalidArgument, kPathSource, __LINE__, "not a regular file");
  }
  // Asks with a second open, on the same thread, whether deletion would be allowed; a refusal only
  // leaves the flag false. The first open shares delete access, as otherwise it would itself make
  // this one fail.
  may_delete_ = fs::File::CheckOpen(path, fs::DELETE, fs::FILE_SHARE_ALL, 0, fs::kHostNoLinks) ==
                ERROR_SUCCESS;
}

CallerFile::~CallerFile() {
  if (handle_ != nullptr) platform::CloseHandle(handle_);
}

CallerIdentity ImpersonatedCaller() {
  namespace sec = platform::security;
  sec::Token token;
  sec::Sid user;
  sec::Identity identity;
  DWORD session = 0;
  // The steps run in order and stop at the first failure: the token gives the user and the process
  // id, and the process id gives the session. A thread without a token of its own fails at the
  // first step, so the service's own account is not returned in place of a caller's.
  if (sec::OpenThreadToken(sec::TOKEN_QUERY, true, &token) != ERROR_SUCCESS ||
      sec::GetTokenUser(token, &user) != ERROR_SUCCESS ||
      sec::GetTokenIdentity(token, &identity) != ERROR_SUCCESS ||
      !sec::ProcessIdToSessionId(identity.pid, &session))
    throw ProductError(kAccessDenied, kPathSource, __LINE__, "cannot read the caller's token");
  return {sec::ConvertSidToStringSid(user), static_cast<std::int32_t>(session)};
}

}  // namespace VELTA::BL
