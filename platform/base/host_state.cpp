#include "platform/base/host_state.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/file_mode.h"

namespace platform {

namespace {

// Writes all of `bytes`; false with errno set (EIO when nothing more goes).
bool WriteAll(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

bool CreateStateFolder(const std::filesystem::path& folder, mode_t mode) {
  std::vector<std::filesystem::path> missing;
  for (auto above = folder.parent_path(); above.has_relative_path(); above = above.parent_path()) {
    struct stat st {};
    if (::lstat(above.c_str(), &st) == 0) break;
    missing.push_back(above);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (!CreateDirectoryWithMode(*it, kPassThroughFolderMode)) {
      // Another process made it first: it stays as that process made it.
      struct stat st {};
      if (::lstat(it->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    }
  }
  return CreateDirectoryWithMode(folder, mode);
}

bool EnsureDatabaseFileMode(const std::filesystem::path& database, mode_t mode) {
  if (!EnsureFileMode(database, mode)) return false;
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    std::filesystem::path companion = database;
    companion += suffix;
    if (!NarrowFileModeIfPresent(companion, mode)) return false;
  }
  return true;
}

bool ReplaceStateFile(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                      bool durable) {
  std::filesystem::path temporary = path;
  temporary += "." + std::to_string(::getpid()) + "." +
               std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())) + ".tmp";
  // A temporary file of this thread's name can only be left by a process that is gone.
  ::unlink(temporary.c_str());
  const int fd = OpenWithMode(temporary, O_WRONLY | O_CREAT | O_EXCL, mode);
  if (fd < 0) return false;
  int error = WriteAll(fd, bytes) ? 0 : errno;
  if (error == 0 && durable && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());
    errno = error;
    return false;
  }
  if (durable) {
    // The rename itself reaches the disk with the folder.
    const int folder = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
      ::fsync(folder);
      ::close(folder);
    }
  }
  return true;
}

bool AppendStateFile(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  const int fd = OpenWithMode(path, O_WRONLY | O_APPEND | O_CREAT, mode);
  if (fd < 0) return false;
  int error = WriteAll(fd, bytes) ? 0 : errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  errno = error;
  return error == 0;
}

bool ReadStateFile(const std::filesystem::path& path, std::size_t max_bytes, std::string* bytes,
                   mode_t refused_bits) {
  const auto trusted_owner = [](uid_t owner) { return owner == ::geteuid() || owner == 0; };
  struct stat folder {};
  if (::stat(path.parent_path().c_str(), &folder) != 0) return false;
  if (!trusted_owner(folder.st_uid) || (folder.st_mode & (S_IWGRP | S_IWOTH))) {
    errno = EPERM;
    return false;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) errno = EINVAL;  // a link in the file's place
    return false;
  }
  struct stat st {};
  int error = 0;
  if (::fstat(fd, &st) != 0) {
    error = errno;
  } else if (!S_ISREG(st.st_mode)) {
    error = EINVAL;
  } else if (!trusted_owner(st.st_uid) || (st.st_mode & refused_bits)) {
    error = EPERM;
  } else if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
    error = EFBIG;
  }
  std::string read;
  if (error == 0) {
    // Room for the size found and one byte more, grown up to one byte past
    // the limit only for a file that grew meanwhile, which is then refused.
    read.resize(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t done = 0;
    while (done <= max_bytes) {
      if (done == read.size()) read.resize(std::min(max_bytes + 1, 2 * read.size()));
      const ssize_t n = ::read(fd, read.data() + done, read.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = errno;
        break;
      }
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    if (error == 0 && done > max_bytes) error = EFBIG;
    read.resize(done);
  }
  ::close(fd);
  if (error != 0) {
    errno = error;
    return false;
  }
  *bytes = std::move(read);
  return true;
}

}  // namespace platform
