#include "platform/module/ansi_files.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

#include "platform/base/error.h"
#include "platform/base/os_identity.h"
#include "platform/base/text.h"
#include "platform/fs/attributes.h"
#include "platform/fs/operations.h"
#include "platform/fs/transaction.h"

namespace platform::kernel32 {

namespace {

std::wstring Wide(const char* path) {
  return AnsiToWide(path ? std::string_view(path) : std::string_view());
}

BOOL Result(DWORD error) {
  SetLastError(error);
  return error == ERROR_SUCCESS ? 1 : 0;
}

template <std::size_t N>
void CopyName(const std::wstring& name, char (&field)[N]) {
  const std::string narrow = WideToAnsi(name);
  const std::size_t n = std::min(narrow.size(), N - 1);
  std::memcpy(field, narrow.data(), n);
  field[n] = '\0';
}

void Narrow(const fs::WIN32_FIND_DATAW& wide, WIN32_FIND_DATAA* data) {
  *data = WIN32_FIND_DATAA{};
  data->dwFileAttributes = wide.dwFileAttributes;
  data->ftCreationTime = wide.ftCreationTime;
  data->ftLastAccessTime = wide.ftLastAccessTime;
  data->ftLastWriteTime = wide.ftLastWriteTime;
  data->nFileSizeHigh = wide.nFileSizeHigh;
  data->nFileSizeLow = wide.nFileSizeLow;
  CopyName(wide.cFileName, data->cFileName);
  CopyName(wide.cAlternateFileName, data->cAlternateFileName);
}

}  // namespace

DWORD GetVersion() {
  const OsIdentity os = GetOsIdentity();
  return (os.major_version & 0xFF) | ((os.minor_version & 0xFF) << 8) |
         ((os.build_number & 0xFFFF) << 16);
}

BOOL QueryPerformanceCounter(std::int64_t* count) {
  if (!count) return Result(ERROR_INVALID_PARAMETER);
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  *count = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 100;
  return 1;
}

BOOL QueryPerformanceFrequency(std::int64_t* frequency) {
  if (!frequency) return Result(ERROR_INVALID_PARAMETER);
  *frequency = 10'000'000;
  return 1;
}

BOOL MoveFileExA(const char* existing, const char* new_name, DWORD flags) {
  return Result(fs::MoveFileEx(Wide(existing), Wide(new_name), flags));
}

BOOL ReplaceFileA(const char* replaced, const char* replacement, const char* backup, DWORD flags,
                  void* exclude, void* reserved) {
  if (exclude || reserved) return Result(ERROR_INVALID_PARAMETER);
  // Merge errors concern ACLs and streams the host does not keep; the flag
  // changes nothing here.
  return Result(fs::ReplaceFile(Wide(replaced), Wide(replacement), backup ? Wide(backup) : L"",
                                flags & fs::REPLACEFILE_WRITE_THROUGH));
}

BOOL DeleteFileA(const char* path) {
  return Result(fs::DeleteFile(Wide(path)));
}

BOOL DeleteFileTransactedA(const char* path, HANDLE transaction) {
  return Result(fs::DeleteFileTransacted(Wide(path), transaction));
}

DWORD GetFileAttributesA(const char* path) {
  return fs::GetFileAttributes(Wide(path));
}

BOOL SetFileAttributesA(const char* path, DWORD attributes) {
  return Result(fs::SetFileAttributes(Wide(path), attributes));
}

::platform::fs::FindHandle FindFirstFileA(const char* path_and_pattern, WIN32_FIND_DATAA* data) {
  fs::WIN32_FIND_DATAW wide;
  fs::FindHandle handle = fs::FindFirstFile(Wide(path_and_pattern), &wide);
  if (handle && data) Narrow(wide, data);
  return handle;
}

BOOL FindNextFileA(::platform::fs::FindHandle& handle, WIN32_FIND_DATAA* data) {
  fs::WIN32_FIND_DATAW wide;
  if (!fs::FindNextFile(handle, &wide)) return 0;
  if (data) Narrow(wide, data);
  return 1;
}

}  // namespace platform::kernel32
