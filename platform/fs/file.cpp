#include "platform/fs/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <cwctype>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/fs_identity.h"
#include "platform/base/host_root.h"
#include "platform/base/text.h"
#include "platform/fs/attributes.h"
#include "platform/fs/creation_security.h"
#include "platform/fs/inherited_mode.h"
#include "platform/fs/nt_open_state.h"
#include "platform/fs/path.h"
#include "platform/fs/usn_journal.h"
#include "platform/fs/usn_tracking.h"

namespace platform::fs {

namespace {

// Opens a path below the host root one component at a time, none of them
// followed when it is a symbolic link (ELOOP then). Paths outside the root:
// EACCES.
int OpenWithoutLinks(const std::filesystem::path& host_path, int flags, mode_t mode) {
  const std::filesystem::path root = HostRoot().lexically_normal();
  const std::filesystem::path relative = host_path.lexically_normal().lexically_relative(root);
  if (relative.empty() || *relative.begin() == "..") {
    errno = EACCES;
    return -1;
  }
  int dir = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  std::vector<std::filesystem::path> parts(relative.begin(), relative.end());
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const int next = ::openat(dir, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      const int err = errno;
      struct stat st {};
      const bool link =
          ::fstatat(dir, parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
      ::close(dir);
      errno = link ? ELOOP : err;
      return -1;
    }
    ::close(dir);
    dir = next;
  }
  const int fd = ::openat(dir, parts.back().c_str(), flags | O_NOFOLLOW, mode);
  const int err = errno;
  ::close(dir);
  errno = err;
  return fd;
}

DWORD ErrnoError(int err, ErrnoContext context = ErrnoContext::kFile) {
  const DWORD code = Win32FromErrno(err, context);
  SetLastError(code);
  return code;
}

// Share modes are kept as open-file-description locks on single bytes far
// beyond any real file size. Such locks conflict between two descriptors of one
// process as between processes, so one mechanism serves both. Each open holds a
// shared lock on the byte of every access it has and of every share it denies;
// an open conflicts when a byte it must test is held by another open.
// The order puts what a reader tests (another's write or delete access, a
// denied read) and what it holds (its read, the shares it denies) next to each
// other, so a reader's test and its hold are one range each.
constexpr off_t kShareLockBase = off_t{1} << 62;
enum ShareByte : off_t {
  kHasWrite,
  kHasDelete,
  kDeniesRead,
  kHasRead,
  kDeniesWrite,
  kDeniesDelete,
  kByteCount
};

// Serialises test-then-lock within the process.
std::mutex g_share_mutex;

// A host flag of CheckOpen's opens (beside kHostNoLinks and kHostOwnerOnly):
// a plain file opened for reading holds no share bytes and keeps the status
// flags it was opened with.
constexpr int kHostCheckOnly = 0x10000000;

struct AccessBits {
  bool read, write, del;
};

AccessBits Decode(DWORD access) {
  const bool all = (access & GENERIC_ALL) != 0;
  return {all || (access & (GENERIC_READ | FILE_READ_DATA | GENERIC_EXECUTE)) != 0,
          all || (access & (GENERIC_WRITE | FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0,
          all || (access & DELETE) != 0};
}

// Asks for the first lock another open holds on bytes [first, last]; false
// when none is held (or the question fails). `fl` describes the lock found.
bool RangeHeld(int fd, off_t first, off_t last, struct flock& fl) {
  fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kShareLockBase + first;
  fl.l_len = last - first + 1;
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
  return fl.l_type != F_UNLCK;
}

bool ByteHeld(int fd, off_t byte) {
  struct flock fl;
  return RangeHeld(fd, byte, byte, fl);
}

// An open without data access (attributes, security, synchronize only) takes
// no part in sharing: it neither conflicts nor denies, as on Windows.
bool TakesPartInSharing(const AccessBits& a) {
  return a.read || a.write || a.del;
}

bool Conflicts(int fd, DWORD access, DWORD share) {
  const AccessBits a = Decode(access);
  if (!TakesPartInSharing(a)) return false;
  bool test[kByteCount] = {};
  test[kDeniesRead] = a.read;
  test[kDeniesWrite] = a.write;
  test[kDeniesDelete] = a.del;
  test[kHasRead] = !(share & FILE_SHARE_READ);
  test[kHasWrite] = !(share & FILE_SHARE_WRITE);
  test[kHasDelete] = !(share & FILE_SHARE_DELETE);
  off_t first = kByteCount, last = -1;
  for (off_t byte = 0; byte < kByteCount; ++byte) {
    if (!test[byte]) continue;
    first = std::min(first, byte);
    last = byte;
  }
  if (last < 0) return false;
  // One question over the span of the bytes to test: nothing held there is the
  // usual answer. A lock found on a tested byte is a conflict; one found only
  // on bytes this open does not test says nothing of the others, which are
  // then asked one by one.
  struct flock found;
  if (!RangeHeld(fd, first, last, found)) return false;
  const off_t found_first = found.l_start - kShareLockBase;
  const off_t found_end =
      found.l_len == 0 ? kByteCount : found.l_start + found.l_len - kShareLockBase;
  for (off_t byte = first; byte <= last; ++byte) {
    if (test[byte] && byte >= found_first && byte < found_end) return true;
  }
  for (off_t byte = first; byte <= last; ++byte) {
    if (test[byte] && ByteHeld(fd, byte)) return true;
  }
  return false;
}

void HoldBytes(int fd, DWORD access, DWORD share) {
  const AccessBits a = Decode(access);
  if (!TakesPartInSharing(a)) return;
  bool hold[kByteCount] = {};
  hold[kHasRead] = a.read;
  hold[kHasWrite] = a.write;
  hold[kHasDelete] = a.del;
  hold[kDeniesRead] = !(share & FILE_SHARE_READ);
  hold[kDeniesWrite] = !(share & FILE_SHARE_WRITE);
  hold[kDeniesDelete] = !(share & FILE_SHARE_DELETE);
  // Each run of neighbouring bytes is one lock (the kernel would merge them).
  for (off_t byte = 0; byte < kByteCount;) {
    if (!hold[byte]) {
      ++byte;
      continue;
    }
    off_t end = byte + 1;
    while (end < kByteCount && hold[end]) ++end;
    struct flock fl {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = kShareLockBase + byte;
    fl.l_len = end - byte;
    ::fcntl(fd, F_OFD_SETLK, &fl);
    byte = end;
  }
}

// Lets go of the share bytes an open holds. Closing its descriptor alone may
// not: a child started meanwhile holds a copy of the descriptor until its
// exec, and with it the locks, though no handle of the open is left. On
// Windows the reservation ends with the open's last handle.
void ReleaseBytes(int fd) {
  struct flock fl {};
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kShareLockBase;
  fl.l_len = kByteCount;
  ::fcntl(fd, F_OFD_SETLK, &fl);
}

constexpr char kStreamAttributePrefix[] = "user.velta.stream.";
constexpr std::size_t kMaxStreamName = 255;
constexpr std::size_t kMaxAttributeName = 255;

bool WideEqualsNoCase(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::towupper(static_cast<wint_t>(a[i])) != std::towupper(static_cast<wint_t>(b[i])))
      return false;
  }
  return true;
}

// The xattr holding the stream `name` of the file, matched without regard to
// case; empty when the file has no such stream.
std::string FindStreamAttribute(int fd, const std::wstring& name) {
  const ssize_t size = ::flistxattr(fd, nullptr, 0);
  if (size <= 0) return {};
  std::vector<char> list(static_cast<std::size_t>(size));
  const ssize_t got = ::flistxattr(fd, list.data(), list.size());
  std::string found;
  for (std::size_t at = 0; got > 0 && at < static_cast<std::size_t>(got);) {
    const std::string attribute(list.data() + at);
    at += attribute.size() + 1;
    if (attribute.rfind(kStreamAttributePrefix, 0) != 0) continue;
    const auto stored = TryUtf8ToWide(attribute.substr(sizeof kStreamAttributePrefix - 1));
    if (!stored) continue;
    if (*stored == name) return attribute;
    if (found.empty() && WideEqualsNoCase(*stored, name)) found = attribute;
  }
  return found;
}

DWORD StreamError(int err) {
  // A value the host attribute cannot hold.
  if (err == ENOSPC || err == E2BIG) return ERROR_DISK_FULL;
  return Win32FromErrno(err, ErrnoContext::kFile);
}

}  // namespace

bool SplitStreamPath(std::wstring_view path, std::wstring_view* file, std::wstring* stream) {
  *file = path;
  stream->clear();
  const auto separator = path.find_last_of(L"\\/");
  std::size_t from = separator == std::wstring_view::npos ? 0 : separator + 1;
  if (from == 0 && path.size() >= 2 && path[1] == L':' && std::iswalpha(path[0])) from = 2;
  const auto colon = path.find(L':', from);
  if (colon == std::wstring_view::npos) return true;
  *file = path.substr(0, colon);
  std::wstring_view rest = path.substr(colon + 1);
  const auto type = rest.find(L':');
  if (type != std::wstring_view::npos) {
    if (!WideEqualsNoCase(rest.substr(type + 1), L"$DATA")) return false;
    rest = rest.substr(0, type);
  }
  if (rest.size() > kMaxStreamName ||
      rest.find_first_of(std::wstring_view(L"\\/\0", 3)) != std::wstring_view::npos)
    return false;
  if (file->empty() || file->back() == L'\\' || file->back() == L'/') return false;
  *stream = rest;
  return true;
}

DWORD CheckShareAccess(const std::filesystem::path& host_path, DWORD access, DWORD share_mode) {
  const int fd = ::open(host_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return ERROR_SUCCESS;
  std::lock_guard lock(g_share_mutex);
  const bool conflict = Conflicts(fd, access, share_mode);
  ::close(fd);
  return conflict ? ERROR_SHARING_VIOLATION : ERROR_SUCCESS;
}

File::~File() {
  Close();
}

File::File(File&& other) noexcept
    : fd_(other.fd_),
      lock_fd_(other.lock_fd_),
      created_(other.created_),
      directory_(other.directory_),
      append_(other.append_),
      holds_share_bytes_(other.holds_share_bytes_),
      delete_on_close_(std::move(other.delete_on_close_)),
      usn_windows_path_(std::move(other.usn_windows_path_)),
      usn_host_path_(std::move(other.usn_host_path_)),
      usn_deferred_(other.usn_deferred_),
      usn_(std::move(other.usn_)),
      nt_(std::move(other.nt_)),
      stream_(std::move(other.stream_)),
      stream_position_(other.stream_position_),
      delete_stream_on_close_(other.delete_stream_on_close_) {
  other.stream_.clear();
  other.fd_ = -1;
  other.lock_fd_ = -1;
  other.delete_on_close_.clear();
  other.usn_deferred_ = false;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    lock_fd_ = other.lock_fd_;
    created_ = other.created_;
    directory_ = other.directory_;
    append_ = other.append_;
    holds_share_bytes_ = other.holds_share_bytes_;
    delete_on_close_ = std::move(other.delete_on_close_);
    usn_windows_path_ = std::move(other.usn_windows_path_);
    usn_host_path_ = std::move(other.usn_host_path_);
    usn_deferred_ = other.usn_deferred_;
    other.usn_deferred_ = false;
    usn_ = std::move(other.usn_);
    nt_ = std::move(other.nt_);
    stream_ = std::move(other.stream_);
    stream_position_ = other.stream_position_;
    delete_stream_on_close_ = other.delete_stream_on_close_;
    other.stream_.clear();
    other.fd_ = -1;
    other.lock_fd_ = -1;
    other.delete_on_close_.clear();
  }
  return *this;
}

File File::Open(std::wstring_view windows_path, DWORD access, DWORD disposition, DWORD* error) {
  return Open(windows_path, access, FILE_SHARE_ALL, disposition, 0, error);
}

File File::Open(std::wstring_view windows_path, DWORD access, DWORD share_mode, DWORD disposition,
                DWORD flags_and_attributes, DWORD* error, int host_flags) {
  DWORD path_error = ERROR_SUCCESS;
  std::wstring_view file_path;
  std::wstring stream;
  if (!SplitStreamPath(windows_path, &file_path, &stream)) {
    SetLastError(ERROR_INVALID_NAME);
    if (error) *error = ERROR_INVALID_NAME;
    return File();
  }
  // An open of an existing file may start from the name as written below its
  // folder's answer: the open tells whether it is there, and only when it is
  // not is the name looked for in the folder and the open made again.
  const bool opens_existing = stream.empty() && disposition == OPEN_EXISTING;
  bool name_unchecked = false;
  bool folder_missing = false;
  auto host = TryToHostPath(file_path, &path_error, opens_existing ? &name_unchecked : nullptr,
                            &folder_missing);
  // Nothing opens or is made in a folder that is not there.
  if (folder_missing) path_error = ERROR_PATH_NOT_FOUND;
  if (!host || folder_missing) {
    SetLastError(path_error);
    if (error) *error = path_error;
    return File();
  }
  // Opens by Windows path are the product's: they run under the thread's
  // file-system identity (an impersonating thread opens as its client).
  std::optional<ScopedFsIdentity> as_thread;
  File file;
  bool answered = false;
  if (name_unchecked) {
    as_thread.emplace();
    DWORD open_error = ERROR_SUCCESS;
    file = OpenHost(*host, access, share_mode, disposition, flags_and_attributes, &open_error,
                    host_flags);
    answered = file || (open_error != ERROR_FILE_NOT_FOUND && open_error != ERROR_PATH_NOT_FOUND);
    if (answered) {
      if (error) *error = open_error;
    } else {
      // The look-up runs as the process, as the first one did.
      as_thread.reset();
      host = TryToHostPath(file_path, &path_error);
      if (!host) {
        SetLastError(path_error);
        if (error) *error = path_error;
        return File();
      }
    }
  }
  if (!as_thread) as_thread.emplace();
  if (stream.empty()) {
    // Unless the open of the name as written gave the answer.
    if (!answered) {
      file =
          OpenHost(*host, access, share_mode, disposition, flags_and_attributes, error, host_flags);
    }
  } else {
    // The file (or folder) itself is opened for its attributes only: the
    // stream's bytes live in one of them, and its share modes are its own.
    const bool creates =
        disposition == CREATE_NEW || disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS;
    const DWORD file_flags =
        (flags_and_attributes & ~FILE_FLAG_DELETE_ON_CLOSE) | FILE_FLAG_BACKUP_SEMANTICS;
    file = OpenHost(*host, FILE_READ_ATTRIBUTES, FILE_SHARE_ALL,
                    creates ? OPEN_ALWAYS : OPEN_EXISTING, file_flags, error, host_flags);
    if (file) {
      const bool created = file.created_;
      DWORD code = ERROR_SUCCESS;
      DWORD stream_reasons = 0;
      const AccessBits bits = Decode(access);
      const DWORD attributes = GetHostFileAttributes(*host);
      const bool modifies = bits.write || disposition == CREATE_ALWAYS ||
                            disposition == TRUNCATE_EXISTING ||
                            (flags_and_attributes & FILE_FLAG_DELETE_ON_CLOSE);
      if (!created && attributes != INVALID_FILE_ATTRIBUTES &&
          (attributes & FILE_ATTRIBUTE_READONLY) && modifies) {
        code = ERROR_ACCESS_DENIED;
      } else if (disposition == TRUNCATE_EXISTING && !bits.write) {
        code = ERROR_INVALID_PARAMETER;
      } else {
        code = file.OpenStream(stream, disposition, &stream_reasons);
      }
      if (code != ERROR_SUCCESS && code != ERROR_ALREADY_EXISTS) {
        file.Close();
        // A file created only to hold the stream goes again.
        if (created) {
          ::unlink(host->c_str());
          ForgetResolvedPaths();
        }
        SetLastError(code);
        if (error) *error = code;
        return File();
      }
      file.directory_ = false;
      file.delete_stream_on_close_ = (flags_and_attributes & FILE_FLAG_DELETE_ON_CLOSE) != 0;
      if (created) stream_reasons |= USN_REASON_FILE_CREATE;
      file.FollowJournal(file_path, *host, stream_reasons);
      SetLastError(code);
      if (error) *error = ERROR_SUCCESS;
    }
  }
  if (file && !as_thread->switched() && ThreadFsIdentity()) {
    struct stat st {};
    const AccessBits bits = Decode(access);
    if (::fstat(file.fd_, &st) != 0 ||
        !CheckIdentityAccess(st.st_uid, st.st_gid, st.st_mode, bits.read, bits.write)) {
      file.Close();
      SetLastError(ERROR_ACCESS_DENIED);
      if (error) *error = ERROR_ACCESS_DENIED;
      return File();
    }
  }
  // A check's open is closed unused: it never reaches the journal.
  if (file && !file.directory_ && !file.is_stream() && !(host_flags & kHostCheckOnly)) {
    const DWORD last = GetLastError();
    DWORD reasons = 0;
    if (file.created_) {
      reasons = USN_REASON_FILE_CREATE;
    } else if (disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING) {
      reasons = USN_REASON_DATA_TRUNCATION;
    }
    file.FollowJournal(windows_path, *host, reasons);
    SetLastError(last);
  }
  return file;
}

namespace {
// Guards the first look for an open's journal, which a handle shared between
// threads may make from two of them at once.
std::mutex& UsnStartMutex() {
  static std::mutex mutex;
  return mutex;
}
}  // namespace

void File::FollowJournal(std::wstring_view windows_path, const std::filesystem::path& host_path,
                         DWORD reasons) {
  usn_windows_path_.assign(windows_path);
  usn_host_path_ = host_path;
  usn_deferred_ = true;
  if (reasons == 0) return;
  if (auto usn = usn_tracker()) usn->Note(reasons);
}

std::shared_ptr<detail::UsnTracker> File::usn_tracker() const {
  std::lock_guard lock(UsnStartMutex());
  if (usn_deferred_) {
    usn_deferred_ = false;
    if (valid()) usn_ = detail::StartUsnTracking(usn_windows_path_, usn_host_path_, descriptor());
  }
  return usn_;
}

DWORD File::OpenStream(const std::wstring& name, DWORD disposition, DWORD* reasons) {
  const std::string existing = FindStreamAttribute(fd_, name);
  const bool exists = !existing.empty();
  stream_ = exists ? existing : kStreamAttributePrefix + WideToUtf8(name);
  // The host's attribute names end at 255 bytes, prefix included.
  if (stream_.size() > kMaxAttributeName) {
    stream_.clear();
    return ERROR_INVALID_NAME;
  }
  switch (disposition) {
    case CREATE_NEW:
      if (exists) return ERROR_FILE_EXISTS;
      break;
    case OPEN_EXISTING:
    case TRUNCATE_EXISTING:
      if (!exists) return ERROR_FILE_NOT_FOUND;
      break;
    case CREATE_ALWAYS:
    case OPEN_ALWAYS:
      break;
    default:
      return ERROR_INVALID_PARAMETER;
  }
  const bool truncate = disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING;
  std::uint64_t old_size = 0;
  if (exists && truncate && Size(&old_size) != ERROR_SUCCESS) old_size = 0;
  if ((!exists || truncate) && ::fsetxattr(fd_, stream_.c_str(), "", 0, 0) != 0)
    return StreamError(errno);
  // A new stream changes the file's stream list; emptying one truncates it.
  if (!exists) *reasons |= USN_REASON_STREAM_CHANGE;
  if (old_size > 0) *reasons |= USN_REASON_NAMED_DATA_TRUNCATION;
  created_ = created_ || !exists;
  return exists && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS)
             ? ERROR_ALREADY_EXISTS
             : ERROR_SUCCESS;
}

DWORD File::StreamBytes(std::vector<std::uint8_t>* bytes) const {
  bytes->clear();
  for (int attempt = 0; attempt < 4; ++attempt) {
    const ssize_t size = ::fgetxattr(descriptor(), stream_.c_str(), nullptr, 0);
    if (size < 0) return StreamError(errno);
    bytes->resize(static_cast<std::size_t>(size));
    if (size == 0) return ERROR_SUCCESS;
    const ssize_t got = ::fgetxattr(descriptor(), stream_.c_str(), bytes->data(), bytes->size());
    if (got >= 0) {
      bytes->resize(static_cast<std::size_t>(got));
      return ERROR_SUCCESS;
    }
    // The stream grew between the two calls: ask again.
    if (errno != ERANGE) return StreamError(errno);
  }
  return ERROR_MORE_DATA;
}

DWORD File::StoreStream(const std::vector<std::uint8_t>& bytes) {
  if (::fsetxattr(descriptor(), stream_.c_str(), bytes.data(), bytes.size(), 0) != 0)
    return StreamError(errno);
  return ERROR_SUCCESS;
}

DWORD File::CheckOpen(std::wstring_view windows_path, DWORD access, DWORD share_mode,
                      DWORD flags_and_attributes, int host_flags) {
  DWORD error = ERROR_SUCCESS;
  const File file = Open(windows_path, access, share_mode, OPEN_EXISTING, flags_and_attributes,
                         &error, host_flags | kHostCheckOnly);
  return file ? ERROR_SUCCESS : error;
}

File File::OpenHost(const std::filesystem::path& host_path, DWORD access, DWORD disposition,
                    DWORD* error) {
  return OpenHost(host_path, access, FILE_SHARE_ALL, disposition, 0, error);
}

File File::OpenHost(const std::filesystem::path& host_path, DWORD access, DWORD share_mode,
                    DWORD disposition, DWORD flags_and_attributes, DWORD* error, int host_flags) {
  auto fail = [&](DWORD code) {
    SetLastError(code);
    if (error) *error = code;
    return File();
  };
  const bool no_links = (host_flags & kHostNoLinks) != 0;
  const bool owner_only = (host_flags & kHostOwnerOnly) != 0;
  const bool check_only = (host_flags & kHostCheckOnly) != 0;
  host_flags &= ~(kHostNoLinks | kHostOwnerOnly | kHostCheckOnly);
  if (no_links) {
    struct stat st {};
    if (::lstat(host_path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return fail(ERROR_INVALID_NAME);
  }
  const AccessBits bits = Decode(access);
  const bool read = bits.read;
  bool write = bits.write;
  if (!no_links && disposition == OPEN_EXISTING && !write && !(access & FILE_APPEND_DATA) &&
      !(flags_and_attributes & FILE_FLAG_DELETE_ON_CLOSE)) {
    // A read of an existing file: the open itself tells that the file exists,
    // and its descriptor what it is, one walk of the path fewer than asking
    // by name first. Anything else (a folder, a failure) takes the path below.
    // The open never waits: a FIFO must not block for a peer, and a lease
    // another open holds is left to the path below, which waits for it
    // unless asked not to.
    const int fd = ::open(host_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | host_flags);
    if (fd >= 0) {
      struct stat st {};
      if (::fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode)) {
        if (S_ISREG(st.st_mode) && !(host_flags & O_NONBLOCK) && !check_only) {
          // The status flags are the ones just opened with: setting them
          // again without O_NONBLOCK needs no question first.
          ::fcntl(fd, F_SETFL, host_flags);
        }
        File file;
        file.fd_ = fd;
        file.holds_share_bytes_ = !check_only;
        {
          std::lock_guard lock(g_share_mutex);
          if (Conflicts(fd, access, share_mode)) {
            file.Close();
            return fail(ERROR_SHARING_VIOLATION);
          }
          if (!check_only) HoldBytes(fd, access, share_mode);
        }
        SetLastError(ERROR_SUCCESS);
        if (error) *error = ERROR_SUCCESS;
        return file;
      }
      ::close(fd);
    } else if (errno == ENOENT) {
      // Nothing (or a dangling link) at the path: its folder tells which
      // error, as the path below would after asking the same twice.
      std::error_code ec;
      const bool in_folder =
          host_path.has_parent_path() && std::filesystem::is_directory(host_path.parent_path(), ec);
      return fail(in_folder ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
    }
  }
  int flags = O_CLOEXEC;
  std::error_code ec;
  // One status of the target answers both whether it exists and whether it
  // is a folder; an entry that exists below a named parent proves the parent a
  // folder, so only a missing target needs the parent looked at.
  const std::filesystem::file_status target = std::filesystem::status(host_path, ec);
  const bool existed = std::filesystem::exists(target);
  if ((!existed || !host_path.has_parent_path()) &&
      !std::filesystem::is_directory(host_path.parent_path(), ec))
    return fail(ERROR_PATH_NOT_FOUND);
  if (existed && std::filesystem::is_directory(target)) {
    // A folder opens for reading its entries, and only with backup semantics.
    const bool opens = disposition == OPEN_EXISTING || disposition == OPEN_ALWAYS;
    if (!(flags_and_attributes & FILE_FLAG_BACKUP_SEMANTICS) || bits.write || !opens ||
        (flags_and_attributes & FILE_FLAG_DELETE_ON_CLOSE))
      return fail(ERROR_ACCESS_DENIED);
    File folder;
    folder.fd_ = no_links ? OpenWithoutLinks(host_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0)
                          : ::open(host_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder.fd_ < 0)
      return fail(no_links && errno == ELOOP ? ERROR_INVALID_NAME : ErrnoError(errno));
    {
      std::lock_guard lock(g_share_mutex);
      if (Conflicts(folder.fd_, access, share_mode)) {
        folder.Close();
        return fail(ERROR_SHARING_VIOLATION);
      }
      HoldBytes(folder.fd_, access, share_mode);
    }
    folder.directory_ = true;
    const DWORD code = disposition == OPEN_ALWAYS ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS;
    SetLastError(code);
    if (error) *error = ERROR_SUCCESS;
    return folder;
  }
  bool truncate = false;
  switch (disposition) {
    case CREATE_NEW:
      flags |= O_CREAT | O_EXCL;
      break;
    case CREATE_ALWAYS:
      flags |= O_CREAT;
      truncate = existed;
      break;
    case OPEN_EXISTING:
      break;
    case OPEN_ALWAYS:
      flags |= O_CREAT;
      break;
    case TRUNCATE_EXISTING:
      if (!write) return fail(ERROR_INVALID_PARAMETER);
      truncate = true;
      break;
    default:
      return fail(ERROR_INVALID_PARAMETER);
  }
  // Only an open that would change the file asks for its read-only attribute.
  const bool modifies = write || truncate || (flags_and_attributes & FILE_FLAG_DELETE_ON_CLOSE);
  if (existed && modifies) {
    const DWORD attributes = GetHostFileAttributes(host_path);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY)) {
      return fail(ERROR_ACCESS_DENIED);
    }
  }
  if (truncate) write = true;
  flags |= read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
  // Opens of devices and pipes never wait for a peer on Windows: a FIFO or
  // other special file opens without blocking.
  if (existed && !std::filesystem::is_regular_file(target)) flags |= O_NONBLOCK;
  if ((access & FILE_APPEND_DATA) && !(access & (GENERIC_WRITE | FILE_WRITE_DATA | GENERIC_ALL)))
    flags |= O_APPEND;

  File file;
  file.append_ = (flags & O_APPEND) != 0;
  // A new file has the access its folder passes on, unless its creator gave
  // one of its own.
  const std::optional<mode_t> exact_mode =
      owner_only ? std::optional<mode_t>(0600) : detail::ThreadCreationMode();
  const mode_t create_mode = exact_mode ? *exact_mode
                             : (flags & O_CREAT) == 0
                                 ? 0644
                                 : detail::InheritedMode(host_path.parent_path(), 0644);
  file.fd_ = no_links ? OpenWithoutLinks(host_path, flags | host_flags, create_mode)
                      : ::open(host_path.c_str(), flags | host_flags, create_mode);
  if (file.fd_ < 0) {
    if (no_links && errno == ELOOP) return fail(ERROR_INVALID_NAME);
    // Asked not to wait, an open that would break a lease another open
    // holds fails instead.
    if (errno == EWOULDBLOCK && (host_flags & O_NONBLOCK)) return fail(ERROR_CANNOT_BREAK_OPLOCK);
    return fail(ErrnoError(errno));
  }
  // The umask can only narrow the mode asked for; an owner-only file (or
  // one of a given mode) gets exactly its mode on the descriptor just
  // opened, never by name.
  if (exact_mode && !existed && ::fchmod(file.fd_, *exact_mode) != 0) {
    const DWORD code = ErrnoError(errno);
    file.Close();
    return fail(code);
  }
  int lock_fd = file.fd_;
  if ((flags & O_ACCMODE) == O_WRONLY) {
    // Read locks need a readable descriptor.
    file.lock_fd_ = ::open(host_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    lock_fd = file.lock_fd_;
  }
  if (lock_fd >= 0) {
    std::lock_guard lock(g_share_mutex);
    if (Conflicts(lock_fd, access, share_mode)) {
      file.Close();
      return fail(ERROR_SHARING_VIOLATION);
    }
    HoldBytes(lock_fd, access, share_mode);
  }
  if (truncate && ::ftruncate(file.fd_, 0) != 0) {
    const DWORD code = ErrnoError(errno);
    file.Close();
    return fail(code);
  }
  if (!existed || disposition == CREATE_ALWAYS) {
    // A new (or recreated) file takes the attributes given to CreateFile.
    const DWORD requested = flags_and_attributes & kSettableAttributes;
    if (requested != 0) SetHostFileAttributes(host_path, requested | FILE_ATTRIBUTE_ARCHIVE);
  }
  if (flags_and_attributes & FILE_FLAG_DELETE_ON_CLOSE) file.delete_on_close_ = host_path;
  file.created_ = !existed;
  if (file.created_) ForgetResolvedPaths();
  const DWORD code = existed && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS)
                         ? ERROR_ALREADY_EXISTS
                         : ERROR_SUCCESS;
  SetLastError(code);
  if (error) *error = ERROR_SUCCESS;
  return file;
}

namespace {

// Reads until `size` bytes or the end; `offset` < 0 reads at the file pointer.
DWORD ReadFully(int fd, std::int64_t offset, void* buffer, std::size_t size, std::size_t* read) {
  std::size_t total = 0;
  auto* out = static_cast<char*>(buffer);
  while (total < size) {
    const ssize_t n =
        offset < 0 ? ::read(fd, out + total, size - total)
                   : ::pread(fd, out + total, size - total, static_cast<off_t>(offset) + total);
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

}  // namespace

DWORD File::Read(void* buffer, std::size_t size, std::size_t* read) {
  if (read) *read = 0;
  if (!valid()) return ERROR_INVALID_HANDLE;
  if (is_stream()) {
    std::size_t got = 0;
    const DWORD code = ReadAt(stream_position_, buffer, size, &got);
    if (code == ERROR_SUCCESS) stream_position_ += got;
    if (read) *read = got;
    return code;
  }
  return ReadFully(fd_, -1, buffer, size, read);
}

DWORD File::ReadAt(std::uint64_t offset, void* buffer, std::size_t size, std::size_t* read) {
  if (read) *read = 0;
  if (!valid()) return ERROR_INVALID_HANDLE;
  if (is_stream()) {
    std::vector<std::uint8_t> bytes;
    if (const DWORD code = StreamBytes(&bytes)) return code;
    const std::size_t got =
        offset >= bytes.size() ? 0 : std::min<std::size_t>(size, bytes.size() - offset);
    if (got) std::memcpy(buffer, bytes.data() + offset, got);
    if (read) *read = got;
    return ERROR_SUCCESS;
  }
  return ReadFully(fd_, static_cast<std::int64_t>(offset), buffer, size, read);
}

DWORD File::Write(const void* buffer, std::size_t size, std::size_t* written) {
  if (written) *written = 0;
  if (!valid()) return ERROR_INVALID_HANDLE;
  if (is_stream()) {
    std::vector<std::uint8_t> bytes;
    if (const DWORD code = StreamBytes(&bytes)) return code;
    if (size == 0) return ERROR_SUCCESS;
    // Writes past the end fill the gap with zeros, as in a file.
    DWORD reason = 0;
    if (stream_position_ < bytes.size()) reason |= USN_REASON_NAMED_DATA_OVERWRITE;
    if (stream_position_ + size > bytes.size()) {
      reason |= USN_REASON_NAMED_DATA_EXTEND;
      bytes.resize(stream_position_ + size);
    }
    std::memcpy(bytes.data() + stream_position_, buffer, size);
    if (const DWORD code = StoreStream(bytes)) return code;
    if (auto usn = usn_tracker()) usn->Note(reason);
    stream_position_ += size;
    if (written) *written = size;
    return ERROR_SUCCESS;
  }
  std::size_t total = 0;
  const auto* in = static_cast<const char*>(buffer);
  // Once this open holds both write reasons nothing more can be noted, and a
  // write to an appending descriptor only ever extends: neither needs the
  // position and size (three system calls per write of a log record), and an
  // appending open that holds the extension needs no look at its flags.
  constexpr DWORD kWriteReasons = USN_REASON_DATA_OVERWRITE | USN_REASON_DATA_EXTEND;
  const DWORD reasons_left = append_ ? USN_REASON_DATA_EXTEND : kWriteReasons;
  std::shared_ptr<detail::UsnTracker> usn = size > 0 ? usn_tracker() : nullptr;
  if (usn && !usn->Holds(reasons_left)) {
    if ((::fcntl(fd_, F_GETFL) & O_APPEND) != 0) {
      usn->Note(USN_REASON_DATA_EXTEND);
    } else {
      struct stat st {};
      const off_t pos = ::lseek(fd_, 0, SEEK_CUR);
      if (::fstat(fd_, &st) == 0 && pos >= 0) {
        DWORD reason = 0;
        if (pos < st.st_size) reason |= USN_REASON_DATA_OVERWRITE;
        if (pos + static_cast<off_t>(size) > st.st_size) reason |= USN_REASON_DATA_EXTEND;
        usn->Note(reason);
      }
    }
  }
  while (total < size) {
    const ssize_t n = ::write(fd_, in + total, size - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError(errno);
    }
    total += static_cast<std::size_t>(n);
  }
  if (written) *written = total;
  if (auto hook = file_testing::AfterWriteHook()) hook();
  return ERROR_SUCCESS;
}

namespace file_testing {
namespace {
std::atomic<void (*)()> after_write{nullptr};
}  // namespace
void SetAfterWrite(void (*hook)()) {
  after_write.store(hook, std::memory_order_relaxed);
}
void (*AfterWriteHook())() {
  return after_write.load(std::memory_order_relaxed);
}
}  // namespace file_testing

DWORD File::Seek(std::int64_t offset, DWORD method, std::uint64_t* new_position) {
  if (!valid()) return ERROR_INVALID_HANDLE;
  const int whence = method == FILE_BEGIN ? SEEK_SET : method == FILE_CURRENT ? SEEK_CUR : SEEK_END;
  if (method > FILE_END) return ERROR_INVALID_PARAMETER;
  if (is_stream()) {
    std::int64_t base = 0;
    if (method == FILE_CURRENT) base = static_cast<std::int64_t>(stream_position_);
    if (method == FILE_END) {
      std::uint64_t size = 0;
      if (const DWORD code = Size(&size)) return code;
      base = static_cast<std::int64_t>(size);
    }
    if (offset < -base) return ERROR_NEGATIVE_SEEK;
    stream_position_ = static_cast<std::uint64_t>(base + offset);
    if (new_position) *new_position = stream_position_;
    return ERROR_SUCCESS;
  }
  const off_t pos = ::lseek(fd_, static_cast<off_t>(offset), whence);
  if (pos < 0) return errno == EINVAL ? ERROR_NEGATIVE_SEEK : ErrnoError(errno);
  if (new_position) *new_position = static_cast<std::uint64_t>(pos);
  return ERROR_SUCCESS;
}

DWORD File::Size(std::uint64_t* size) const {
  if (!valid()) return ERROR_INVALID_HANDLE;
  if (is_stream()) {
    const ssize_t bytes = ::fgetxattr(descriptor(), stream_.c_str(), nullptr, 0);
    if (bytes < 0) return StreamError(errno);
    *size = static_cast<std::uint64_t>(bytes);
    return ERROR_SUCCESS;
  }
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return ErrnoError(errno);
  *size = static_cast<std::uint64_t>(st.st_size);
  return ERROR_SUCCESS;
}

DWORD File::SetEndOfFile() {
  if (!valid()) return ERROR_INVALID_HANDLE;
  if (is_stream()) {
    std::vector<std::uint8_t> bytes;
    if (const DWORD code = StreamBytes(&bytes)) return code;
    const std::size_t old_size = bytes.size();
    bytes.resize(stream_position_);
    if (const DWORD code = StoreStream(bytes)) return code;
    if (old_size != bytes.size()) {
      if (auto usn = usn_tracker())
        usn->Note(bytes.size() < old_size ? USN_REASON_NAMED_DATA_TRUNCATION
                                          : USN_REASON_NAMED_DATA_EXTEND);
    }
    return ERROR_SUCCESS;
  }
  const off_t pos = ::lseek(fd_, 0, SEEK_CUR);
  struct stat st {};
  const bool sized = ::fstat(fd_, &st) == 0;
  if (pos < 0 || ::ftruncate(fd_, pos) != 0) return ErrnoError(errno);
  if (sized && pos != st.st_size) {
    if (auto usn = usn_tracker())
      usn->Note(pos < st.st_size ? USN_REASON_DATA_TRUNCATION : USN_REASON_DATA_EXTEND);
  }
  return ERROR_SUCCESS;
}

DWORD File::Flush() {
  if (!valid()) return ERROR_INVALID_HANDLE;
  if (::fsync(fd_) != 0) return ErrnoError(errno);
  return ERROR_SUCCESS;
}

void File::Close() {
  if (fd_ < 0) return;
  // A pending oplock request completes before its handle goes.
  if (nt_) {
    detail::CloseNtState(*nt_, descriptor());
    nt_.reset();
  }
  if (!delete_on_close_.empty()) {
    // Only the file this handle opened goes, not one that replaced it meanwhile.
    struct stat mine {
    }, now{};
    if (::fstat(fd_, &mine) == 0 && ::lstat(delete_on_close_.c_str(), &now) == 0 &&
        mine.st_ino == now.st_ino && mine.st_dev == now.st_dev) {
      if (auto usn = usn_tracker()) usn->Add(USN_REASON_FILE_DELETE);
      ::unlink(delete_on_close_.c_str());
      ForgetResolvedPaths();
    }
    delete_on_close_.clear();
  }
  if (delete_stream_on_close_) {
    // The tracker starts before the stream goes, while the open is whole.
    auto usn = usn_tracker();
    if (::fremovexattr(descriptor(), stream_.c_str()) == 0 && usn)
      usn->Add(USN_REASON_STREAM_CHANGE);
  }
  // An open that never started its tracker changed nothing: no close record.
  usn_deferred_ = false;
  if (usn_) {
    usn_->Close(false);
    usn_.reset();
  }
  stream_.clear();
  stream_position_ = 0;
  delete_stream_on_close_ = false;
  if (holds_share_bytes_) ReleaseBytes(lock_fd_ >= 0 ? lock_fd_ : fd_);
  holds_share_bytes_ = true;
  if (lock_fd_ >= 0) ::close(lock_fd_);
  ::close(fd_);
  fd_ = -1;
  lock_fd_ = -1;
  directory_ = false;
}

DWORD ReadFileBytes(std::wstring_view windows_path, std::vector<std::uint8_t>* out) {
  return ReadFileBytes(windows_path, out, SIZE_MAX);
}

DWORD ReadFileBytes(std::wstring_view windows_path, std::vector<std::uint8_t>* out,
                    std::size_t max_bytes) {
  DWORD error = ERROR_SUCCESS;
  File file = File::Open(windows_path, GENERIC_READ, OPEN_EXISTING, &error);
  if (!file) return error;
  std::uint64_t size = 0;
  if (DWORD e = file.Size(&size)) return e;
  if (size > max_bytes) return ERROR_FILE_TOO_LARGE;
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
  const ForgetResolvedPathsAfter forget;
  DWORD error = ERROR_SUCCESS;
  auto host = TryToHostPath(windows_path, &error);
  if (!host) return error;
  // Each missing folder from the top down, with the access its parent
  // passes on.
  std::vector<std::filesystem::path> missing;
  std::error_code ec;
  for (std::filesystem::path at = host->lexically_normal(); !at.empty() && at != at.parent_path();
       at = at.parent_path()) {
    if (std::filesystem::exists(at, ec)) break;
    if (at.filename().empty()) continue;  // a trailing separator
    missing.push_back(at);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), detail::InheritedMode(it->parent_path(), 0755)) != 0 &&
        errno != EEXIST)
      return Win32FromErrno(errno, ErrnoContext::kPath);
  }
  if (!std::filesystem::is_directory(*host, ec)) return ERROR_ALREADY_EXISTS;
  return ERROR_SUCCESS;
}

bool PathExists(std::wstring_view windows_path) {
  auto host = TryToHostPath(windows_path);
  std::error_code ec;
  return host && std::filesystem::exists(*host, ec);
}

}  // namespace platform::fs
