#include "platform/ipc/named_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/base/error.h"
#include "platform/base/file_mode.h"
#include "platform/base/host_root.h"
#include "platform/base/host_state.h"
#include "platform/base/process_info.h"
#include "platform/base/text.h"

namespace platform::ipc {

namespace {

bool StartsWithNoCase(std::wstring_view s, std::wstring_view prefix) {
  return s.size() >= prefix.size() && EqualsNoCase(s.substr(0, prefix.size()), prefix);
}

// A socket address for a host path. Paths longer than sun_path go through the
// folder's descriptor (/proc/self/fd/N/NAME), which dir_fd keeps open.
class SocketAddress {
 public:
  explicit SocketAddress(const std::filesystem::path& path) {
    std::memset(&addr_, 0, sizeof(addr_));
    addr_.sun_family = AF_UNIX;
    std::string text = path.string();
    if (text.size() >= sizeof(addr_.sun_path)) {
      dir_fd_ = ::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (dir_fd_ < 0) return;
      text = "/proc/self/fd/" + std::to_string(dir_fd_) + "/" + path.filename().string();
      if (text.size() >= sizeof(addr_.sun_path)) return;
    }
    std::memcpy(addr_.sun_path, text.c_str(), text.size() + 1);
    ok_ = true;
  }
  ~SocketAddress() {
    if (dir_fd_ >= 0) ::close(dir_fd_);
  }
  SocketAddress(const SocketAddress&) = delete;
  SocketAddress& operator=(const SocketAddress&) = delete;

  bool ok() const { return ok_; }
  // The path the address names (through the folder's descriptor when long).
  std::filesystem::path path() const { return addr_.sun_path; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr_); }
  socklen_t size() const { return sizeof(addr_); }

 private:
  sockaddr_un addr_;
  int dir_fd_ = -1;
  bool ok_ = false;
};

DWORD PipeErrorFromErrno(int err) {
  switch (err) {
    case EPIPE:
    case ECONNRESET:
    case ENOTCONN:
      return ERROR_BROKEN_PIPE;
    case EMSGSIZE:
      return ERROR_INVALID_PARAMETER;
    default:
      return Win32FromErrno(err);
  }
}

// Tries one connect. Returns the socket or -1 with *error set.
int ConnectOnce(const std::filesystem::path& path, DWORD* error) {
  SocketAddress address(path);
  if (!address.ok()) {
    *error = ERROR_FILENAME_EXCED_RANGE;
    return -1;
  }
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *error = Win32FromErrno(errno);
    return -1;
  }
  if (::connect(fd, address.get(), address.size()) != 0) {
    const int err = errno;
    ::close(fd);
    switch (err) {
      case ENOENT:
      case ECONNREFUSED:  // a socket file nobody listens on
      case ENOTDIR:
        *error = ERROR_FILE_NOT_FOUND;
        break;
      case EAGAIN:
        *error = ERROR_PIPE_BUSY;
        break;
      case EACCES:
      case EPERM:
        *error = ERROR_ACCESS_DENIED;
        break;
      default:
        *error = Win32FromErrno(err);
        break;
    }
    return -1;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  *error = ERROR_SUCCESS;
  return fd;
}

// Waits until fd is readable; ERROR_SUCCESS, ERROR_SEM_TIMEOUT or an error.
DWORD WaitReadable(int fd, DWORD timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  const int timeout = timeout_ms == NMPWAIT_WAIT_FOREVER
                          ? -1
                          : static_cast<int>(std::min<DWORD>(timeout_ms, 0x7fffffff));
  for (;;) {
    const int n = ::poll(&p, 1, timeout);
    if (n > 0) return ERROR_SUCCESS;
    if (n == 0) return ERROR_SEM_TIMEOUT;
    if (errno != EINTR) return Win32FromErrno(errno);
  }
}

}  // namespace

std::optional<std::filesystem::path> PipeSocketPath(std::wstring_view pipe_name, DWORD* error) {
  auto fail = [&](DWORD code) -> std::optional<std::filesystem::path> {
    if (error) *error = code;
    return std::nullopt;
  };
  std::wstring name(pipe_name);
  std::replace(name.begin(), name.end(), L'/', L'\\');
  if (!StartsWithNoCase(name, L"\\\\")) return fail(ERROR_INVALID_NAME);
  const auto server_end = name.find(L'\\', 2);
  if (server_end == std::wstring::npos) return fail(ERROR_INVALID_NAME);
  if (name.substr(2, server_end - 2) != L".") return fail(ERROR_BAD_NETPATH);
  std::wstring_view rest = std::wstring_view(name).substr(server_end + 1);
  if (!StartsWithNoCase(rest, L"pipe\\")) return fail(ERROR_INVALID_NAME);
  rest.remove_prefix(5);
  // The original name decides the socket name; a "/" in it would leave the folder.
  const std::wstring_view original = pipe_name.substr(pipe_name.size() - rest.size());
  if (original.empty() || original == L"." || original == L".." ||
      original.find(L'/') != std::wstring_view::npos ||
      original.find(L'\0') != std::wstring_view::npos) {
    return fail(ERROR_INVALID_NAME);
  }
  if (error) *error = ERROR_SUCCESS;
  return HostRunDir() / "pipe" / WideToUtf8(original);
}

// ---- PipeConnection ----------------------------------------------------------------------

PipeConnection::~PipeConnection() {
  Close();
}

PipeConnection::PipeConnection(PipeConnection&& other) noexcept
    : fd_(other.fd_), pending_(std::move(other.pending_)) {
  other.fd_ = -1;
}

PipeConnection& PipeConnection::operator=(PipeConnection&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    pending_ = std::move(other.pending_);
    other.fd_ = -1;
  }
  return *this;
}

void PipeConnection::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  pending_.clear();
}

DWORD PipeConnection::Write(const void* data, std::size_t size) {
  if (!valid()) return ERROR_INVALID_HANDLE;
  for (;;) {
    const ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
    if (n >= 0) return ERROR_SUCCESS;
    if (errno == EINTR) continue;
    return PipeErrorFromErrno(errno);
  }
}

DWORD PipeConnection::ReadMessage(std::string* message, DWORD timeout_ms) {
  message->clear();
  if (!valid()) return ERROR_INVALID_HANDLE;
  if (!pending_.empty()) {
    message->swap(pending_);
    return ERROR_SUCCESS;
  }
  if (DWORD e = WaitReadable(fd_, timeout_ms)) return e;
  for (;;) {
    const ssize_t length = ::recv(fd_, nullptr, 0, MSG_PEEK | MSG_TRUNC);
    if (length < 0) {
      if (errno == EINTR) continue;
      return PipeErrorFromErrno(errno);
    }
    // A zero-length read is the peer's end of the connection.
    if (length == 0) return ERROR_BROKEN_PIPE;
    message->resize(static_cast<std::size_t>(length));
    const ssize_t n = ::recv(fd_, message->data(), message->size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PipeErrorFromErrno(errno);
    }
    message->resize(static_cast<std::size_t>(n));
    return ERROR_SUCCESS;
  }
}

DWORD PipeConnection::Read(void* buffer, std::size_t size, std::size_t* read, DWORD timeout_ms) {
  *read = 0;
  if (pending_.empty()) {
    std::string message;
    if (DWORD e = ReadMessage(&message, timeout_ms)) return e;
    pending_ = std::move(message);
  }
  const std::size_t n = std::min(size, pending_.size());
  std::memcpy(buffer, pending_.data(), n);
  pending_.erase(0, n);
  *read = n;
  return pending_.empty() ? ERROR_SUCCESS : ERROR_MORE_DATA;
}

DWORD PipeConnection::GetPeerCredentials(PeerCredentials* credentials) const {
  if (!valid()) return ERROR_INVALID_HANDLE;
  ucred cred{};
  socklen_t length = sizeof(cred);
  if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return Win32FromErrno(errno);
  credentials->uid = cred.uid;
  credentials->gid = cred.gid;
  credentials->pid = static_cast<std::uint32_t>(cred.pid);
  return ERROR_SUCCESS;
}

bool PipeConnection::PeerIsSameUserOrSystem() const {
  PeerCredentials peer;
  if (GetPeerCredentials(&peer) != ERROR_SUCCESS) return false;
  return peer.uid == 0 || peer.uid == GetCurrentUserId();
}

// ---- client ------------------------------------------------------------------------------

PipeConnection OpenPipe(std::wstring_view pipe_name, DWORD* error) {
  DWORD code = ERROR_SUCCESS;
  auto path = PipeSocketPath(pipe_name, &code);
  if (!path) {
    *error = code;
    SetLastError(code);
    return PipeConnection();
  }
  const int fd = ConnectOnce(*path, &code);
  *error = code;
  SetLastError(code);
  return fd >= 0 ? PipeConnection(fd) : PipeConnection();
}

DWORD WaitNamedPipe(std::wstring_view pipe_name, DWORD timeout_ms) {
  DWORD code = ERROR_SUCCESS;
  auto path = PipeSocketPath(pipe_name, &code);
  if (!path) return code;
  if (timeout_ms == NMPWAIT_USE_DEFAULT_WAIT) timeout_ms = kDefaultPipeTimeoutMs;
  // A listening socket cannot be asked whether it would take one more client
  // without connecting, so the wait gives the server the time to accept and
  // reports whether the pipe still exists when that time is up.
  const auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::milliseconds(timeout_ms == NMPWAIT_WAIT_FOREVER ? 1000 : timeout_ms);
  std::error_code ec;
  if (!std::filesystem::exists(*path, ec)) return ERROR_FILE_NOT_FOUND;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!std::filesystem::exists(*path, ec)) return ERROR_FILE_NOT_FOUND;
  }
  return ERROR_SUCCESS;
}

// ---- server ------------------------------------------------------------------------------

NamedPipeServer::~NamedPipeServer() {
  Close();
}

NamedPipeServer::NamedPipeServer(NamedPipeServer&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)) {
  other.fd_ = -1;
  other.path_.clear();
}

NamedPipeServer& NamedPipeServer::operator=(NamedPipeServer&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
    other.path_.clear();
  }
  return *this;
}

NamedPipeServer NamedPipeServer::Create(std::wstring_view pipe_name, PipeAccess access,
                                        DWORD* error, int max_pending) {
  DWORD code = ERROR_SUCCESS;
  auto path = PipeSocketPath(pipe_name, &code);
  if (!path) {
    *error = code;
    return NamedPipeServer();
  }
  // Others pass through the folder to the pipes they may use; they cannot list it.
  if (!CreateStateFolder(path->parent_path(), kPassThroughFolderMode)) {
    *error = Win32FromErrno(errno, ErrnoContext::kPath);
    return NamedPipeServer();
  }
  std::error_code ec;
  if (std::filesystem::exists(*path, ec)) {
    DWORD probe = ERROR_SUCCESS;
    const int fd = ConnectOnce(*path, &probe);
    if (fd >= 0 || probe == ERROR_PIPE_BUSY) {
      if (fd >= 0) ::close(fd);
      *error = ERROR_PIPE_BUSY;
      return NamedPipeServer();
    }
    std::filesystem::remove(*path, ec);  // left behind by a server that died
  }
  SocketAddress address(*path);
  if (!address.ok()) {
    *error = ERROR_FILENAME_EXCED_RANGE;
    return NamedPipeServer();
  }
  NamedPipeServer server;
  server.fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (server.fd_ < 0) {
    *error = Win32FromErrno(errno);
    return NamedPipeServer();
  }
  // The socket never exists with a wider mode than its descriptor gives.
  if (!BindUnixSocket(server.fd_, address.path(), access == PipeAccess::kEveryone ? 0666 : 0600)) {
    *error = errno == EADDRINUSE ? ERROR_PIPE_BUSY : Win32FromErrno(errno);
    ::close(server.fd_);
    server.fd_ = -1;
    return NamedPipeServer();
  }
  server.path_ = *path;
  if (::listen(server.fd_, std::max(0, max_pending)) != 0) {
    *error = Win32FromErrno(errno);
    server.Close();
    return NamedPipeServer();
  }
  *error = ERROR_SUCCESS;
  return server;
}

PipeConnection NamedPipeServer::Accept(DWORD timeout_ms, DWORD* error) {
  if (!valid()) {
    *error = ERROR_INVALID_HANDLE;
    return PipeConnection();
  }
  if (DWORD e = WaitReadable(fd_, timeout_ms)) {
    *error = e;
    return PipeConnection();
  }
  for (;;) {
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      *error = ERROR_SUCCESS;
      return PipeConnection(fd);
    }
    if (errno == EINTR) continue;
    *error = Win32FromErrno(errno);
    return PipeConnection();
  }
}

void NamedPipeServer::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
    std::error_code ec;
    std::filesystem::remove(path_, ec);
    path_.clear();
  }
}

}  // namespace platform::ipc
