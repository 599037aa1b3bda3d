#include "platform/fs/attributes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

#include "platform/base/error.h"
#include "platform/fs/file.h"
#include "platform/fs/path.h"

namespace platform::fs {

namespace {

constexpr char kAttributesXattr[] = "user.velta.attributes";

// The stored attribute word (little-endian), or nullopt when none was ever
// stored.
std::optional<DWORD> AttributeWord(ssize_t got, const unsigned char (&bytes)[4]) {
  if (got != 4) return std::nullopt;
  return static_cast<DWORD>(bytes[0]) | static_cast<DWORD>(bytes[1]) << 8 |
         static_cast<DWORD>(bytes[2]) << 16 | static_cast<DWORD>(bytes[3]) << 24;
}
std::optional<DWORD> StoredAttributes(const std::filesystem::path& host_path) {
  unsigned char bytes[4] = {};
  return AttributeWord(::getxattr(host_path.c_str(), kAttributesXattr, bytes, sizeof bytes), bytes);
}
std::optional<DWORD> StoredAttributes(int fd) {
  unsigned char bytes[4] = {};
  return AttributeWord(::fgetxattr(fd, kAttributesXattr, bytes, sizeof bytes), bytes);
}

DWORD StoreAttributes(int fd, DWORD value) {
  unsigned char bytes[4];
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
  if (::fsetxattr(fd, kAttributesXattr, bytes, sizeof bytes, 0) != 0)
    return errno == ENOTSUP ? ERROR_NOT_SUPPORTED : Win32FromErrno(errno);
  return ERROR_SUCCESS;
}

std::uint64_t ToFileTimeTicks(const struct timespec& ts) {
  return UnixSecondsToFileTime(ts.tv_sec) + static_cast<std::uint64_t>(ts.tv_nsec) / 100;
}

DWORD Fail(DWORD code, DWORD* error) {
  SetLastError(code);
  if (error) *error = code;
  return INVALID_FILE_ATTRIBUTES;
}

// The attributes of the file `st` (its lstat) describes.
DWORD AttributesOf(const std::filesystem::path& host_path, const struct stat& st) {
  DWORD attributes = 0;
  if (S_ISLNK(st.st_mode)) {
    struct stat target {};
    const bool is_dir = ::stat(host_path.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
    attributes =
        FILE_ATTRIBUTE_REPARSE_POINT | (is_dir ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE);
  } else {
    const bool is_dir = S_ISDIR(st.st_mode);
    // A file that never had attributes set is a new file: Windows marks those for archiving.
    attributes = StoredAttributes(host_path).value_or(is_dir ? 0 : FILE_ATTRIBUTE_ARCHIVE) &
                 (kSettableAttributes | kFileSystemAttributes);
    if (is_dir) attributes |= FILE_ATTRIBUTE_DIRECTORY;
    if (attributes == 0) attributes = FILE_ATTRIBUTE_NORMAL;
  }
  return attributes;
}

}  // namespace

DWORD GetHostFileAttributes(const std::filesystem::path& host_path, DWORD* error) {
  struct stat st {};
  if (::lstat(host_path.c_str(), &st) != 0)
    return Fail(Win32FromErrno(errno, ErrnoContext::kFile), error);
  const DWORD attributes = AttributesOf(host_path, st);
  SetLastError(ERROR_SUCCESS);
  if (error) *error = ERROR_SUCCESS;
  return attributes;
}

DWORD SetHostFileAttributes(const std::filesystem::path& host_path, DWORD attributes) {
  struct stat st {};
  if (::lstat(host_path.c_str(), &st) != 0) {
    const DWORD code = Win32FromErrno(errno, ErrnoContext::kFile);
    SetLastError(code);
    return code;
  }
  if (S_ISLNK(st.st_mode)) {
    // Links keep no attributes of their own here.
    SetLastError(ERROR_SUCCESS);
    return ERROR_SUCCESS;
  }
  // What the file system keeps stays as it is.
  const DWORD kept = StoredAttributes(host_path).value_or(0) & kFileSystemAttributes;
  const DWORD value = (attributes & kSettableAttributes) | kept;
  const unsigned char bytes[4] = {
      static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
      static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
  if (::setxattr(host_path.c_str(), kAttributesXattr, bytes, sizeof(bytes), 0) != 0) {
    const DWORD code = errno == ENOTSUP ? ERROR_NOT_SUPPORTED : Win32FromErrno(errno);
    SetLastError(code);
    return code;
  }
  SetLastError(ERROR_SUCCESS);
  return ERROR_SUCCESS;
}

DWORD SetFileSystemAttribute(int fd, DWORD attribute, bool on) {
  std::optional<DWORD> value = StoredAttributes(fd);
  if (!value) {
    struct stat st {};
    // A file without stored attributes is a new one: archive, as Get reports it.
    value = ::fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_ARCHIVE : 0;
  }
  attribute &= kFileSystemAttributes;
  return StoreAttributes(fd, on ? (*value | attribute) : (*value & ~attribute));
}

DWORD SetOpenFileAttributes(int fd, DWORD attributes) {
  const DWORD kept = StoredAttributes(fd).value_or(0) & kFileSystemAttributes;
  return StoreAttributes(fd, (attributes & kSettableAttributes) | kept);
}

namespace attributes_testing {
DWORD SetEncrypted(std::wstring_view windows_path) {
  DWORD error = ERROR_SUCCESS;
  auto host = TryToHostPath(windows_path, &error);
  if (!host) return error;
  const int fd = ::open(host->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Win32FromErrno(errno);
  error = SetFileSystemAttribute(fd, FILE_ATTRIBUTE_ENCRYPTED, true);
  ::close(fd);
  return error;
}
}  // namespace attributes_testing

DWORD GetFileAttributes(std::wstring_view windows_path) {
  DWORD error = ERROR_SUCCESS;
  // A named stream has the attributes of its file, once the stream is there.
  std::wstring_view file_path;
  std::wstring stream;
  if (!SplitStreamPath(windows_path, &file_path, &stream)) return Fail(ERROR_INVALID_NAME, nullptr);
  if (!stream.empty()) {
    File opened = File::Open(windows_path, 0, FILE_SHARE_ALL, OPEN_EXISTING, 0, &error);
    if (!opened) return Fail(error, nullptr);
    return GetFileAttributes(file_path);
  }
  windows_path = file_path;  // "name::$DATA" is the file itself
  auto host = TryToHostPath(windows_path, &error);
  if (!host) return Fail(error, nullptr);
  DWORD attributes = GetHostFileAttributes(*host, &error);
  if (attributes == INVALID_FILE_ATTRIBUTES && error == ERROR_FILE_NOT_FOUND &&
      !std::filesystem::is_directory(host->parent_path())) {
    return Fail(ERROR_PATH_NOT_FOUND, nullptr);
  }
  return attributes;
}

DWORD CheckFileExists(std::wstring_view windows_path) {
  DWORD error = ERROR_SUCCESS;
  auto host = TryToHostPath(windows_path, &error);
  if (!host) return error;
  struct stat st {};
  if (::lstat(host->c_str(), &st) == 0) return ERROR_SUCCESS;
  error = Win32FromErrno(errno, ErrnoContext::kFile);
  if (error == ERROR_FILE_NOT_FOUND && !std::filesystem::is_directory(host->parent_path()))
    return ERROR_PATH_NOT_FOUND;
  return error;
}

DWORD SetFileAttributes(std::wstring_view windows_path, DWORD attributes) {
  DWORD error = ERROR_SUCCESS;
  auto host = TryToHostPath(windows_path, &error);
  if (!host) {
    SetLastError(error);
    return error;
  }
  return SetHostFileAttributes(*host, attributes);
}

std::uint64_t CreationTimeOf(int fd, const std::filesystem::path& host_path,
                             std::uint64_t change_time, std::uint64_t write_time) {
  std::uint8_t bytes[8];
  const ssize_t got =
      fd >= 0 ? ::fgetxattr(fd, kCreationTimeAttribute, bytes, sizeof bytes)
              : ::lgetxattr(host_path.c_str(), kCreationTimeAttribute, bytes, sizeof bytes);
  if (got == sizeof bytes) {
    std::uint64_t stored = 0;
    for (int i = 7; i >= 0; --i) stored = (stored << 8) | bytes[i];
    return stored;
  }
  // Without a stored one the status change time is the closest.
  return std::min(change_time, write_time);
}

DWORD GetHostFileInfo(const std::filesystem::path& host_path, FileBasicInfo* info) {
  // One lstat gives the attributes and the times.
  struct stat st {};
  if (::lstat(host_path.c_str(), &st) != 0) {
    DWORD error = ERROR_SUCCESS;
    Fail(Win32FromErrno(errno, ErrnoContext::kFile), &error);
    return error;
  }
  const DWORD attributes = AttributesOf(host_path, st);
  SetLastError(ERROR_SUCCESS);
  info->attributes = attributes;
  info->last_write_time = ToFileTimeTicks(st.st_mtim);
  info->last_access_time = ToFileTimeTicks(st.st_atim);
  info->creation_time =
      CreationTimeOf(-1, host_path, ToFileTimeTicks(st.st_ctim), info->last_write_time);
  info->size = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? 0 : static_cast<std::uint64_t>(st.st_size);
  return ERROR_SUCCESS;
}

DWORD GetFileAttributesEx(std::wstring_view windows_path, FileBasicInfo* info) {
  DWORD error = ERROR_SUCCESS;
  auto host = TryToHostPath(windows_path, &error);
  if (!host) {
    SetLastError(error);
    return error;
  }
  return GetHostFileInfo(*host, info);
}

}  // namespace platform::fs
