// Duplicating handles into another process. Windows copies the object
// reference between the two handle tables in the kernel; here the object's
// descriptor crosses instead: the target process serves a socket
// <run>/handles/<pid> (its "inbox"), the source connects, sends the object's
// kind and access with the descriptor (SCM_RIGHTS), and the target puts a new
// object in its own table and answers the handle value.
//
// Request: u32 kind, u32 access, one descriptor. Answer: u32 status, u32 zero,
// u64 handle value (0 on failure). Integers are in host order: both ends are
// processes of this machine.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "platform/base/error.h"
#include "platform/base/file_mode.h"
#include "platform/base/handle.h"
#include "platform/base/host_root.h"
#include "platform/base/host_state.h"

namespace platform {

namespace {

struct InboxRequest {
  std::uint32_t kind;
  std::uint32_t access;
};
// A request with room for one descriptor beside it, for sendmsg and recvmsg.
struct OneDescriptorMessage {
  explicit OneDescriptorMessage(InboxRequest& request) : io{&request, sizeof(request)} {
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
  }
  OneDescriptorMessage(const OneDescriptorMessage&) = delete;
  OneDescriptorMessage& operator=(const OneDescriptorMessage&) = delete;

  iovec io;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
};

struct InboxAnswer {
  std::uint32_t status;
  std::uint32_t reserved;
  std::uint64_t value;
};
static_assert(sizeof(InboxRequest) == 8);
static_assert(sizeof(InboxAnswer) == 16);

constexpr int kInboxTimeoutMs = 5000;

std::filesystem::path InboxPath(DWORD pid) {
  return HostRunDir() / "handles" / std::to_string(pid);
}

bool FillInboxAddress(DWORD pid, sockaddr_un* address) {
  const std::string text = InboxPath(pid).string();
  if (text.size() >= sizeof(address->sun_path)) return false;
  address->sun_family = AF_UNIX;
  std::memcpy(address->sun_path, text.c_str(), text.size() + 1);
  return true;
}

void SetSocketTimeouts(int fd) {
  timeval tv{kInboxTimeoutMs / 1000, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

// The process a pidfd names, from the descriptor's own record; 0 when the
// descriptor is no pidfd, or names a process that has ended (-1).
DWORD PidOfPidfd(int fd) {
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
  std::string line;
  while (std::getline(info, line)) {
    if (line.rfind("Pid:", 0) == 0) {
      const long pid = std::strtol(line.c_str() + 4, nullptr, 10);
      return pid > 0 ? static_cast<DWORD>(pid) : 0;
    }
  }
  return 0;
}

// A pidfd turns readable once its process has ended (zombies included).
bool ProcessLives(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

DWORD Fail(DWORD error) {
  SetLastError(error);
  return error;
}

std::shared_ptr<DescriptorObject> ProcessObjectOf(HANDLE process) {
  auto object = ReferenceHandleAs<DescriptorObject>(process);
  if (!object || object->kind() != DescriptorObject::Kind::kProcess) return nullptr;
  return object;
}

// Sends the object to the target's inbox and reads back its handle value there.
DWORD SendToInbox(DWORD target_pid, const DescriptorObject& object, DWORD access, HANDLE* target) {
  sockaddr_un address{};
  if (!FillInboxAddress(target_pid, &address)) return ERROR_NOT_SUPPORTED;
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return Win32FromErrno(errno, ErrnoContext::kOther);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  SetSocketTimeouts(fd);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    // A process that serves no inbox cannot take handles.
    return errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_NOT_SUPPORTED;
  }
  // Only the target itself may answer for it, never a process that took its
  // socket name.
  ucred peer{};
  socklen_t length = sizeof(peer);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
      static_cast<DWORD>(peer.pid) != target_pid) {
    return ERROR_ACCESS_DENIED;
  }
  InboxRequest request{static_cast<std::uint32_t>(object.kind()), access};
  OneDescriptorMessage carrier(request);
  msghdr& message = carrier.message;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  const int descriptor = object.fd();
  std::memcpy(CMSG_DATA(header), &descriptor, sizeof(int));
  if (::sendmsg(fd, &message, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof(request)))
    return ERROR_BROKEN_PIPE;
  InboxAnswer answer{};
  if (::recv(fd, &answer, sizeof(answer), 0) != static_cast<ssize_t>(sizeof(answer)))
    return ERROR_BROKEN_PIPE;
  if (answer.status != 0) return answer.status;
  if (answer.value == 0) return ERROR_BROKEN_PIPE;
  *target = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(answer.value));
  return 0;
}

class Inbox {
 public:
  DWORD Start() {
    std::lock_guard lock(mutex_);
    if (thread_.joinable()) return 0;
    const DWORD pid = static_cast<DWORD>(::getpid());
    sockaddr_un address{};
    if (!FillInboxAddress(pid, &address)) return ERROR_FILENAME_EXCED_RANGE;
    // Anyone may pass through the folder; each socket admits only its owner.
    if (!CreateStateFolder(InboxPath(pid).parent_path(), kPassThroughFolderMode))
      return Win32FromErrno(errno, ErrnoContext::kPath);
    // A socket of our pid can only be left behind by a process that is gone.
    ::unlink(address.sun_path);
    listen_fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) return Win32FromErrno(errno, ErrnoContext::kOther);
    const bool bound = BindUnixSocket(listen_fd_, InboxPath(pid), 0600);
    if (!bound || ::listen(listen_fd_, 16) != 0 || ::pipe2(stop_, O_CLOEXEC) != 0) {
      const DWORD error = Win32FromErrno(errno, ErrnoContext::kOther);
      ::close(listen_fd_);
      listen_fd_ = -1;
      return error;
    }
    path_ = address.sun_path;
    thread_ = std::thread([this] { Serve(); });
    return 0;
  }

  void Stop() {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) return;
    const char byte = 0;
    (void)!::write(stop_[1], &byte, 1);
    thread_.join();
    ::unlink(path_.c_str());
    ::close(listen_fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
    listen_fd_ = -1;
  }

 private:
  void Serve() {
    for (;;) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      SetSocketTimeouts(client);
      Answer(client);
      ::close(client);
    }
  }

  static void Answer(int client) {
    InboxRequest request{};
    OneDescriptorMessage carrier(request);
    msghdr& message = carrier.message;
    const ssize_t got = ::recvmsg(client, &message, MSG_CMSG_CLOEXEC);
    int received = -1;
    for (cmsghdr* h = CMSG_FIRSTHDR(&message); h != nullptr; h = CMSG_NXTHDR(&message, h)) {
      if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SCM_RIGHTS &&
          h->cmsg_len == CMSG_LEN(sizeof(int)) && received < 0) {
        std::memcpy(&received, CMSG_DATA(h), sizeof(int));
      } else if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SCM_RIGHTS) {
        // Descriptors beyond the one expected are closed unused.
        const std::size_t count = (h->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
          int extra = -1;
          std::memcpy(&extra, CMSG_DATA(h) + i * sizeof(int), sizeof(int));
          ::close(extra);
        }
      }
    }
    InboxAnswer answer{};
    ucred peer{};
    socklen_t length = sizeof(peer);
    if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
        (peer.uid != 0 && peer.uid != ::geteuid())) {
      // Another account's process has no right to this process's handle table.
      answer.status = ERROR_ACCESS_DENIED;
    } else if (got != static_cast<ssize_t>(sizeof(request)) || received < 0 ||
               (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 ||
               request.kind != static_cast<std::uint32_t>(DescriptorObject::Kind::kProcess) ||
               PidOfPidfd(received) == 0) {
      answer.status = ERROR_INVALID_PARAMETER;
    } else {
      auto object = std::make_shared<DescriptorObject>(DescriptorObject::Kind::kProcess, received,
                                                       request.access);
      received = -1;
      answer.value = reinterpret_cast<std::uintptr_t>(InsertHandle(std::move(object)));
    }
    if (received >= 0) ::close(received);
    if (::send(client, &answer, sizeof(answer), MSG_NOSIGNAL) != sizeof(answer) &&
        answer.value != 0) {
      // The sender never learns the value: the handle would leak.
      CloseHandle(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(answer.value)));
    }
  }

  std::mutex mutex_;
  std::thread thread_;
  int listen_fd_ = -1;
  int stop_[2] = {-1, -1};
  std::string path_;
};

Inbox& TheInbox() {
  static Inbox* inbox = new Inbox();  // serves until the process ends
  return *inbox;
}

}  // namespace

DescriptorObject::~DescriptorObject() {
  if (fd_ >= 0) ::close(fd_);
}

HANDLE InsertProcessHandle(int pidfd, DWORD access) {
  if (PidOfPidfd(pidfd) == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const int copy = ::fcntl(pidfd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    SetLastErrorFromErrno(errno, ErrnoContext::kOther);
    return nullptr;
  }
  return InsertHandle(
      std::make_shared<DescriptorObject>(DescriptorObject::Kind::kProcess, copy, access));
}

DWORD GetProcessId(HANDLE process) {
  if (process == GetCurrentProcess()) return static_cast<DWORD>(::getpid());
  auto object = ProcessObjectOf(process);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return PidOfPidfd(object->fd());
}

DWORD DuplicateHandle(HANDLE source_process, HANDLE source, HANDLE target_process, HANDLE* target,
                      DWORD access, bool inherit, DWORD options) {
  if (target == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  *target = nullptr;
  if ((options & ~(DUPLICATE_CLOSE_SOURCE | DUPLICATE_SAME_ACCESS)) != 0)
    return Fail(ERROR_INVALID_PARAMETER);
  const DWORD self = static_cast<DWORD>(::getpid());
  const DWORD source_pid = GetProcessId(source_process);
  if (source_pid == 0) return Fail(ERROR_INVALID_HANDLE);
  if (source_pid != self) return Fail(ERROR_NOT_SUPPORTED);
  if (inherit) return Fail(ERROR_NOT_SUPPORTED);
  auto object = ReferenceHandle(source);
  if (!object) return Fail(ERROR_INVALID_HANDLE);
  auto descriptor = std::dynamic_pointer_cast<DescriptorObject>(object);
  if ((options & DUPLICATE_SAME_ACCESS) != 0) {
    if (descriptor) access = descriptor->access();
  } else if (descriptor && (access & ~descriptor->access()) != 0) {
    return Fail(ERROR_ACCESS_DENIED);
  }

  DWORD target_pid = self;
  if (target_process != GetCurrentProcess()) {
    auto process = ProcessObjectOf(target_process);
    if (!process) return Fail(ERROR_INVALID_HANDLE);
    if ((process->access() & PROCESS_DUP_HANDLE_ACCESS) == 0) return Fail(ERROR_ACCESS_DENIED);
    if (!ProcessLives(process->fd())) return Fail(ERROR_ACCESS_DENIED);  // as for an ended process
    target_pid = PidOfPidfd(process->fd());
    if (target_pid == 0) return Fail(ERROR_INVALID_HANDLE);
  }

  if (target_pid == self) {
    if (descriptor && access != descriptor->access()) {
      const int copy = ::fcntl(descriptor->fd(), F_DUPFD_CLOEXEC, 0);
      if (copy < 0) return Fail(SetLastErrorFromErrno(errno, ErrnoContext::kOther));
      *target = InsertHandle(std::make_shared<DescriptorObject>(descriptor->kind(), copy, access));
    } else {
      *target = InsertHandle(std::move(object));
    }
  } else {
    if (!descriptor) return Fail(ERROR_NOT_SUPPORTED);
    const DWORD error = SendToInbox(target_pid, *descriptor, access, target);
    if (error != 0) return Fail(error);
  }
  if ((options & DUPLICATE_CLOSE_SOURCE) != 0) CloseHandle(source);
  return 0;
}

DWORD StartHandleInbox() {
  return TheInbox().Start();
}

void StopHandleInbox() {
  TheInbox().Stop();
}

}  // namespace platform
