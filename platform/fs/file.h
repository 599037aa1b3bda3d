// Files opened by Windows path with the CreateFile dispositions and access
// modes product code relies on. Errors come back as Win32 codes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/win_types.h"

namespace platform::fs {

inline constexpr DWORD GENERIC_READ = 0x80000000u;
inline constexpr DWORD GENERIC_WRITE = 0x40000000u;
inline constexpr DWORD FILE_APPEND_DATA = 0x00000004u;

inline constexpr DWORD CREATE_NEW = 1;
inline constexpr DWORD CREATE_ALWAYS = 2;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD OPEN_ALWAYS = 4;
inline constexpr DWORD TRUNCATE_EXISTING = 5;

inline constexpr DWORD FILE_BEGIN = 0;
inline constexpr DWORD FILE_CURRENT = 1;
inline constexpr DWORD FILE_END = 2;

// An open file. Move-only; closes on destruction.
class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Opens by Windows path. On failure returns an invalid File and sets *error
  // (ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_FILE_EXISTS, ERROR_ACCESS_DENIED, ...).
  static File Open(std::wstring_view windows_path, DWORD access, DWORD disposition, DWORD* error = nullptr);
  // Same on a host path (for files the platform itself keeps below the host root).
  static File OpenHost(const std::filesystem::path& host_path, DWORD access, DWORD disposition,
                       DWORD* error = nullptr);

  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Each returns ERROR_SUCCESS or the Win32 code of the failure.
  DWORD Read(void* buffer, std::size_t size, std::size_t* read);
  DWORD Write(const void* buffer, std::size_t size, std::size_t* written = nullptr);
  DWORD Seek(std::int64_t offset, DWORD method, std::uint64_t* new_position = nullptr);
  DWORD Size(std::uint64_t* size) const;
  DWORD SetEndOfFile();
  DWORD Flush();
  void Close();

  // Whether opening created the file (CREATE_ALWAYS/OPEN_ALWAYS report an
  // existing file with ERROR_ALREADY_EXISTS as last error, like Windows).
  bool created() const { return created_; }

 private:
  int fd_ = -1;
  bool created_ = false;
};

// Whole-file helpers.
DWORD ReadFileBytes(std::wstring_view windows_path, std::vector<std::uint8_t>* out);
DWORD WriteFileBytes(std::wstring_view windows_path, const void* data, std::size_t size);

// Creates every missing folder of a Windows path, like SHCreateDirectoryEx.
DWORD CreateDirectories(std::wstring_view windows_path);
bool PathExists(std::wstring_view windows_path);

}  // namespace platform::fs
