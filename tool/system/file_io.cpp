#include "tool/system/file_io.h"

#include "platform/base/environment.h"
#include "platform/base/error.h"
#include "platform/base/process_info.h"
#include "tool/system/error.h"

namespace winapi {

bool read_file_overlapped(HANDLE file, void* buffer, DWORD count, DWORD* read,
                          OVERLAPPED* overlapped) {
  if (read == nullptr) {
    platform::SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  *read = 0;
  if (!platform::fs::ReadFile(file, buffer, count, read, overlapped)) {
    const DWORD error = platform::GetLastError();
    if (error == ERROR_HANDLE_EOF) {
      *read = 0;
      return true;
    }
    if (error != ERROR_IO_PENDING) return false;
    if (!platform::fs::GetOverlappedResult(file, overlapped, read, 1)) {
      if (platform::GetLastError() == ERROR_HANDLE_EOF) {
        *read = 0;
        return true;
      }
      return false;
    }
  }
  if (*read != 0 && overlapped != nullptr) {
    const std::uint64_t offset =
        ((std::uint64_t{overlapped->OffsetHigh} << 32) | overlapped->Offset) + *read;
    overlapped->Offset = static_cast<DWORD>(offset);
    overlapped->OffsetHigh = static_cast<DWORD>(offset >> 32);
  }
  return true;
}

std::wstring get_module_file_name() {
  std::wstring path = platform::GetModuleFileName();
  if (path.empty())
    throw error::win32exception(ERROR_FILE_NOT_FOUND, "tool/system/file_io", __LINE__);
  const auto slash = path.find_last_of(L"\\/");
  path.erase(slash == std::wstring::npos ? 0 : slash + 1);
  return path;
}

std::wstring expand_environment_text(std::wstring_view text) {
  if (text.empty()) return {};
  return platform::ExpandEnvironmentStrings(text);
}

}  // namespace winapi
