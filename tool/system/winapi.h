// File and folder helpers of the tool library: thin, synchronous wrappers that
// throw error::win32exception naming the tool source and line, or report a
// success flag where so documented.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/handle.h"
#include "platform/base/win_types.h"
#include "platform/fs/file.h"
#include "platform/fs/find.h"

namespace winapi {

using WIN32_FIND_DATAW = platform::fs::WIN32_FIND_DATAW;

// Holds one kernel handle; closing (also on destruction) calls CloseHandle unless
// the handle is INVALID_HANDLE_VALUE. Moving leaves INVALID_HANDLE_VALUE behind.
class scoped_handle {
 public:
  scoped_handle() = default;
  explicit scoped_handle(HANDLE handle) : handle_(handle) {}
  ~scoped_handle() { close(); }
  scoped_handle(scoped_handle&& other) noexcept : handle_(other.release()) {}
  scoped_handle& operator=(scoped_handle&& other) noexcept;
  scoped_handle(const scoped_handle&) = delete;
  scoped_handle& operator=(const scoped_handle&) = delete;

  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  HANDLE release();
  void reset(HANDLE handle = INVALID_HANDLE_VALUE);
  void close();

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// Throwing file operations.
void copy_file(std::wstring_view existing, std::wstring_view new_name);  // never overwrites
void delete_file(const std::string& path);                               // ANSI code page
void delete_file(std::wstring_view path);
DWORD get_file_attributes(std::wstring_view path);
void rewind_file(platform::fs::File& file);
void delete_native_file(std::wstring_view path);
void delete_native_file_on_reboot(std::wstring_view path);
DWORD get_native_file_attributes(std::wstring_view path);

// Reporting forms (never throw for a failed file call).
bool try_delete_native_file(std::wstring_view path);
bool try_delete_native_file_on_reboot(std::wstring_view path);
DWORD try_get_native_file_attributes(std::wstring_view path);
// Clears the read-only attribute, then deletes; false when either step fails.
bool delete_file_force(std::wstring_view path);
// Deletes the file, or when that fails puts it on the move-at-reboot list.
void delete_file_or_on_reboot(std::wstring_view path);

// Path texts.
std::wstring to_long_path(std::wstring_view path);
bool is_unc_path(std::wstring_view path);  // throws std::out_of_range for "\\"
std::wstring make_path(std::optional<std::wstring_view> drive,
                       std::optional<std::wstring_view> directory,
                       std::optional<std::wstring_view> file_name,
                       std::optional<std::wstring_view> extension);
std::wstring get_temp_path();
std::wstring make_unique_name();
// The name of a performance-counter value: its upper 32 bits (as a signed
// number) and its lower 32 bits in lower-case hexadecimal without leading
// zeros, joined by "." (0x12A3F4C5D6E gives "12a.3f4c5d6e").
std::wstring counter_name(std::int64_t value);
// counter_name of QueryPerformanceCounter; a failing counter raises
// error::win32exception with the last error.
std::wstring unique_name_from_performance_counter();
inline std::wstring unique_name() {
  return unique_name_from_performance_counter();
}
// UuidCreate, then UuidToStringA: a new UUID as its 36 characters in the form
// UuidToStringA gives (lower case, no braces). A failed UuidToStringA raises
// error::win32exception with the last error (line 1062).
std::string new_uuid_string_a();
// A new UUID between braces, lower case: 38 characters such as
// {0f8fad5b-d9cb-469f-a165-70867728950e}. A failed conversion throws
// std::runtime_error "new_uuid failed: UuidToString return error".
std::wstring new_uuid();

// Creates every folder up to the last separator of the path.
void create_directories(std::wstring_view path);

bool is_dot_directory(const WIN32_FIND_DATAW& data);

namespace find_handle {
void close(platform::fs::FindHandle& handle);
}

// FindFirstFileExW with the standard information level and name matching.
platform::fs::FindHandle find_first_file_ex(std::wstring_view path_and_pattern,
                                            WIN32_FIND_DATAW* data, DWORD flags);

// Walks one folder ("." and ".." are never yielded).
class find_file_iterator {
 public:
  explicit find_file_iterator(std::wstring_view directory);
  find_file_iterator(std::wstring_view directory, std::wstring_view pattern);
  // Every entry of the folder through find_first_file_ex, the pattern matched
  // with case when asked; large fetch is the listing's buffer hint.
  find_file_iterator(std::wstring_view directory, bool case_sensitive, bool large_fetch);

  bool end() const { return end_; }
  const WIN32_FIND_DATAW& data() const { return data_; }
  const WIN32_FIND_DATAW& operator*() const { return data_; }
  const WIN32_FIND_DATAW* operator->() const { return &data_; }
  // The folder text, always ending with a backslash.
  const std::wstring& directory() const { return directory_; }
  std::wstring full_path() const { return directory_ + data_.cFileName; }
  void next();
  find_file_iterator& operator++() {
    next();
    return *this;
  }

 private:
  void open(std::wstring_view pattern, DWORD flags = 0);

  std::wstring directory_;
  platform::fs::FindHandle handle_;
  WIN32_FIND_DATAW data_;
  bool end_ = true;
};

}  // namespace winapi
