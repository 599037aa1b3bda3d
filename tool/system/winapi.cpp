#include "tool/system/winapi.h"

#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "platform/base/error.h"
#include "platform/base/text.h"
#include "platform/fs/attributes.h"
#include "platform/fs/operations.h"
#include "platform/module/ansi_files.h"
#include "platform/rpc/uuid.h"
#include "tool/system/error.h"

namespace winapi {

namespace {

// The tool library's source and its header, as the raised errors name them.
constexpr const char* kSource = "tool\\system\\winapi";
constexpr const char* kHeader = "tool/system/winapi";

using platform::GetLastError;
using platform::fs::FILE_ATTRIBUTE_DIRECTORY;
using platform::fs::FILE_ATTRIBUTE_READONLY;
using platform::fs::INVALID_FILE_ATTRIBUTES;

}  // namespace

scoped_handle& scoped_handle::operator=(scoped_handle&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

HANDLE scoped_handle::release() {
  HANDLE h = handle_;
  handle_ = INVALID_HANDLE_VALUE;
  return h;
}

void scoped_handle::reset(HANDLE handle) {
  close();
  handle_ = handle;
}

void scoped_handle::close() {
  if (handle_ != INVALID_HANDLE_VALUE) platform::CloseHandle(handle_);
  handle_ = INVALID_HANDLE_VALUE;
}

void copy_file(std::wstring_view existing, std::wstring_view new_name) {
  if (platform::fs::CopyFile(existing, new_name, true) != ERROR_SUCCESS) {
    error::throw_win32_error(GetLastError(), kSource, 64, "cannot copy a file");
  }
}

void delete_file(const std::string& path) {
  if (platform::fs::DeleteFile(platform::AnsiToWide(path)) != ERROR_SUCCESS) {
    error::throw_win32_error(GetLastError(), kSource, 74, "cannot delete a file");
  }
}

void delete_file(std::wstring_view path) {
  if (platform::fs::DeleteFile(path) != ERROR_SUCCESS) {
    error::throw_win32_error(GetLastError(), kSource, 83, "cannot delete a file");
  }
}

DWORD get_file_attributes(std::wstring_view path) {
  const DWORD attributes = platform::fs::GetFileAttributes(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    error::throw_win32_error(GetLastError(), kSource, 102, "cannot get file attributes");
  }
  return attributes;
}

void rewind_file(platform::fs::File& file) {
  if (DWORD e = file.Seek(0, platform::fs::FILE_BEGIN)) {
    error::throw_win32_error(e, kSource, 120, "cannot reset [move to begin] the file pointer");
  }
}

// The product is a 64-bit program: WOW64 file-system redirection never applies
// to it, so the redirection-free calls are the plain ones.
bool try_delete_native_file(std::wstring_view path) {
  return platform::fs::DeleteFile(path) == ERROR_SUCCESS;
}

void delete_native_file(std::wstring_view path) {
  if (!try_delete_native_file(path))
    error::throw_win32_error(GetLastError(), kSource, 180, "cannot delete a file");
}

bool try_delete_native_file_on_reboot(std::wstring_view path) {
  return platform::fs::MoveFileEx(path, L"", platform::fs::MOVEFILE_DELAY_UNTIL_REBOOT) ==
         ERROR_SUCCESS;
}

void delete_native_file_on_reboot(std::wstring_view path) {
  if (!try_delete_native_file_on_reboot(path)) {
    error::throw_win32_error(GetLastError(), kSource, 195,
                             "cannot register a file to be deleted when the system restarts");
  }
}

DWORD try_get_native_file_attributes(std::wstring_view path) {
  const std::wstring copy(path);
  return platform::fs::GetFileAttributes(copy);
}

DWORD get_native_file_attributes(std::wstring_view path) {
  const DWORD attributes = try_get_native_file_attributes(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    error::throw_win32_error(GetLastError(), kSource, 211, "cannot get file attributes");
  }
  return attributes;
}

bool delete_file_force(std::wstring_view path) {
  const DWORD attributes = platform::fs::GetFileAttributes(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  if ((attributes & FILE_ATTRIBUTE_READONLY) &&
      platform::fs::SetFileAttributes(path, attributes & ~FILE_ATTRIBUTE_READONLY) !=
          ERROR_SUCCESS) {
    return false;
  }
  return platform::fs::DeleteFile(path) == ERROR_SUCCESS;
}

void delete_file_or_on_reboot(std::wstring_view path) {
  if (path.empty()) return;
  if (!delete_file_force(path)) {
    platform::fs::MoveFileEx(path, L"", platform::fs::MOVEFILE_DELAY_UNTIL_REBOOT);
  }
}

std::wstring to_long_path(std::wstring_view path) {
  if (path.size() < 260) return std::wstring(path);
  if (path.substr(0, 4) == L"\\\\?\\") return std::wstring(path);
  if (path.substr(0, 2) != L"\\\\") return L"\\\\?\\" + std::wstring(path);
  return L"\\\\?\\UNC\\" + std::wstring(path.substr(2));
}

bool is_unc_path(std::wstring_view path) {
  if (path.substr(0, 8) == L"\\\\?\\UNC\\") return true;
  if (path.substr(0, 2) != L"\\\\") return false;
  return std::wstring(path).at(2) != L'?';
}

std::wstring make_path(std::optional<std::wstring_view> drive,
                       std::optional<std::wstring_view> directory,
                       std::optional<std::wstring_view> file_name,
                       std::optional<std::wstring_view> extension) {
  std::wstring out;
  if (drive && !drive->empty()) {
    out += *drive;
    if (drive->back() != L':') out += L':';
  }
  if (directory && !directory->empty()) {
    out += *directory;
    if (directory->back() != L'\\') out += L'\\';
  }
  if (file_name && !file_name->empty()) out += *file_name;
  if (extension && !extension->empty()) {
    if (extension->front() != L'.') out += L'.';
    out += *extension;
  }
  return out;
}

std::wstring get_temp_path() {
  std::wstring path = platform::fs::GetTempPath();
  // GetTempPathW fails for a path longer than its buffer.
  return path.size() < 4096 ? path : std::wstring();
}

std::wstring make_unique_name() {
  // The performance counter at 10 MHz, as Windows reports it.
  const auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::steady_clock::now().time_since_epoch())
                         .count() /
                     100;
  return counter_name(static_cast<std::int64_t>(ticks));
}

std::wstring counter_name(std::int64_t value) {
  const auto bits = static_cast<std::uint64_t>(value);
  wchar_t text[64];
  std::swprintf(text, 64, L"%x.%x", static_cast<unsigned>(static_cast<std::int32_t>(bits >> 32)),
                static_cast<unsigned>(bits & 0xFFFFFFFFu));
  return text;
}

std::wstring unique_name_from_performance_counter() {
  std::int64_t count = 0;
  if (!platform::kernel32::QueryPerformanceCounter(&count))
    error::throw_win32_error(GetLastError(), kSource, __LINE__, "QueryPerformanceCounter failed");
  return counter_name(count);
}

std::string new_uuid_string_a() {
  // UuidCreate's own warnings (a UUID unique to this computer only) still
  // give a usable name, so only the text conversion is checked.
  UUID uuid{};
  platform::rpc::UuidCreate(&uuid);
  std::string text;
  if (platform::rpc::UuidToStringA(&uuid, &text) != platform::rpc::RPC_S_OK)
    error::throw_last_error(GetLastError(), kHeader, 1062);
  std::string result = text;
  platform::rpc::RpcStringFreeA(&text);
  return result;
}

std::wstring new_uuid() {
  UUID uuid{};
  platform::rpc::UuidCreate(&uuid);
  std::string text;
  if (platform::rpc::UuidToStringA(&uuid, &text) != platform::rpc::RPC_S_OK)
    throw std::runtime_error("new_uuid failed: UuidToString return error");
  std::wstring result = L"{" + std::wstring(text.begin(), text.end()) + L"}";
  platform::rpc::RpcStringFreeA(&text);
  return result;
}

void create_directories(std::wstring_view path) {
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != L'\\' && path[i] != L'/') continue;
    std::wstring prefix(path.substr(0, i));
    prefix += L'\\';
    if (platform::fs::GetFileAttributes(prefix) != INVALID_FILE_ATTRIBUTES) continue;
    if (platform::fs::CreateDirectory(prefix) != ERROR_SUCCESS)
      error::throw_last_error(GetLastError(), kHeader, 886);
  }
}

bool is_dot_directory(const WIN32_FIND_DATAW& data) {
  return (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
         (data.cFileName == L"." || data.cFileName == L"..");
}

namespace find_handle {
void close(platform::fs::FindHandle& handle) {
  handle.Close();
}
}  // namespace find_handle

find_file_iterator::find_file_iterator(std::wstring_view directory)
    : directory_(make_path(std::nullopt, directory, std::nullopt, std::nullopt)) {
  open(L"*");
}

find_file_iterator::find_file_iterator(std::wstring_view directory, std::wstring_view pattern)
    : directory_(make_path(std::nullopt, directory, std::nullopt, std::nullopt)) {
  open(pattern);
}

find_file_iterator::find_file_iterator(std::wstring_view directory, bool case_sensitive,
                                       bool large_fetch)
    : directory_(make_path(std::nullopt, directory, std::nullopt, std::nullopt)) {
  open(L"*", (case_sensitive ? platform::fs::FIND_FIRST_EX_CASE_SENSITIVE : 0) |
                 (large_fetch ? platform::fs::FIND_FIRST_EX_LARGE_FETCH : 0));
}

platform::fs::FindHandle find_first_file_ex(std::wstring_view path_and_pattern,
                                            WIN32_FIND_DATAW* data, DWORD flags) {
  return platform::fs::FindFirstFileEx(path_and_pattern, platform::fs::FindExInfoStandard, data,
                                       platform::fs::FindExSearchNameMatch, flags);
}

void find_file_iterator::open(std::wstring_view pattern, DWORD flags) {
  handle_.Close();
  handle_ = find_first_file_ex(directory_ + std::wstring(pattern), &data_, flags);
  end_ = !handle_;
  while (!end_ && is_dot_directory(data_)) end_ = !platform::fs::FindNextFile(handle_, &data_);
}

void find_file_iterator::next() {
  if (end_) return;
  do {
    end_ = !platform::fs::FindNextFile(handle_, &data_);
  } while (!end_ && is_dot_directory(data_));
}

}  // namespace winapi
