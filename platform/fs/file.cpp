#include "platform/fs/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/base/error.h"
#include "platform/fs/path.h"

namespace platform::fs {

namespace {

DWORD ErrnoError(int err, ErrnoContext context = ErrnoContext::kFile) {
  const DWORD code = Win32FromErrno(err, context);
  SetLastError(code);
  return code;
}

}  // namespace

File::~File() { Close(); }

File::File(File&& other) noexcept : fd_(other.fd_), created_(other.created_) { other.fd_ = -1; }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    created_ = other.created_;
    other.fd_ = -1;
  }
  return *this;
}

File File::Open(std::wstring_view windows_path, DWORD access, DWORD disposition, DWORD* error) {
  DWORD path_error = ERROR_SUCCESS;
  auto host = TryToHostPath(windows_path, &path_error);
  if (!host) {
    SetLastError(path_error);
    if (error) *error = path_error;
    return File();
  }
  return OpenHost(*host, access, disposition, error);
}

File File::OpenHost(const std::filesystem::path& host_path, DWORD access, DWORD disposition, DWORD* error) {
  auto fail = [&](DWORD code) {
    SetLastError(code);
    if (error) *error = code;
    return File();
  };
  const bool read = (access & GENERIC_READ) != 0;
  const bool write = (access & (GENERIC_WRITE | FILE_APPEND_DATA)) != 0;
  int flags = O_CLOEXEC;
  flags |= read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
  if ((access & FILE_APPEND_DATA) && !(access & GENERIC_WRITE)) flags |= O_APPEND;

  std::error_code ec;
  const bool existed = std::filesystem::exists(host_path, ec);
  if (!std::filesystem::is_directory(host_path.parent_path(), ec)) return fail(ERROR_PATH_NOT_FOUND);
  if (existed && std::filesystem::is_directory(host_path, ec)) return fail(ERROR_ACCESS_DENIED);
  switch (disposition) {
    case CREATE_NEW:
      flags |= O_CREAT | O_EXCL;
      break;
    case CREATE_ALWAYS:
      flags |= O_CREAT | O_TRUNC;
      break;
    case OPEN_EXISTING:
      break;
    case OPEN_ALWAYS:
      flags |= O_CREAT;
      break;
    case TRUNCATE_EXISTING:
      if (!write) return fail(ERROR_INVALID_PARAMETER);
      flags |= O_TRUNC;
      break;
    default:
      return fail(ERROR_INVALID_PARAMETER);
  }
  if ((flags & O_TRUNC) && !write) flags = (flags & ~O_RDONLY) | O_RDWR;
  File file;
  file.fd_ = ::open(host_path.c_str(), flags, 0644);
  if (file.fd_ < 0) return fail(ErrnoError(errno));
  file.created_ = !existed;
  const DWORD code = existed && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS) ? ERROR_ALREADY_EXISTS
                                                                                              : ERROR_SUCCESS;
  SetLastError(code);
  if (error) *error = ERROR_SUCCESS;
  return file;
}

DWORD File::Read(void* buffer, std::size_t size, std::size_t* read) {
  if (read) *read = 0;
  if (!valid()) return ERROR_INVALID_HANDLE;
  std::size_t total = 0;
  auto* out = static_cast<char*>(buffer);
  while (total < size) {
    const ssize_t n = ::read(fd_, out + total, size - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError(errno);
    }
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
  }
  if (read) *read = total;
  return ERROR_SUCCESS;
}

DWORD File::Write(const void* buffer, std::size_t size, std::size_t* written) {
  if (written) *written = 0;
  if (!valid()) return ERROR_INVALID_HANDLE;
  std::size_t total = 0;
  const auto* in = static_cast<const char*>(buffer);
  while (total < size) {
    const ssize_t n = ::write(fd_, in + total, size - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError(errno);
    }
    total += static_cast<std::size_t>(n);
  }
  if (written) *written = total;
  return ERROR_SUCCESS;
}

DWORD File::Seek(std::int64_t offset, DWORD method, std::uint64_t* new_position) {
  if (!valid()) return ERROR_INVALID_HANDLE;
  const int whence = method == FILE_BEGIN ? SEEK_SET : method == FILE_CURRENT ? SEEK_CUR : SEEK_END;
  if (method > FILE_END) return ERROR_INVALID_PARAMETER;
  const off_t pos = ::lseek(fd_, static_cast<off_t>(offset), whence);
  if (pos < 0) return errno == EINVAL ? ERROR_NEGATIVE_SEEK : ErrnoError(errno);
  if (new_position) *new_position = static_cast<std::uint64_t>(pos);
  return ERROR_SUCCESS;
}

DWORD File::Size(std::uint64_t* size) const {
  if (!valid()) return ERROR_INVALID_HANDLE;
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return ErrnoError(errno);
  *size = static_cast<std::uint64_t>(st.st_size);
  return ERROR_SUCCESS;
}

DWORD File::SetEndOfFile() {
  if (!valid()) return ERROR_INVALID_HANDLE;
  const off_t pos = ::lseek(fd_, 0, SEEK_CUR);
  if (pos < 0 || ::ftruncate(fd_, pos) != 0) return ErrnoError(errno);
  return ERROR_SUCCESS;
}

DWORD File::Flush() {
  if (!valid()) return ERROR_INVALID_HANDLE;
  if (::fsync(fd_) != 0) return ErrnoError(errno);
  return ERROR_SUCCESS;
}

void File::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

DWORD ReadFileBytes(std::wstring_view windows_path, std::vector<std::uint8_t>* out) {
  DWORD error = ERROR_SUCCESS;
  File file = File::Open(windows_path, GENERIC_READ, OPEN_EXISTING, &error);
  if (!file) return error;
  std::uint64_t size = 0;
  if (DWORD e = file.Size(&size)) return e;
  out->resize(size);
  std::size_t read = 0;
  if (DWORD e = file.Read(out->data(), out->size(), &read)) return e;
  out->resize(read);
  return ERROR_SUCCESS;
}

DWORD WriteFileBytes(std::wstring_view windows_path, const void* data, std::size_t size) {
  DWORD error = ERROR_SUCCESS;
  File file = File::Open(windows_path, GENERIC_WRITE, CREATE_ALWAYS, &error);
  if (!file) return error;
  return file.Write(data, size);
}

DWORD CreateDirectories(std::wstring_view windows_path) {
  DWORD error = ERROR_SUCCESS;
  auto host = TryToHostPath(windows_path, &error);
  if (!host) return error;
  std::error_code ec;
  std::filesystem::create_directories(*host, ec);
  if (ec) return Win32FromErrno(ec.value(), ErrnoContext::kPath);
  if (!std::filesystem::is_directory(*host, ec)) return ERROR_ALREADY_EXISTS;
  return ERROR_SUCCESS;
}

bool PathExists(std::wstring_view windows_path) {
  auto host = TryToHostPath(windows_path);
  std::error_code ec;
  return host && std::filesystem::exists(*host, ec);
}

}  // namespace platform::fs
