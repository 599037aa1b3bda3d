/*
 * Binds, addresses, sends on and reads the Unix datagram sockets that carry ETW control messages
 * and data between processes. Names become addresses through MakeAddress, which refuses anything
 * but a plain file name. Send results pass through SendOutcome, so callers of the non-blocking
 * sends see a full queue, a vanished receiver or a failure instead of errno. Receivers get the
 * sender's pid, uid and gid from the kernel's credentials message, which depends on SO_PASSCRED
 * having been set at bind. ReplySocket and SendControl build on these: a requester binds a reply
 * name, sends with a token, then collects the matching acknowledgements until a deadline.
 */
#include "platform/etw/channel.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/base/file_mode.h"
#include "platform/etw/session_store.h"

namespace platform::etw {

namespace {

bool MakeAddress(const std::string& name, sockaddr_un* addr, socklen_t* len) {
  // Every socket of ours sits directly in run/etw: a name that came over the
  // wire never leads a send anywhere else.
  if (!IsPlainSocketName(name)) return false;
  const std::string path = (EtwRunDir() / name).string();
  // The path needs room for its terminator too: where sun_path holds 108 bytes, 107 characters
  // still fit and 108 are refused, not cut short.
  if (path.size() >= sizeof(addr->sun_path)) return false;
  std::memset(addr, 0, sizeof(*addr));
  addr->sun_family = AF_UNIX;
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return true;
}

// Starts from values that stand for "no credentials": a uid of ~0 is neither 0 nor a usable
// account, so TrustedSender turns down a datagram that came without them.
void TakeCredentials(msghdr* msg, std::uint32_t* pid, std::uint32_t* uid, std::uint32_t* gid) {
  *pid = 0;
  *uid = ~0u;
  *gid = ~0u;
  for (cmsghdr* c = CMSG_FIRSTHDR(msg); c; c = CMSG_NXTHDR(msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
        c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
      ucred cred;
      // Copied out because the control data has no promised alignment for a ucred.
      std::memcpy(&cred, CMSG_DATA(c), sizeof(cred));
      *pid = static_cast<std::uint32_t>(cred.pid);
      *uid = cred.uid;
      *gid = cred.gid;
    }
  }
}

}  // namespace

// Without '/' in the allowed set a name cannot leave its directory: "r1234.1" passes, "../x" does
// not. A name of exactly kMaxSocketName characters is still accepted.
bool IsPlainSocketName(std::string_view name) {
  if (name.empty() || name.size() > kMaxSocketName || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

bool TrustedSender(std::uint32_t uid) {
  return uid == 0 || uid == static_cast<std::uint32_t>(::geteuid());
}

namespace {

// Shared by both public binds. With replace false an existing file makes the bind fail, and that
// is what lets BindDatagramIfFree notice that the name is taken.
int BindDatagramSocket(const std::string& name, mode_t mode, int receive_buffer, int send_buffer,
                       bool replace) {
  sockaddr_un addr;
  socklen_t len = 0;
  if (!MakeAddress(name, &addr, &len)) return -1;
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // A Unix socket's file outlives its socket, and bind refuses a path that exists, so a leftover
  // has to go first.
  if (replace) ::unlink(addr.sun_path);
  // Turned on before the socket has an address, so no datagram can be queued ahead of the option
  // and arrive without its sender's credentials.
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));
  if (receive_buffer > 0) {
    // Beyond rmem_max only a privileged process may go; others keep what they get.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &receive_buffer, sizeof(receive_buffer)) !=
        0) {
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
    }
  }
  if (send_buffer > 0) {
    // A datagram occupies its sender's buffer until the receiver has read it,
    // so this bounds how many batches can be on their way at once.
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &send_buffer, sizeof(send_buffer)) != 0) {
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof(send_buffer));
    }
  }
  // The socket file never exists with a wider mode than its own.
  if (!BindUnixSocket(fd, addr.sun_path, mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int BindDatagram(const std::string& name, mode_t mode, int receive_buffer, int send_buffer) {
  return BindDatagramSocket(name, mode, receive_buffer, send_buffer, true);
}

int BindDatagramIfFree(const std::string& name, mode_t mode, int receive_buffer,
                       int send_buffer) {
  // Binding never replaces here, so two callers racing for a free name
  // cannot both win it; only a file that nothing reads is taken away.
  const int fd = BindDatagramSocket(name, mode, receive_buffer, send_buffer, false);
  // A taken name is the one failure worth a closer look; success and other errors go straight
  // back.
  if (fd >= 0 || errno != EADDRINUSE) return fd;
  sockaddr_un addr;
  socklen_t len = 0;
  if (!MakeAddress(name, &addr, &len)) return -1;
  struct stat st {};
  // lstat does not follow links, so a symbolic link or ordinary file of this name counts as taken
  // and is not removed.
  if (::lstat(addr.sun_path, &st) != 0 || !S_ISSOCK(st.st_mode)) {
    errno = EADDRINUSE;
    return -1;
  }
  const int probe = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return -1;
  // Connecting a datagram socket sends nothing to the holder. It succeeds while a socket is bound
  // there and is refused when just the file is left.
  const bool live = ::connect(probe, reinterpret_cast<sockaddr*>(&addr), len) == 0;
  ::close(probe);
  if (live) {
    // Set again because the calls since the failed bind may have changed errno, and callers are
    // told to expect this value.
    errno = EADDRINUSE;
    return -1;
  }
  return BindDatagramSocket(name, mode, receive_buffer, send_buffer, true);
}

namespace {
// Only its address matters: one per copy of the library in a process.
char g_copy_marker = 0;
}  // namespace

std::string LibraryCopyTag() {
  // Room for the 16 hex digits of a 64-bit value and the terminator.
  char tag[17];
  std::snprintf(tag, sizeof tag, "%llx",
                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(&g_copy_marker) &
                                                0xFFFFFFFFFFFFull));
  return tag;
}

int SendSocket() {
  return ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

namespace {
// Reads errno, so it must run directly after the send, with no other call between. A short count
// is reported as kFailed.
SendResult SendOutcome(ssize_t sent, std::size_t size) {
  if (sent == static_cast<ssize_t>(size)) return SendResult::kSent;
  if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)) {
    return SendResult::kQueueFull;
  }
  // ENOENT means the socket file is missing; ECONNREFUSED means the file is there but no socket
  // reads it.
  if (sent < 0 && (errno == ECONNREFUSED || errno == ENOENT || errno == ENOTDIR ||
                   errno == ENOTCONN || errno == ECONNRESET)) {
    return SendResult::kGone;
  }
  return SendResult::kFailed;
}
}  // namespace

int ConnectDatagram(const std::string& name, int send_buffer) {
  sockaddr_un addr;
  socklen_t len = 0;
  if (!MakeAddress(name, &addr, &len)) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (send_buffer > 0 &&
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &send_buffer, sizeof(send_buffer)) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof(send_buffer));
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

SendResult SendConnected(int fd, std::span<const std::uint8_t> bytes) {
  return SendOutcome(::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL),
                     bytes.size());
}

int WaitingSendSocket(std::chrono::milliseconds limit) {
  const int fd = SendSocket();
  if (fd < 0) return fd;
  timeval wait{};
  wait.tv_sec = static_cast<time_t>(limit.count() / 1000);
  // The remainder goes into microseconds: 1500 ms becomes 1 s and 500000 us. A limit of 0 gives a
  // zero timeval, which the kernel takes as no time-out at all.
  wait.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof(wait));
  return fd;
}

bool SendWaiting(int fd, const std::string& name, std::span<const std::uint8_t> bytes) {
  sockaddr_un addr;
  socklen_t len = 0;
  if (fd < 0 || !MakeAddress(name, &addr, &len)) return false;
  // MSG_DONTWAIT is left out on purpose of the wait: blocking is bounded by the send time-out set
  // on fd.
  return ::sendto(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr),
                  len) == static_cast<ssize_t>(bytes.size());
}

SendResult SendTo(int fd, const std::string& name, std::span<const std::uint8_t> bytes) {
  sockaddr_un addr;
  socklen_t len = 0;
  // A name that cannot be addressed is reported like a receiver that no longer exists.
  if (!MakeAddress(name, &addr, &len)) return SendResult::kGone;
  const ssize_t n = ::sendto(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                             reinterpret_cast<sockaddr*>(&addr), len);
  return SendOutcome(n, bytes.size());
}

bool ReceiveFrom(int fd, Received* received, std::size_t max_size) {
  // One scratch area per thread, filled by the kernel: no clearing per datagram.
  thread_local std::unique_ptr<std::uint8_t[]> scratch;
  thread_local std::size_t scratch_size = 0;
  // The area only grows, and each call offers the kernel max_size bytes of it even if an earlier
  // call needed more.
  if (scratch_size < max_size) {
    scratch.reset(new std::uint8_t[max_size]);
    scratch_size = max_size;
  }
  iovec iov{scratch.get(), max_size};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  // Just the bytes are cleared here; pid, uid and gid keep their earlier values, so check the
  // result before reading them.
  if (n < 0) {
    received->bytes.clear();
    return false;
  }
  // A truncated datagram is dropped to nothing: its lengths will not check.
  if (msg.msg_flags & MSG_TRUNC) {
    received->bytes.clear();
  } else {
    received->bytes.assign(scratch.get(), scratch.get() + n);
  }
  TakeCredentials(&msg, &received->pid, &received->uid, &received->gid);
  // True means a datagram was taken off the queue, even if it was empty or truncated, so a
  // draining loop carries on past it.
  return true;
}

std::size_t ReceiveMany(int fd, std::span<ReceiveSlot> slots) {
  constexpr std::size_t kMaxAtOnce = 64;
  struct Control {
    alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(ucred))];
  };
  // The arrays below live on the stack, hence the cap: with 200 slots one call fills at most 64,
  // and the rest are left untouched.
  const std::size_t count = std::min(slots.size(), kMaxAtOnce);
  if (count == 0) return 0;
  mmsghdr messages[kMaxAtOnce];
  iovec iovs[kMaxAtOnce];
  Control controls[kMaxAtOnce];
  for (std::size_t i = 0; i < count; ++i) {
    iovs[i] = {slots[i].data, slots[i].capacity};
    msghdr& m = messages[i].msg_hdr;
    m = msghdr{};
    m.msg_iov = &iovs[i];
    m.msg_iovlen = 1;
    m.msg_control = controls[i].bytes;
    m.msg_controllen = sizeof(controls[i].bytes);
    messages[i].msg_len = 0;
  }
  const int n = ::recvmmsg(fd, messages, static_cast<unsigned>(count),
                           MSG_DONTWAIT | MSG_CMSG_CLOEXEC, nullptr);
  if (n <= 0) return 0;
  for (int i = 0; i < n; ++i) {
    ReceiveSlot& slot = slots[static_cast<std::size_t>(i)];
    // A truncated datagram is dropped to nothing: its lengths will not check.
    slot.size = (messages[i].msg_hdr.msg_flags & MSG_TRUNC) ? 0 : messages[i].msg_len;
    TakeCredentials(&messages[i].msg_hdr, &slot.pid, &slot.uid, &slot.gid);
  }
  return static_cast<std::size_t>(n);
}

ReplySocket::ReplySocket() {
  static std::atomic<std::uint32_t> counter{0};
  name_ = "r" + std::to_string(::getpid()) + "." + std::to_string(++counter);
  // Acknowledgements come from providers of this account or SYSTEM.
  fd_ = BindDatagram(name_, 0600);
}

// Closing does not remove the socket's file, so it is deleted by name; if the bind failed there is
// nothing to clean up.
ReplySocket::~ReplySocket() {
  if (fd_ >= 0) {
    ::close(fd_);
    std::error_code ec;
    std::filesystem::remove(EtwRunPath() / name_, ec);
  }
}

std::vector<wire::ControlMessage> ReplySocket::Wait(
    std::uint64_t token, std::size_t count, std::chrono::steady_clock::time_point deadline) {
  std::vector<wire::ControlMessage> acks;
  Received received;
  while (acks.size() < count) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    pollfd p{fd_, POLLIN, 0};
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    // The remaining time is rounded down and 1 added, so 0.4 ms left polls for 1 ms instead of
    // spinning on 0. A time-out or an interrupted poll goes back to the deadline check.
    if (::poll(&p, 1, static_cast<int>(ms) + 1) <= 0) continue;
    // Empties the queue before polling again, so the result can hold more than count
    // acknowledgements.
    while (ReceiveFrom(fd_, &received, wire::kControlHeaderSize + wire::kMaxControlBody)) {
      wire::ControlMessage message;
      if (!TrustedSender(received.uid)) continue;
      // The pid written in the message must equal the one the kernel reported, and the token ties
      // the answer to this request; late answers to another request are dropped.
      if (wire::ParseControl(received.bytes, &message) && message.type == wire::ControlType::kAck &&
          message.token == token && message.sender_pid == received.pid) {
        acks.push_back(std::move(message));
      }
    }
  }
  return acks;
}

SendResult SendControl(const std::string& name, wire::ControlMessage message) {
  static int fd = SendSocket();
  // Receivers such as ReplySocket::Wait compare this with the kernel's pid. The message is a copy,
  // so the caller's own is unchanged.
  message.sender_pid = static_cast<std::uint32_t>(::getpid());
  auto bytes = wire::EncodeControl(message);
  return SendTo(fd, name, bytes);
}

}  // namespace platform::etw
