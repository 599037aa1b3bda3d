#include "platform/base/file_mode.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>

namespace platform {
namespace {

constexpr mode_t kPermissionBits = 07777;

// Every umask change of ours goes through this lock, so two of our binds never restore each
// other's mask.
std::mutex& UmaskMutex() {
  static std::mutex mutex;
  return mutex;
}

bool FillAddress(const std::filesystem::path& path, sockaddr_un* address) {
  const std::string& text = path.native();
  if (text.empty() || text.size() >= sizeof(address->sun_path)) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  std::memcpy(address->sun_path, text.c_str(), text.size() + 1);
  return true;
}

bool BindAt(int fd, const sockaddr_un& address) {
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
}

// The socket file must be ours, a socket, and carry exactly the mode asked for.
bool VerifySocketFile(const std::filesystem::path& path, mode_t mode) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & kPermissionBits) != mode) {
    errno = EPERM;
    return false;
  }
  return true;
}

// Datagram sockets keep their real name: bound in place while the umask leaves the owner alone.
bool BindInPlace(int fd, const std::filesystem::path& path, mode_t mode) {
  sockaddr_un address{};
  if (!FillAddress(path, &address)) return false;
  bool bound = false;
  int error = 0;
  {
    std::lock_guard lock(UmaskMutex());
    const mode_t old_mask = ::umask(0177);
    bound = BindAt(fd, address);
    error = errno;
    ::umask(old_mask);
  }
  if (!bound) {
    errno = error;
    return false;
  }
  if (::chmod(path.c_str(), mode) != 0 || !VerifySocketFile(path, mode)) {
    error = errno;
    ::unlink(path.c_str());
    errno = error;
    return false;
  }
  return true;
}

}  // namespace

int OpenWithMode(const std::filesystem::path& path, int flags, mode_t mode) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode & kPermissionBits);
  if (fd < 0) return -1;
  struct stat st {};
  int error = 0;
  if (::fstat(fd, &st) != 0) {
    error = errno;
  } else if (!S_ISREG(st.st_mode)) {
    error = EINVAL;
  } else if (st.st_uid != ::geteuid()) {
    error = EPERM;
  } else if ((st.st_mode & kPermissionBits) != mode && ::fchmod(fd, mode) != 0) {
    error = errno;
  }
  if (error != 0) {
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

namespace {

// Gives the existing file at `path` `mode` without opening it for reading or
// writing: closing such a descriptor would drop every POSIX lock this process
// holds on the file through its other descriptors (SQLite's, which keep other
// processes from resetting a shared-memory file still mapped here). A
// descriptor opened with O_PATH carries no locks, and its close drops none.
// ENOENT when there is no file.
bool NarrowExistingFile(const std::filesystem::path& path, mode_t mode) {
  const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  int error = 0;
  if (::fstat(fd, &st) != 0) {
    error = errno;
  } else if (S_ISLNK(st.st_mode)) {
    error = ELOOP;
  } else if (!S_ISREG(st.st_mode)) {
    error = EINVAL;
  } else if (st.st_uid != ::geteuid()) {
    error = EPERM;
  } else if ((st.st_mode & kPermissionBits) != (mode & kPermissionBits)) {
    // The descriptor's own entry names the very file looked at above.
    const std::string own = "/proc/self/fd/" + std::to_string(fd);
    if (::chmod(own.c_str(), mode & kPermissionBits) != 0) error = errno;
  }
  ::close(fd);
  if (error != 0) {
    errno = error;
    return false;
  }
  return true;
}

}  // namespace

bool EnsureFileMode(const std::filesystem::path& path, mode_t mode) {
  // Two rounds: another process may create the file between the look and the create.
  for (int round = 0; round < 2; ++round) {
    if (NarrowExistingFile(path, mode)) return true;
    if (errno != ENOENT) return false;
    // A file that does not exist yet is open nowhere: creating it drops no lock.
    const int fd = OpenWithMode(path, O_RDONLY | O_CREAT | O_EXCL, mode);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

bool NarrowFileModeIfPresent(const std::filesystem::path& path, mode_t mode) {
  return NarrowExistingFile(path, mode) || errno == ENOENT;
}

bool CreateDirectoryWithMode(const std::filesystem::path& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode & 0777) != 0 && errno != EEXIST) return false;
  // Open what is there now without following a link, so the mode lands on the folder we checked.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOTDIR || errno == ELOOP) errno = EEXIST;
    return false;
  }
  struct stat st {};
  int error = 0;
  if (::fstat(fd, &st) != 0) {
    error = errno;
  } else if (st.st_uid != ::geteuid()) {
    error = EPERM;
  } else if ((st.st_mode & kPermissionBits) != mode && ::fchmod(fd, mode) != 0) {
    error = errno;
  }
  ::close(fd);
  errno = error;
  return error == 0;
}

bool BindUnixSocket(int fd, const std::filesystem::path& path, mode_t mode) {
  sockaddr_un final_address{};
  if (!FillAddress(path, &final_address)) return false;
  struct stat existing {};
  if (::lstat(path.c_str(), &existing) == 0) {
    errno = EADDRINUSE;
    return false;
  }

  int type = 0;
  socklen_t type_size = sizeof(type);
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_size) != 0) return false;
  if (type == SOCK_DGRAM) return BindInPlace(fd, path, mode);

  // Bound inside a folder only we can enter, given its mode there, then moved into place: no
  // other account ever sees the socket with another mode.
  std::string folder = (path.parent_path() / ".bind-XXXXXX").native();
  sockaddr_un private_address{};
  if (!FillAddress(folder + "/s", &private_address)) return BindInPlace(fd, path, mode);
  if (::mkdtemp(folder.data()) == nullptr) return false;
  const std::string private_path = folder + "/s";
  std::memcpy(private_address.sun_path, private_path.c_str(), private_path.size() + 1);

  bool done = BindAt(fd, private_address) && ::chmod(private_path.c_str(), mode) == 0;
  if (done) {
    int moved =
        ::renameat2(AT_FDCWD, private_path.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
    // A file system without the no-replace flag: a hard link also fails on an existing name.
    if (moved != 0 && errno == EINVAL) moved = ::link(private_path.c_str(), path.c_str());
    done = moved == 0;
  }
  int error = errno;
  if (!done && error == EEXIST) error = EADDRINUSE;
  ::unlink(private_path.c_str());
  ::rmdir(folder.c_str());
  if (done && !VerifySocketFile(path, mode)) {
    error = errno;
    ::unlink(path.c_str());
    done = false;
  }
  errno = error;
  return done;
}

}  // namespace platform
