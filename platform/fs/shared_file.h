// Files opened with a Windows share mode. Opens within this process are checked
// against each other as Windows checks them: a new open fails with
// ERROR_SHARING_VIOLATION when an open that is still held does not share the
// access the new one asks for, or the new one does not share what the held one uses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/win_types.h"
#include "platform/fs/file.h"

namespace platform::fs {

inline constexpr DWORD GENERIC_EXECUTE = 0x20000000u;
inline constexpr DWORD FILE_SHARE_READ = 0x1u;
inline constexpr DWORD FILE_SHARE_WRITE = 0x2u;
inline constexpr DWORD FILE_SHARE_DELETE = 0x4u;

class SharedFile {
 public:
  SharedFile() = default;
  ~SharedFile();
  SharedFile(SharedFile&& other) noexcept;
  SharedFile& operator=(SharedFile&& other) noexcept;
  SharedFile(const SharedFile&) = delete;
  SharedFile& operator=(const SharedFile&) = delete;

  // Like CreateFileW: sets the last error and *error on failure.
  static SharedFile Open(std::wstring_view windows_path, DWORD access, DWORD share,
                         DWORD disposition, DWORD* error = nullptr);

  bool valid() const { return file_.valid(); }
  File& file() { return file_; }
  void Close();

 private:
  File file_;
  std::string key_;
  std::uint64_t id_ = 0;
};

}  // namespace platform::fs
