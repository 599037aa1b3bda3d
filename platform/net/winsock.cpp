/*
 * Implements the Winsock calls on top of Linux sockets. The exported functions turn a handle into
 * a reference-counted socket object, translate addresses, flags and options, and leave the work to
 * that object. Its descriptor is non-blocking from creation; blocking calls are imitated by
 * trying, polling with the lock released and trying again. Overlapped receives, pending connects
 * and event selection are driven by a one-shot reactor registration, which has to be armed again
 * after each change of what the socket waits for. Finished overlapped operations are collected
 * under the socket's lock and delivered after it is released.
 */
#include "platform/net/winsock.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/net/socket_address.h"
#include "platform/threading/reactor.h"
#include "platform/threading/sync.h"
#include "platform/wfp/classify.h"

namespace platform::net {
namespace {

using threading::OVERLAPPED;

// These values are stored in OVERLAPPED::Internal. The pending one doubles as the marker that
// OverlappedResult waits on, so an operation must not finish with it.
constexpr ULONG_PTR kStatusPending = 0x103;
constexpr ULONG_PTR kStatusSuccess = 0;
constexpr ULONG_PTR kStatusCancelled = 0xC0000120;
constexpr ULONG_PTR kStatusBufferOverflow = 0x80000005;
constexpr ULONG_PTR kStatusUnexpectedNetworkError = 0xC00000C4;

// The statuses an overlapped socket operation ends with, as GetQueuedCompletionStatus
// (Win32) and WSAGetOverlappedResult (Winsock) report them.
struct StatusCodes {
  // The value left in OVERLAPPED::Internal; the other two fields are translations of it for the
  // completion port and for WSAGetLastError.
  ULONG_PTR status;
  DWORD win32;
  int wsa;
};
// Both lookups take the first matching row, so a status or Winsock code should appear once. The
// last row is also the fallback of CodesOfStatus and has to stay last. Success has no row, so
// callers test for it before they look a status up.
constexpr StatusCodes kStatuses[] = {
    {kStatusCancelled, ERROR_OPERATION_ABORTED, WSA_OPERATION_ABORTED},
    {0xC000020D, 64, WSAECONNRESET},      // connection reset: ERROR_NETNAME_DELETED
    {0xC0000241, 1236, WSAECONNABORTED},  // connection aborted
    {0xC00000B5, 121, WSAETIMEDOUT},      // I/O time-out: ERROR_SEM_TIMEOUT
    {0xC000023C, 1231, WSAENETUNREACH},
    {0xC000023D, 1232, WSAEHOSTUNREACH},
    {0xC0000236, 1225, WSAECONNREFUSED},
    {0xC000009A, 1450, WSAENOBUFS},             // insufficient resources
    {0xC0000140, 1229, WSAENOTCONN},            // invalid connection
    {kStatusBufferOverflow, 234, WSAEMSGSIZE},  // a datagram longer than the buffers
    {kStatusUnexpectedNetworkError, 59, WSAENETDOWN},
};

const StatusCodes& CodesOfStatus(ULONG_PTR status) {
  for (const StatusCodes& codes : kStatuses)
    if (codes.status == status) return codes;
  return kStatuses[std::size(kStatuses) - 1];
}

// Turns a Winsock error into the status to store: WSAECONNRESET gives 0xC000020D. An error without
// a row becomes the unexpected network error, which OverlappedResult later reports as WSAENETDOWN.
ULONG_PTR StatusOfWsa(int wsa) {
  for (const StatusCodes& codes : kStatuses)
    if (codes.wsa == wsa) return codes.status;
  return kStatusUnexpectedNetworkError;
}

// Successful WSAStartup calls not yet matched by WSACleanup; sockets can be created only while it
// is above zero.
std::atomic<int> g_startups{0};
// Counts open descriptors rather than objects: it goes up in the constructor and down in Close,
// even if references to the object remain.
std::atomic<std::size_t> g_live_sockets{0};

// One pending error per kind of operation, for the whole process and not per socket. Zero means
// that nothing is injected.
struct FailureInjection {
  std::mutex mutex;
  int connect = 0;
  int send = 0;
  int receive = 0;
};
// Allocated on first use and not deleted, so it stays valid for sockets that are still used during
// static destruction.
FailureInjection& Injection() {
  static FailureInjection* injection = new FailureInjection();
  return *injection;
}
// Reads and clears the chosen field in one step under the lock, so each injected error hits a
// single call even when several threads race for it.
int TakeInjected(int FailureInjection::*which) {
  FailureInjection& injection = Injection();
  std::lock_guard lock(injection.mutex);
  return std::exchange(injection.*which, 0);
}

// Returns SOCKET_ERROR so that a caller can set the error and leave in one statement.
int Fail(int wsa_error) {
  WSASetLastError(wsa_error);
  return SOCKET_ERROR;
}

SOCKET FailSocket(int wsa_error) {
  WSASetLastError(wsa_error);
  return INVALID_SOCKET;
}

// A finished overlapped operation, delivered once the socket's lock is let go.
struct Completion {
  // Copied from the socket when the operation finishes, so the port stays alive until Deliver has
  // posted to it.
  std::shared_ptr<threading::CompletionPort> port;
  ULONG_PTR key;
  OVERLAPPED* op;
  DWORD bytes;
  DWORD win32;
};

// A failed connect goes back to kNone, which lets the caller try again on the same socket.
enum class ConnectState { kNone, kConnecting, kConnected };

// The object behind a socket handle. Methods ending in Locked expect mutex_ to be held. The object
// must be owned by a shared_ptr before RearmLocked can register it, because the reactor is given a
// weak reference to it.
class SocketObject final : public KernelObject,
                           public threading::CompletionSource,
                           public threading::ReactorClient,
                           public std::enable_shared_from_this<SocketObject> {
 public:
  // Takes over the descriptor, which must already be non-blocking: Connect and Accept call the
  // kernel with the lock held and count on an immediate answer. Accepted sockets pass connected as
  // true.
  SocketObject(int fd, int type, bool connected)
      : fd_(fd), type_(type), connect_(connected ? ConnectState::kConnected : ConnectState::kNone) {
    ++g_live_sockets;
  }
  ~SocketObject() override { Close(); }

  void OnLastHandleClosed() override { Close(); }

  // Affects operations that finish from now on, including receives already queued, because the
  // port and key are read at completion time.
  void AssociateCompletionPort(std::shared_ptr<threading::CompletionPort> port,
                               ULONG_PTR key) override {
    std::lock_guard lock(mutex_);
    port_ = std::move(port);
    key_ = key;
  }

  // With an operation given, only that one is cancelled and the thread condition is ignored.
  // Without one, the whole queue goes, or just the receives that the calling thread started.
  // Finding nothing still sets ERROR_SUCCESS, so the caller has to look at the returned count.
  std::size_t CancelPending(OVERLAPPED* which, bool calling_thread_only, DWORD* error) override {
    std::vector<Completion> done;
    std::size_t cancelled = 0;
    {
      std::lock_guard lock(mutex_);
      const auto self = std::this_thread::get_id();
      for (auto it = receives_.begin(); it != receives_.end();) {
        const bool match = which ? it->op == which : (!calling_thread_only || it->thread == self);
        if (!match) {
          ++it;
          continue;
        }
        done.push_back(CompleteLocked(it->op, kStatusCancelled, 0));
        it = receives_.erase(it);
        ++cancelled;
      }
      RearmLocked();
    }
    Deliver(done);
    *error = ERROR_SUCCESS;
    return cancelled;
  }

  // Called by the reactor when the registration fires. The connect is resolved first because the
  // later steps depend on connect_. Queued overlapped receives then take their data before
  // readiness is recorded, so bytes they consumed are not announced as FD_READ.
  void OnReady(std::uint32_t events) override {
    std::vector<Completion> done;
    {
      std::lock_guard lock(mutex_);
      // The socket may have been closed between the event and this call.
      if (fd_ < 0) return;
      // The one-shot registration fired: it is quiet until armed again.
      armed_ = 0;
      if (connect_ == ConnectState::kConnecting && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)))
        ResolveConnectLocked();
      ProgressReceivesLocked(&done);
      if (selecting_) RecordReadinessLocked(events);
      RearmLocked();
    }
    Deliver(done);
  }

  // Ends the socket once; later calls return at the descriptor check. Queued receives are
  // completed as cancelled rather than dropped, so threads waiting for them get an answer.
  void Close() {
    std::vector<Completion> done;
    {
      std::unique_lock lock(mutex_);
      if (fd_ < 0) return;
      for (const Receive& receive : receives_)
        done.push_back(CompleteLocked(receive.op, kStatusCancelled, 0));
      receives_.clear();
      // The registration goes before the descriptor is closed, since the kernel may give the same
      // number to a new socket right afterwards.
      if (reactor_id_ != 0) threading::Reactor::Get().Remove(std::exchange(reactor_id_, 0));
      armed_ = 0;
      // A thread blocked in a call on this socket is woken, and the descriptor
      // is closed only once it has let go, so it never reaches a reused one.
      if (busy_ > 0) {
        ::shutdown(fd_, SHUT_RDWR);
        idle_.wait(lock, [this] { return busy_ == 0; });
      }
      ::close(fd_);
      fd_ = -1;
      event_.reset();
      --g_live_sockets;
    }
    Deliver(done);
  }

  int Bind(const sockaddr* address, socklen_t length) {
    std::lock_guard lock(mutex_);
    if (fd_ < 0) return Fail(WSAENOTSOCK);
    if (::bind(fd_, address, length) != 0) return Fail(WsaFromErrno(errno));
    return 0;
  }

  // Only stream sockets can listen. Rearming is needed because listening_ changes which readiness
  // InterestLocked asks for.
  int Listen(int backlog) {
    std::lock_guard lock(mutex_);
    if (fd_ < 0) return Fail(WSAENOTSOCK);
    if (type_ != SOCK_STREAM_WS) return Fail(WSAEOPNOTSUPP);
    if (::listen(fd_, backlog) != 0) return Fail(WsaFromErrno(errno));
    listening_ = true;
    RearmLocked();
    return 0;
  }

  // Whether the filters of the ALE layers let this socket's flow to or from
  // `remote` pass (the local end as bound, when it is). Outside the lock: the
  // filter table is read from disk.
  bool Permitted(const sockaddr* remote, bool inbound) {
    // Stays unused when the name cannot be read; the filters then get a null local address.
    sockaddr_storage local{};
    socklen_t local_length = sizeof(local);
    bool named = false;
    {
      std::lock_guard lock(mutex_);
      named =
          fd_ >= 0 && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &local_length) == 0;
    }
    return FlowPermitted(named ? reinterpret_cast<const sockaddr*>(&local) : nullptr, remote,
                         inbound);
  }

  // Starts a connection and, on a blocking socket, waits for its outcome. A non-blocking caller
  // gets WSAEWOULDBLOCK and learns the result from FD_CONNECT or SO_ERROR.
  int Connect(const sockaddr* address, socklen_t length) {
    if (const int injected = TakeInjected(&FailureInjection::connect)) return Fail(injected);
    // A connect the filters block fails at once, as under a WFP block.
    if (!Permitted(address, false)) return Fail(WSAEACCES);
    // Taken only after the filter check, which must run unlocked, so the socket's state is
    // examined from here on.
    std::unique_lock lock(mutex_);
    if (fd_ < 0) return Fail(WSAENOTSOCK);
    if (listening_) return Fail(WSAEINVAL);
    if (connect_ == ConnectState::kConnecting) return Fail(WSAEALREADY);
    // A connected datagram socket may connect again, which just changes its peer.
    if (connect_ == ConnectState::kConnected && type_ == SOCK_STREAM_WS) return Fail(WSAEISCONN);
    if (::connect(fd_, address, length) == 0) {
      connect_ = ConnectState::kConnected;
      RecordLocked(FD_CONNECT, 0);
      RearmLocked();
      return 0;
    }
    const int error = errno;
    if (error == EINPROGRESS) {
      connect_ = ConnectState::kConnecting;
      if (nonblocking_) {
        RearmLocked();
        return Fail(WSAEWOULDBLOCK);
      }
      // A time-out of 0 means no limit here: the send time-out does not apply to connects.
      if (!WaitLocked(lock, POLLOUT, 0)) return Fail(WSAEINTR);
      ResolveConnectLocked();
      if (connect_ == ConnectState::kConnected) return 0;
      // Taking the error clears it, so a later SO_ERROR query does not report the same failure
      // twice.
      return Fail(std::exchange(connect_error_, 0));
    }
    // These errors are results of the attempt itself. Others, such as a bad argument, are returned
    // directly even on a non-blocking socket.
    const bool outcome = error == ECONNREFUSED || error == ETIMEDOUT || error == ENETUNREACH ||
                         error == EHOSTUNREACH;
    if (outcome && nonblocking_) {
      // Windows reports every outcome of a non-blocking connect as FD_CONNECT.
      connect_ = ConnectState::kNone;
      // Kept for SO_ERROR as well as for the event record. A refused connect thus returns
      // WSAEWOULDBLOCK now and shows WSAECONNREFUSED through either of them.
      connect_error_ = WsaFromErrno(error);
      RecordLocked(FD_CONNECT, connect_error_);
      return Fail(WSAEWOULDBLOCK);
    }
    return Fail(WsaFromErrno(error));
  }

  // Takes the next permitted connection and returns its handle. The loop repeats after connections
  // that the filters block, after ones that were aborted while queued, and when another thread
  // took the connection first.
  SOCKET Accept(sockaddr_storage* peer, socklen_t* peer_length) {
    std::unique_lock lock(mutex_);
    if (fd_ < 0) return FailSocket(WSAENOTSOCK);
    if (!listening_) return FailSocket(WSAEINVAL);
    for (;;) {
      *peer_length = sizeof(*peer);
      const int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(peer), peer_length,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0 && !AcceptPermitted(fd, reinterpret_cast<const sockaddr*>(peer))) {
        // Blocked at the accept layer: the connection never reaches the
        // listener, which goes on as if nothing had come.
        ::close(fd);
        continue;
      }
      if (fd >= 0) {
        // Recording FD_ACCEPT switched it off, and an accept switches it back on. With two
        // connections queued, the rearm after the first accept lets the reactor report the second.
        enabled_ |= FD_ACCEPT;
        RearmLocked();
        auto accepted = std::make_shared<SocketObject>(fd, type_, true);
        // Must follow make_shared, because it may register the new socket with the reactor. The
        // listener's lock is held here, so its selection cannot change during the copy.
        accepted->InheritSelection(*this);
        return reinterpret_cast<SOCKET>(InsertHandle(accepted));
      }
      // The peer gave up before it was accepted; the next connection in the queue may still be
      // good.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN) return FailSocket(WsaFromErrno(errno));
      if (nonblocking_) {
        // A would-block answer re-enables FD_ACCEPT too, so the caller hears about the next
        // connection.
        enabled_ |= FD_ACCEPT;
        RearmLocked();
        return FailSocket(WSAEWOULDBLOCK);
      }
      if (!WaitLocked(lock, POLLIN, 0)) return FailSocket(WSAEINTR);
    }
  }

  // Sends from the buffers: a blocking socket sends them all.
  int Send(std::vector<iovec> buffers, int flags, const sockaddr* to, socklen_t to_length,
           DWORD* sent) {
    // The buffers are taken by value because Advance edits them after a partial send. The memory
    // they point to still belongs to the caller.
    if (const int injected = TakeInjected(&FailureInjection::send)) return Fail(injected);
    std::unique_lock lock(mutex_);
    if (fd_ < 0) return Fail(WSAENOTSOCK);
    std::size_t total = 0;
    std::size_t first = 0;
    for (;;) {
      msghdr message{};
      message.msg_iov = buffers.data() + first;
      message.msg_iovlen = buffers.size() - first;
      message.msg_name = const_cast<sockaddr*>(to);
      message.msg_namelen = to_length;
      // MSG_NOSIGNAL turns a broken connection into an error instead of a SIGPIPE that would end
      // the process. MSG_DONTWAIT keeps the call from blocking while the lock is held.
      const ssize_t n = ::sendmsg(fd_, &message, flags | MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return Fail(WsaFromErrno(errno));
      if (n > 0) {
        total += static_cast<std::size_t>(n);
        Advance(&buffers, &first, static_cast<std::size_t>(n));
      }
      // A non-blocking socket stops after its first successful part: if the kernel takes 4 of 10
      // bytes, the caller is told 4 and sends the rest later.
      if (first == buffers.size() || (nonblocking_ && total > 0)) break;
      if (n < 0 && nonblocking_) {
        enabled_ |= FD_WRITE;  // a send that would block re-enables FD_WRITE
        RearmLocked();
        return Fail(WSAEWOULDBLOCK);
      }
      // The time-out covers each wait and not the whole call, so a send that keeps making progress
      // can last longer than it.
      if (n < 0 && !WaitLocked(lock, POLLOUT, send_timeout_ms_))
        return Fail(fd_ < 0 ? WSAEINTR : WSAETIMEDOUT);
    }
    *sent = static_cast<DWORD>(total);
    return 0;
  }

  // Receives once, waiting first if the socket is blocking and nothing is there. A result of zero
  // bytes on a stream is the end of the data and counts as success.
  int ReceiveNow(std::vector<iovec> buffers, int flags, sockaddr_storage* from,
                 socklen_t* from_length, DWORD* received) {
    if (const int injected = TakeInjected(&FailureInjection::receive)) return Fail(injected);
    std::unique_lock lock(mutex_);
    if (fd_ < 0) return Fail(WSAENOTSOCK);
    for (;;) {
      msghdr message{};
      message.msg_iov = buffers.data();
      message.msg_iovlen = buffers.size();
      message.msg_name = from;
      message.msg_namelen = from ? sizeof(*from) : 0;
      const ssize_t n = ::recvmsg(fd_, &message, flags | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      // Every attempt that ends the call re-enables FD_READ, including one that would block. A
      // blocking socket with no data skips this and goes on to wait.
      if (n >= 0 || errno != EAGAIN || nonblocking_) ReenableReadLocked();
      if (n >= 0) {
        if (from_length) *from_length = message.msg_namelen;
        *received = static_cast<DWORD>(n);
        // The part that fits has already been stored when the error is returned. A datagram of 100
        // bytes read into 40 fills the buffer, and the other 60 are lost.
        if ((message.msg_flags & MSG_TRUNC) && type_ == SOCK_DGRAM_WS) return Fail(WSAEMSGSIZE);
        return 0;
      }
      if (errno != EAGAIN) return Fail(WsaFromErrno(errno));
      if (nonblocking_) return Fail(WSAEWOULDBLOCK);
      if (!WaitLocked(lock, POLLIN, receive_timeout_ms_))
        return Fail(fd_ < 0 ? WSAEINTR : WSAETIMEDOUT);
    }
  }

  // Completes at once if data is ready and otherwise queues the operation. The OVERLAPPED and the
  // data buffers must stay valid until it completes; the buffer descriptors are copied. An
  // immediate success is still delivered to the event and the port, so a caller using a port
  // handles both cases the same way.
  int ReceiveOverlapped(std::vector<iovec> buffers, OVERLAPPED* op, DWORD* received) {
    std::vector<Completion> done;
    int answer = 0;
    {
      std::lock_guard lock(mutex_);
      if (fd_ < 0) return Fail(WSAENOTSOCK);
      // The injected error arrives through the completion, as an asynchronous failure would, while
      // the call itself reports WSA_IO_PENDING.
      if (const int injected = TakeInjected(&FailureInjection::receive)) {
        done.push_back(CompleteLocked(op, StatusOfWsa(injected), 0));
        answer = Fail(WSA_IO_PENDING);
      } else if (receives_.empty()) {
        msghdr message{};
        message.msg_iov = buffers.data();
        message.msg_iovlen = buffers.size();
        ssize_t n;
        do {
          n = ::recvmsg(fd_, &message, MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        if (n >= 0) {
          ReenableReadLocked();
          const bool truncated = (message.msg_flags & MSG_TRUNC) && type_ == SOCK_DGRAM_WS;
          done.push_back(CompleteLocked(op, truncated ? kStatusBufferOverflow : kStatusSuccess,
                                        static_cast<DWORD>(n)));
          if (received) *received = static_cast<DWORD>(n);
          answer = truncated ? Fail(WSAEMSGSIZE) : 0;
        } else if (errno != EAGAIN) {
          return Fail(WsaFromErrno(errno));  // failed at once: nothing is queued, as on Windows
        }
      }
      if (done.empty()) {
        // Marked pending under the lock before it is queued, so a reactor thread cannot finish it
        // first and have its status overwritten.
        op->Internal = kStatusPending;
        op->InternalHigh = 0;
        // The thread is remembered for CancelPending, which can be limited to the caller's own
        // operations.
        receives_.push_back(Receive{op, std::move(buffers), std::this_thread::get_id()});
        RearmLocked();
        answer = Fail(WSA_IO_PENDING);
      }
    }
    Deliver(done);
    return answer;
  }

  // Reads the outcome that CompleteLocked stored in the OVERLAPPED. The byte count is given even
  // on failure, so a truncated datagram reports the stored bytes along with WSAEMSGSIZE.
  bool OverlappedResult(OVERLAPPED* op, bool wait, DWORD* transferred) {
    std::unique_lock lock(mutex_);
    while (op->Internal == kStatusPending) {
      if (!wait) return Fail(WSA_IO_INCOMPLETE), false;
      // Releases the lock while it waits. The status is checked again after each wake-up because
      // completed_ is shared by all operations of the socket.
      completed_.wait(lock);
    }
    *transferred = static_cast<DWORD>(op->InternalHigh);
    if (op->Internal == kStatusSuccess) return true;
    WSASetLastError(CodesOfStatus(op->Internal).wsa);
    return false;
  }

  // Replaces the whole selection; a null event or an empty mask ends it. The socket becomes
  // non-blocking either way and stays so until SetNonBlocking(false) is called.
  int EventSelect(std::shared_ptr<threading::Event> event, long mask) {
    std::lock_guard lock(mutex_);
    if (fd_ < 0) return Fail(WSAENOTSOCK);
    nonblocking_ = true;
    event_ = std::move(event);
    selected_ = mask;
    selecting_ = event_ && mask != 0;
    // A new selection clears the record; events that are already true are
    // recorded again by the reactor as soon as it looks.
    recorded_ = 0;
    std::fill(std::begin(errors_), std::end(errors_), 0);
    // FD_CONNECT and FD_CLOSE are left out, so one that was already recorded is not reported a
    // second time after a new selection.
    enabled_ |= FD_READ | FD_WRITE | FD_OOB | FD_ACCEPT;
    // A socket that can be written records FD_WRITE at the call, as Windows
    // does, without a round through the reactor; a failed or closed one is
    // left to the reactor, which records FD_CLOSE with it.
    if (selecting_ && (selected_ & FD_WRITE) && !listening_ &&
        (connect_ == ConnectState::kConnected || type_ == SOCK_DGRAM_WS)) {
      pollfd p{fd_, POLLOUT, 0};
      // The exact comparison rejects a result that also carries an error or hang-up bit.
      if (::poll(&p, 1, 0) == 1 && p.revents == POLLOUT) RecordLocked(FD_WRITE, 0);
    }
    // InterestLocked no longer asks for input once the peer has closed, so data still buffered has
    // to be announced from here.
    if (peer_closed_) ReenableReadLocked();
    RearmLocked();
    return 0;
  }

  // Copies and clears the record under one lock, so an event that arrives during the call is
  // either in this answer or in the next one.
  int EnumNetworkEvents(WSANETWORKEVENTS* out) {
    std::lock_guard lock(mutex_);
    if (fd_ < 0) return Fail(WSAENOTSOCK);
    out->lNetworkEvents = recorded_;
    std::copy(std::begin(errors_), std::end(errors_), out->iErrorCode);
    recorded_ = 0;
    std::fill(std::begin(errors_), std::end(errors_), 0);
    RearmLocked();
    return 0;
  }

  // Changes only the imitated mode; the descriptor itself stays non-blocking. Going back to
  // blocking is refused while an event selection is active.
  int SetNonBlocking(bool on) {
    std::lock_guard lock(mutex_);
    if (fd_ < 0) return Fail(WSAENOTSOCK);
    if (!on && selecting_) return Fail(WSAEINVAL);
    nonblocking_ = on;
    return 0;
  }

  // Runs `call` on the descriptor under the socket's lock (nothing can close it meanwhile).
  template <class F>
  int WithDescriptor(F call) {
    // The mutex is not recursive, so the callback must not call methods of this object that lock
    // it, and it should not block.
    std::lock_guard lock(mutex_);
    if (fd_ < 0) return Fail(WSAENOTSOCK);
    return call(fd_);
  }

  // Hands out the stored connect failure once and leaves 0 behind.
  int TakeConnectError() {
    std::lock_guard lock(mutex_);
    return std::exchange(connect_error_, 0);
  }

  // In milliseconds, with 0 for no limit. A wait that is already running keeps the value it
  // started with.
  void SetTimeout(bool send, DWORD milliseconds) {
    std::lock_guard lock(mutex_);
    (send ? send_timeout_ms_ : receive_timeout_ms_) = milliseconds;
  }
  DWORD Timeout(bool send) {
    std::lock_guard lock(mutex_);
    return send ? send_timeout_ms_ : receive_timeout_ms_;
  }

  // Needs no lock because the type does not change after construction.
  int type() const { return type_; }

 private:
  // The IP protocol numbers of TCP and UDP.
  std::uint8_t Protocol() const { return type_ == SOCK_STREAM_WS ? 6 : 17; }

  // A flow that cannot be described to the filters is let through; otherwise only an explicit
  // permit passes.
  bool FlowPermitted(const sockaddr* local, const sockaddr* remote, bool inbound) const {
    wfp::AleFlow flow;
    if (!wfp::MakeAleFlow(local, remote, Protocol(), inbound, &flow)) return true;
    return wfp::ClassifyAle(flow) == wfp::FWP_ACTION_PERMIT;
  }

  bool AcceptPermitted(int fd, const sockaddr* peer) const {
    // The address is read from the new connection and not from the listener, which may be bound to
    // the wildcard address.
    sockaddr_storage local{};
    socklen_t local_length = sizeof(local);
    const bool named = ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) == 0;
    return FlowPermitted(named ? reinterpret_cast<const sockaddr*>(&local) : nullptr, peer, true);
  }

  // One queued overlapped receive. The OVERLAPPED belongs to the caller, and only the buffer
  // descriptors are held here.
  struct Receive {
    OVERLAPPED* op;
    std::vector<iovec> buffers;
    std::thread::id thread;
  };

  // Moves past n sent bytes. With buffers of 10 and 20 bytes and n = 15, the first is used up and
  // the second starts 5 bytes further on with 15 left. Empty buffers that follow are skipped too,
  // so reaching the end of the list means that everything was sent.
  static void Advance(std::vector<iovec>* buffers, std::size_t* first, std::size_t n) {
    while (n > 0 && *first < buffers->size()) {
      iovec& current = (*buffers)[*first];
      const std::size_t step = std::min(n, current.iov_len);
      current.iov_base = static_cast<char*>(current.iov_base) + step;
      current.iov_len -= step;
      n -= step;
      if (current.iov_len == 0) ++*first;
    }
    while (*first < buffers->size() && (*buffers)[*first].iov_len == 0) ++*first;
  }

  // Gives an accepted socket the listener's mode and event selection, as Winsock does. The caller
  // holds the listener's lock; this one locks the new socket. No events are copied, so the new
  // socket starts with an empty record.
  void InheritSelection(const SocketObject& listener) {
    std::lock_guard lock(mutex_);
    nonblocking_ = listener.nonblocking_;
    event_ = listener.event_;
    selected_ = listener.selected_;
    selecting_ = listener.selecting_;
    RearmLocked();
  }

  // Stores the result where OverlappedResult looks for it and packs what Deliver needs. The write
  // happens under mutex_, so a waiter cannot miss it between its check and its wait.
  Completion CompleteLocked(OVERLAPPED* op, ULONG_PTR status, DWORD bytes) {
    op->Internal = status;
    op->InternalHigh = bytes;
    return Completion{port_, key_, op, bytes,
                      status == kStatusSuccess ? 0 : CodesOfStatus(status).win32};
  }

  // Must be called without mutex_, so that the threads it wakes can use the socket straight away.
  void Deliver(const std::vector<Completion>& done) {
    if (done.empty()) return;
    for (const Completion& c : done) {
      if (c.op->hEvent) threading::SetEvent(c.op->hEvent);
      // Once this is posted, the receiver may reuse or free the OVERLAPPED, so the event is
      // signalled before it and the operation is not touched afterwards.
      if (c.port) c.port->Post(c.bytes, c.key, c.op, c.win32);
    }
    completed_.notify_all();
  }

  // Waits, with the lock let go, until the descriptor is ready for `events`
  // or the socket is closed (false) or the time-out passes (false).
  bool WaitLocked(std::unique_lock<std::mutex>& lock, short events, DWORD timeout_ms) {
    // Raised before the lock is released, so Close sees this thread and keeps the descriptor open
    // until the count is back to zero.
    ++busy_;
    const int fd = fd_;
    lock.unlock();
    pollfd p{fd, events, 0};
    int ready;
    do {
      // Zero becomes -1, which poll takes as no limit. 0xFFFFFFFF also converts to -1 and waits
      // without end.
      ready = ::poll(&p, 1, timeout_ms == 0 ? -1 : static_cast<int>(timeout_ms));
    } while (ready < 0 && errno == EINTR);
    lock.lock();
    if (--busy_ == 0) idle_.notify_all();
    return fd_ >= 0 && ready > 0;
  }

  // Finds out how a pending connect ended. Reading SO_ERROR clears it in the kernel, so a failure
  // is saved in connect_error_ for later queries.
  void ResolveConnectLocked() {
    int error = 0;
    socklen_t length = sizeof(error);
    ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length);
    if (error == 0) {
      sockaddr_storage peer{};
      socklen_t peer_length = sizeof(peer);
      // No error does not yet mean success: without a peer name the connect is still in progress,
      // and the state is left as it was.
      if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0) return;
      connect_ = ConnectState::kConnected;
      RecordLocked(FD_CONNECT, 0);
      return;
    }
    connect_ = ConnectState::kNone;
    connect_error_ = WsaFromErrno(error);
    RecordLocked(FD_CONNECT, connect_error_);
  }

  // Completes queued receives from the front until the data runs out. With 150 bytes waiting and
  // two receives of 100, the first gets 100 and the second 50. At the end of a stream, each
  // receive left in the queue completes with 0 bytes.
  void ProgressReceivesLocked(std::vector<Completion>* done) {
    while (!receives_.empty()) {
      Receive& receive = receives_.front();
      msghdr message{};
      message.msg_iov = receive.buffers.data();
      message.msg_iovlen = receive.buffers.size();
      const ssize_t n = ::recvmsg(fd_, &message, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      ULONG_PTR status = kStatusSuccess;
      if (n < 0) {
        status = StatusOfWsa(WsaFromErrno(errno));
      } else if ((message.msg_flags & MSG_TRUNC) && type_ == SOCK_DGRAM_WS) {
        status = kStatusBufferOverflow;
      }
      done->push_back(CompleteLocked(receive.op, status, n > 0 ? static_cast<DWORD>(n) : 0));
      receives_.pop_front();
    }
  }

  // Notes one event and signals the selected event object. The argument must be a single flag, or
  // the search for its position would not end: 0x10 goes to errors_[4].
  void RecordLocked(long bit, int error) {
    if (!(selected_ & bit) || !(enabled_ & bit)) return;
    recorded_ |= bit;
    int position = 0;
    while ((1L << position) != bit) ++position;
    errors_[position] = error;
    // Off until the matching call re-enables it. Otherwise a socket that stays readable would
    // signal again on each pass of the reactor.
    enabled_ &= ~bit;
    if (event_) event_->Set();
  }

  // FD_READ is re-enabled by a receive; with the peer gone no readiness will
  // come again, so data still buffered is recorded at once.
  void ReenableReadLocked() {
    enabled_ |= FD_READ;
    if (selecting_ && peer_closed_) {
      int available = 0;
      if (::ioctl(fd_, FIONREAD, &available) == 0 && available > 0) RecordLocked(FD_READ, 0);
    }
    RearmLocked();
  }

  // Readiness with nothing to read means the end of the stream only when a
  // peek says so: a receive may have taken the data since the reactor looked.
  bool PeerGoneLocked() {
    // Peeking leaves the byte in the queue for the real receive. Zero means an orderly end, and an
    // error other than "nothing there" or an interruption means a broken connection.
    char byte;
    const ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }

  // Turns reactor readiness into Winsock events. FD_READ is handled before FD_CLOSE, so the last
  // data is announced no later than the close.
  void RecordReadinessLocked(std::uint32_t events) {
    if (listening_) {
      // On a listener, input readiness means a waiting connection, so none of the data checks
      // below apply.
      if (events & EPOLLIN) RecordLocked(FD_ACCEPT, 0);
      return;
    }
    // Linux reports a hang-up for a stream socket that was not connected yet; without this check
    // it would be taken for FD_CLOSE.
    if (connect_ != ConnectState::kConnected && type_ == SOCK_STREAM_WS) return;
    if ((events & EPOLLIN) && (enabled_ & FD_READ)) {
      int available = 0;
      if (::ioctl(fd_, FIONREAD, &available) == 0 && available > 0) {
        RecordLocked(FD_READ, 0);
      } else if (type_ == SOCK_STREAM_WS && PeerGoneLocked()) {
        peer_closed_ = true;
      }
    }
    if (events & EPOLLOUT) RecordLocked(FD_WRITE, 0);
    if (type_ == SOCK_STREAM_WS && (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))) {
      peer_closed_ = true;
      int error = 0;
      socklen_t length = sizeof(error);
      ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length);
      // An error gives the reason for the close, such as a reset; 0 stands for an orderly one.
      // Repeats are ignored because nothing re-enables FD_CLOSE.
      RecordLocked(FD_CLOSE, error == 0 ? 0 : WsaFromErrno(error));
    } else if (type_ == SOCK_STREAM_WS && peer_closed_) {
      RecordLocked(FD_CLOSE, 0);
    }
  }

  // Works out the readiness that matters right now; zero means that the reactor has nothing to
  // watch for. It is recomputed from the state each time, so no separate list has to be kept in
  // step.
  std::uint32_t InterestLocked() const {
    if (fd_ < 0) return 0;
    std::uint32_t events = 0;
    // Queued receives need input even when no events are selected.
    if (!receives_.empty()) events |= EPOLLIN | EPOLLRDHUP;
    // A socket becomes writable when its connect has finished, whether well or badly.
    if (connect_ == ConnectState::kConnecting) events |= EPOLLOUT;
    if (!selecting_) return events;
    // Events already recorded are not waited for. With FD_READ and FD_CLOSE selected, a recorded
    // FD_READ leaves only the hang-up to watch until the next receive.
    const long wanted = selected_ & enabled_;
    if (listening_) {
      if (wanted & FD_ACCEPT) events |= EPOLLIN;
    } else if (connect_ == ConnectState::kConnected || type_ == SOCK_DGRAM_WS) {
      // A closed stream stays readable for good, so asking for input again would make the
      // registration fire without end.
      if ((wanted & (FD_READ | FD_OOB)) && !peer_closed_) events |= EPOLLIN;
      if (wanted & FD_CLOSE) events |= EPOLLRDHUP;
      if (wanted & FD_WRITE) events |= EPOLLOUT;
    }
    return events;
  }

  // Brings the registration in line with InterestLocked. It must be called after a change to the
  // queue, the connect state or the selection, or the socket may wait for readiness that nobody
  // watches. The first need registers the descriptor, so sockets used only with plain blocking
  // calls may not reach the reactor at all.
  void RearmLocked() {
    const std::uint32_t events = InterestLocked();
    if (events == 0) return;  // a one-shot registration that fired stays quiet
    if (reactor_id_ == 0) {
      reactor_id_ = threading::Reactor::Get().Add(fd_, weak_from_this(), events);
      // An id of 0 means that the registration failed; the next call tries again.
      if (reactor_id_ != 0) armed_ = events;
      return;
    }
    // Armed with these events and not fired since: nothing to change.
    if (events == armed_) return;
    if (threading::Reactor::Get().Arm(reactor_id_, events)) armed_ = events;
  }

  // Guards the fields below, apart from type_, which is constant.
  std::mutex mutex_;
  // Notified by Deliver after operations have finished, for threads in OverlappedResult.
  std::condition_variable completed_;
  // Notified when busy_ drops to zero, for Close.
  std::condition_variable idle_;
  // -1 once the socket is closed; the methods check this under the lock before they use it.
  int fd_;
  const int type_;
  ConnectState connect_;
  // The Winsock error of the last failed connect, or 0 if there is none or it has been taken.
  int connect_error_ = 0;
  bool listening_ = false;
  bool nonblocking_ = false;
  // Stays set once the peer's end has been seen. It stops requests for input readiness and makes
  // buffered data be announced directly.
  bool peer_closed_ = false;
  // Threads that are polling the descriptor with the lock released.
  int busy_ = 0;
  DWORD send_timeout_ms_ = 0;
  DWORD receive_timeout_ms_ = 0;
  std::uint64_t reactor_id_ = 0;
  // What the registration waits for; 0 once it fired.
  std::uint32_t armed_ = 0;
  std::shared_ptr<threading::CompletionPort> port_;
  ULONG_PTR key_ = 0;
  // Oldest first; data is handed out in this order.
  std::deque<Receive> receives_;
  // Event selection.
  std::shared_ptr<threading::Event> event_;
  bool selecting_ = false;
  // The events the caller asked for. An event is recorded only if its bit is set both here and in
  // enabled_.
  long selected_ = 0;
  long enabled_ = FD_READ | FD_WRITE | FD_OOB | FD_ACCEPT | FD_CONNECT | FD_CLOSE;
  // Events seen since the last WSAEnumNetworkEvents call or new selection.
  long recorded_ = 0;
  // Indexed by the bit position of the event and not by its mask.
  int errors_[FD_MAX_EVENTS] = {};
};

// The returned reference keeps the object alive for the whole call, even if another thread closes
// the handle meanwhile; the methods then find the descriptor closed. A handle of another kind
// fails with WSAENOTSOCK.
std::shared_ptr<SocketObject> SocketOf(SOCKET s) {
  auto object =
      std::dynamic_pointer_cast<SocketObject>(ReferenceHandle(reinterpret_cast<HANDLE>(s)));
  if (!object) WSASetLastError(WSAENOTSOCK);
  return object;
}

// Copies pointers and lengths but not the data, so the caller's buffers must outlive the
// operation.
std::vector<iovec> Gather(const WSABUF* buffers, DWORD count) {
  std::vector<iovec> out;
  out.reserve(count);
  for (DWORD i = 0; i < count; ++i) out.push_back(iovec{buffers[i].buf, buffers[i].len});
  return out;
}

// Translates the Winsock flag values one by one, because the two systems number some of them
// differently: 0x8 is MSG_WAITALL here. Bits that are not listed are ignored.
int HostFlags(int flags) {
  int host = 0;
  if (flags & 0x1) host |= MSG_OOB;
  if (flags & 0x2) host |= MSG_PEEK;
  if (flags & 0x4) host |= MSG_DONTROUTE;
  if (flags & 0x8) host |= MSG_WAITALL;
  return host;
}

}  // namespace

int WSAStartup(WORD version_requested, WSADATA* data) {
  // The major version is in the low byte and the minor one in the high byte, so 0x0101 asks for
  // 1.1 and 0x0002 for 2.0.
  const int major = version_requested & 0xFF;
  const int minor = (version_requested >> 8) & 0xFF;
  // Version 1.1 is the lowest one accepted.
  if (major < 1 || (major == 1 && minor < 1)) return WSAVERNOTSUPPORTED;
  if (data != nullptr) {
    std::memset(data, 0, sizeof(*data));
    // Requests of 2.2 and above get 2.2, while lower ones get what they asked for: 0x0101 stays
    // 0x0101.
    data->wVersion = (major > 2 || (major == 2 && minor >= 2)) ? 0x0202 : version_requested;
    data->wHighVersion = 0x0202;
    std::strcpy(data->szDescription, "WinSock 2.0");
    std::strcpy(data->szSystemStatus, "Running");
  }
  ++g_startups;
  return 0;
}

int WSACleanup() {
  // The loop lowers the count only while it is positive, so surplus cleanups fail instead of
  // taking it below zero. A failed exchange reloads the current value for the next try.
  int current = g_startups.load();
  while (current > 0 && !g_startups.compare_exchange_weak(current, current - 1)) {
  }
  if (current <= 0) return Fail(WSANOTINITIALISED);
  return 0;
}

int WSAGetLastError() {
  // Winsock and Win32 errors share one slot, so a later Win32 call can overwrite a Winsock error.
  return static_cast<int>(GetLastError());
}
void WSASetLastError(int error) {
  SetLastError(static_cast<DWORD>(error));
}

SOCKET socket(int af, int type, int protocol) {
  return WSASocketW(af, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED);
}

// The flags argument is ignored: each socket accepts overlapped receives, whether or not
// WSA_FLAG_OVERLAPPED was passed.
SOCKET WSASocketW(int af, int type, int protocol, const void* protocol_info, unsigned group,
                  DWORD) {
  if (g_startups.load() <= 0) return FailSocket(WSANOTINITIALISED);
  if (protocol_info != nullptr || group != 0) return FailSocket(WSAEINVAL);
  int host_family = 0;
  if (af == AF_INET_WS) {
    host_family = AF_INET;
  } else if (af == AF_INET6_WS) {
    host_family = AF_INET6;
  } else {
    return FailSocket(WSAEAFNOSUPPORT);
  }
  int host_type = 0;
  if (type == SOCK_STREAM_WS && (protocol == 0 || protocol == IPPROTO_TCP_WS)) {
    host_type = SOCK_STREAM;
  } else if (type == SOCK_DGRAM_WS && (protocol == 0 || protocol == IPPROTO_UDP_WS)) {
    host_type = SOCK_DGRAM;
  } else if (type != SOCK_STREAM_WS && type != SOCK_DGRAM_WS) {
    return FailSocket(WSAESOCKTNOSUPPORT);
  } else {
    // Reached when the type is known but the protocol does not go with it, such as a stream socket
    // with UDP.
    return FailSocket(WSAEPROTONOSUPPORT);
  }
  // Protocol 0 lets the host choose TCP or UDP from the type, which has been matched against the
  // caller's protocol above.
  const int fd = ::socket(host_family, host_type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return FailSocket(WsaFromErrno(errno));
  auto object = std::make_shared<SocketObject>(fd, type, false);
  return reinterpret_cast<SOCKET>(InsertHandle(std::move(object)));
}

namespace {
// Runs `call` with the socket and the host form of a Windows address.
template <class Call>
int WithHostAddress(SOCKET s, const SOCKADDR* address, int length, Call call) {
  // The handle is checked before the address, so a bad handle gives WSAENOTSOCK even if the
  // address is wrong as well.
  auto object = SocketOf(s);
  if (!object) return SOCKET_ERROR;
  sockaddr_storage host{};
  socklen_t host_length = 0;
  if (const int error = detail::ToHostAddress(address, length, &host, &host_length))
    return Fail(error);
  return call(*object, reinterpret_cast<const sockaddr*>(&host), host_length);
}
}  // namespace

int bind(SOCKET s, const SOCKADDR* address, int length) {
  return WithHostAddress(s, address, length,
                         [](SocketObject& object, const sockaddr* host, socklen_t host_length) {
                           return object.Bind(host, host_length);
                         });
}

int listen(SOCKET s, int backlog) {
  auto object = SocketOf(s);
  return object ? object->Listen(backlog) : SOCKET_ERROR;
}

SOCKET accept(SOCKET s, SOCKADDR* address, int* length) {
  auto object = SocketOf(s);
  if (!object) return INVALID_SOCKET;
  sockaddr_storage peer{};
  socklen_t peer_length = sizeof(peer);
  const SOCKET accepted = object->Accept(&peer, &peer_length);
  // Without an address buffer the peer's name is simply not reported.
  if (accepted == INVALID_SOCKET || address == nullptr) return accepted;
  if (const int error = detail::FromHostAddress(reinterpret_cast<sockaddr*>(&peer), peer_length,
                                                address, length)) {
    // The caller will not get this handle, so the connection is closed here instead of leaking.
    // The error is set afterwards, because closing may change it.
    closesocket(accepted);
    return FailSocket(error);
  }
  return accepted;
}

int connect(SOCKET s, const SOCKADDR* address, int length) {
  return WithHostAddress(s, address, length,
                         [](SocketObject& object, const sockaddr* host, socklen_t host_length) {
                           return object.Connect(host, host_length);
                         });
}

int closesocket(SOCKET s) {
  // Checks that the handle is a socket, so that handles of other kinds are not closed through this
  // call.
  if (!SocketOf(s)) return SOCKET_ERROR;
  CloseHandle(reinterpret_cast<HANDLE>(s));
  return 0;
}

namespace {
// Shared by getsockname and getpeername. The address is read under the socket's lock and converted
// after it is released.
int NameOf(SOCKET s, SOCKADDR* address, int* length, bool peer) {
  auto object = SocketOf(s);
  if (!object) return SOCKET_ERROR;
  sockaddr_storage host{};
  socklen_t host_length = sizeof(host);
  const int rc = object->WithDescriptor([&](int fd) {
    const int r = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&host), &host_length)
                       : ::getsockname(fd, reinterpret_cast<sockaddr*>(&host), &host_length);
    return r == 0 ? 0 : Fail(WsaFromErrno(errno));
  });
  if (rc != 0) return rc;
  if (const int error =
          detail::FromHostAddress(reinterpret_cast<sockaddr*>(&host), host_length, address, length))
    return Fail(error);
  return 0;
}

// A socket option of Windows and its host twin (level, name); 0 level for
// options handled here.
struct OptionMap {
  int level;
  int name;
  int host_level;
  int host_name;
};
// The generic path passes these options as a single int in both directions. An option with another
// shape, such as SO_LINGER, needs its own branch in setsockopt.
constexpr OptionMap kOptions[] = {
    {SOL_SOCKET_WS, SO_REUSEADDR_WS, SOL_SOCKET, SO_REUSEADDR},
    {SOL_SOCKET_WS, SO_KEEPALIVE_WS, SOL_SOCKET, SO_KEEPALIVE},
    {SOL_SOCKET_WS, SO_BROADCAST_WS, SOL_SOCKET, SO_BROADCAST},
    {SOL_SOCKET_WS, SO_SNDBUF_WS, SOL_SOCKET, SO_SNDBUF},
    {SOL_SOCKET_WS, SO_RCVBUF_WS, SOL_SOCKET, SO_RCVBUF},
    {IPPROTO_TCP_WS, TCP_NODELAY_WS, IPPROTO_TCP, TCP_NODELAY},
};
const OptionMap* FindOption(int level, int name) {
  for (const OptionMap& option : kOptions)
    if (option.level == level && option.name == name) return &option;
  return nullptr;
}
}  // namespace

int getsockname(SOCKET s, SOCKADDR* address, int* length) {
  return NameOf(s, address, length, false);
}
int getpeername(SOCKET s, SOCKADDR* address, int* length) {
  return NameOf(s, address, length, true);
}

int setsockopt(SOCKET s, int level, int name, const char* value, int length) {
  auto object = SocketOf(s);
  if (!object) return SOCKET_ERROR;
  if (value == nullptr) return Fail(WSAEFAULT);
  // Kept in the object and not given to the kernel, since waiting is done by WaitLocked and not by
  // the descriptor.
  if (level == SOL_SOCKET_WS && (name == SO_SNDTIMEO_WS || name == SO_RCVTIMEO_WS)) {
    if (length < static_cast<int>(sizeof(DWORD))) return Fail(WSAEFAULT);
    DWORD ms = 0;
    // Copied bytewise because the caller's char buffer may not be aligned for a DWORD.
    std::memcpy(&ms, value, sizeof(ms));
    object->SetTimeout(name == SO_SNDTIMEO_WS, ms);
    return 0;
  }
  if (level == SOL_SOCKET_WS && name == SO_EXCLUSIVEADDRUSE_WS) {
    // Linux never lets another socket take a bound address unless both ask.
    return length < static_cast<int>(sizeof(int)) ? Fail(WSAEFAULT) : 0;
  }
  if (level == SOL_SOCKET_WS && name == SO_LINGER_WS) {
    if (length < static_cast<int>(sizeof(LINGER))) return Fail(WSAEFAULT);
    LINGER windows{};
    std::memcpy(&windows, value, sizeof(windows));
    // Converted field by field, since the two structures need not have the same layout.
    const linger host{windows.l_onoff != 0, windows.l_linger};
    return object->WithDescriptor([&](int fd) {
      return ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &host, sizeof(host)) == 0
                 ? 0
                 : Fail(WsaFromErrno(errno));
    });
  }
  const OptionMap* option = FindOption(level, name);
  if (option == nullptr) return Fail(WSAENOPROTOOPT);
  if (length < static_cast<int>(sizeof(int))) return Fail(WSAEFAULT);
  int host_value = 0;
  std::memcpy(&host_value, value, sizeof(host_value));
  return object->WithDescriptor([&](int fd) {
    return ::setsockopt(fd, option->host_level, option->host_name, &host_value,
                        sizeof(host_value)) == 0
               ? 0
               : Fail(WsaFromErrno(errno));
  });
}

int getsockopt(SOCKET s, int level, int name, char* value, int* length) {
  auto object = SocketOf(s);
  if (!object) return SOCKET_ERROR;
  if (value == nullptr || length == nullptr || *length < static_cast<int>(sizeof(int)))
    return Fail(WSAEFAULT);
  int answer = 0;
  if (level == SOL_SOCKET_WS && name == SO_TYPE_WS) {
    answer = object->type();
  } else if (level == SOL_SOCKET_WS && name == SO_ERROR_WS) {
    // A saved connect failure comes first. ResolveConnectLocked has already cleared it in the
    // kernel, so asking only the descriptor would miss it.
    answer = object->TakeConnectError();
    if (answer == 0) {
      const int rc = object->WithDescriptor([&](int fd) {
        int error = 0;
        socklen_t size = sizeof(error);
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
        answer = WsaFromErrno(error);
        return 0;
      });
      if (rc != 0) return rc;
    }
  } else if (level == SOL_SOCKET_WS && (name == SO_SNDTIMEO_WS || name == SO_RCVTIMEO_WS)) {
    answer = static_cast<int>(object->Timeout(name == SO_SNDTIMEO_WS));
  } else if (const OptionMap* option = FindOption(level, name)) {
    const int rc = object->WithDescriptor([&](int fd) {
      socklen_t size = sizeof(answer);
      return ::getsockopt(fd, option->host_level, option->host_name, &answer, &size) == 0
                 ? 0
                 : Fail(WsaFromErrno(errno));
    });
    if (rc != 0) return rc;
    // Linux reports twice the buffer size it was given; Windows the size itself.
    if (option->host_name == SO_SNDBUF || option->host_name == SO_RCVBUF) answer /= 2;
    // The other options in the table are switches, and a non-zero host value is reduced to 1.
    if (option->host_name != SO_SNDBUF && option->host_name != SO_RCVBUF) answer = answer != 0;
  } else {
    return Fail(WSAENOPROTOOPT);
  }
  // Four bytes are written and reported, even if the caller's buffer is larger.
  std::memcpy(value, &answer, sizeof(answer));
  *length = sizeof(answer);
  return 0;
}

int ioctlsocket(SOCKET s, long command, ULONG* argument) {
  auto object = SocketOf(s);
  if (!object) return SOCKET_ERROR;
  if (argument == nullptr) return Fail(WSAEFAULT);
  // Handled by the object alone, which leaves the descriptor's own mode unchanged.
  if (command == FIONBIO_WS) return object->SetNonBlocking(*argument != 0);
  if (command == FIONREAD_WS) {
    return object->WithDescriptor([&](int fd) {
      int available = 0;
      if (::ioctl(fd, FIONREAD, &available) != 0) return Fail(WsaFromErrno(errno));
      *argument = static_cast<ULONG>(available);
      return 0;
    });
  }
  return Fail(WSAEINVAL);
}

// Stops one or both directions but leaves the handle open; the caller still has to call
// closesocket.
int shutdown(SOCKET s, int how) {
  auto object = SocketOf(s);
  if (!object) return SOCKET_ERROR;
  int host_how = 0;
  if (how == SD_RECEIVE) {
    host_how = SHUT_RD;
  } else if (how == SD_SEND) {
    host_how = SHUT_WR;
  } else if (how == SD_BOTH) {
    host_how = SHUT_RDWR;
  } else {
    return Fail(WSAEINVAL);
  }
  return object->WithDescriptor(
      [&](int fd) { return ::shutdown(fd, host_how) == 0 ? 0 : Fail(WsaFromErrno(errno)); });
}

int send(SOCKET s, const char* buffer, int length, int flags) {
  return sendto(s, buffer, length, flags, nullptr, 0);
}

int sendto(SOCKET s, const char* buffer, int length, int flags, const SOCKADDR* to, int to_length) {
  auto object = SocketOf(s);
  if (!object) return SOCKET_ERROR;
  // A null buffer is accepted only together with a length of zero.
  if (length < 0 || (buffer == nullptr && length > 0)) return Fail(WSAEFAULT);
  sockaddr_storage host{};
  socklen_t host_length = 0;
  // Without an address the data goes to the connected peer, whose flow was already checked in
  // Connect.
  if (to != nullptr) {
    if (const int error = detail::ToHostAddress(to, to_length, &host, &host_length))
      return Fail(error);
    // A datagram to an address the filters block is refused, as a blocked connect.
    if (object->type() != SOCK_STREAM_WS &&
        !object->Permitted(reinterpret_cast<const sockaddr*>(&host), false))
      return Fail(WSAEACCES);
  }
  DWORD sent = 0;
  const int rc = object->Send({iovec{const_cast<char*>(buffer), static_cast<std::size_t>(length)}},
                              HostFlags(flags), to ? reinterpret_cast<sockaddr*>(&host) : nullptr,
                              host_length, &sent);
  return rc == 0 ? static_cast<int>(sent) : SOCKET_ERROR;
}

int recv(SOCKET s, char* buffer, int length, int flags) {
  return recvfrom(s, buffer, length, flags, nullptr, nullptr);
}

int recvfrom(SOCKET s, char* buffer, int length, int flags, SOCKADDR* from, int* from_length) {
  auto object = SocketOf(s);
  if (!object) return SOCKET_ERROR;
  if (length < 0 || (buffer == nullptr && length > 0)) return Fail(WSAEFAULT);
  sockaddr_storage host{};
  socklen_t host_length = sizeof(host);
  DWORD received = 0;
  const int rc =
      object->ReceiveNow({iovec{buffer, static_cast<std::size_t>(length)}}, HostFlags(flags),
                         from ? &host : nullptr, from ? &host_length : nullptr, &received);
  // A truncated datagram ends here as well: the buffer is filled, but the call returns
  // SOCKET_ERROR.
  if (rc != 0) return SOCKET_ERROR;
  if (from != nullptr) {
    if (const int error = detail::FromHostAddress(reinterpret_cast<sockaddr*>(&host), host_length,
                                                  from, from_length))
      return Fail(error);
  }
  return static_cast<int>(received);
}

WSAEVENT WSACreateEvent() {
  HANDLE event = threading::CreateEvent(true, false);
  if (event == nullptr) WSASetLastError(WSA_NOT_ENOUGH_MEMORY);
  return event;
}

bool WSACloseEvent(WSAEVENT event) {
  if (CloseHandle(event)) return true;
  // The event functions here report failure through the Winsock error, replacing whatever the
  // underlying call left.
  WSASetLastError(WSA_INVALID_HANDLE);
  return false;
}

bool WSASetEvent(WSAEVENT event) {
  if (threading::SetEvent(event)) return true;
  WSASetLastError(WSA_INVALID_HANDLE);
  return false;
}

bool WSAResetEvent(WSAEVENT event) {
  if (threading::ResetEvent(event)) return true;
  WSASetLastError(WSA_INVALID_HANDLE);
  return false;
}

int WSAEventSelect(SOCKET s, WSAEVENT event, long network_events) {
  auto object = SocketOf(s);
  if (!object) return SOCKET_ERROR;
  std::shared_ptr<threading::Event> target;
  // The event is held by reference, so the selection keeps working after the caller closes its
  // handle. A null event is allowed only with an empty mask, which cancels the selection.
  if (event != nullptr) {
    target = ReferenceHandleAs<threading::Event>(event);
    if (!target) return Fail(WSAEINVAL);
  } else if (network_events != 0) {
    return Fail(WSAEINVAL);
  }
  return object->EventSelect(std::move(target), network_events);
}

int WSAEnumNetworkEvents(SOCKET s, WSAEVENT event, WSANETWORKEVENTS* events) {
  auto object = SocketOf(s);
  if (!object) return SOCKET_ERROR;
  if (events == nullptr) return Fail(WSAEFAULT);
  // Reset before the record is read. In the opposite order, an event recorded between the two
  // steps would lose its signal, and a waiter could sleep although something had happened.
  if (event != nullptr && !threading::ResetEvent(event)) return Fail(WSAEINVAL);
  return object->EnumNetworkEvents(events);
}

// The last argument, an alertable wait, is ignored.
DWORD WSAWaitForMultipleEvents(DWORD count, const WSAEVENT* events, bool wait_all, DWORD timeout,
                               bool) {
  if (count == 0 || count > WSA_MAXIMUM_WAIT_EVENTS || events == nullptr) {
    WSASetLastError(WSA_INVALID_PARAMETER);
    return WSA_WAIT_FAILED;
  }
  const DWORD result = threading::WaitForMultipleObjects(count, events, wait_all, timeout);
  if (result == threading::WAIT_FAILED) WSASetLastError(WSA_INVALID_HANDLE);
  return result;
}

int WSASend(SOCKET s, const WSABUF* buffers, DWORD count, DWORD* sent, DWORD flags,
            threading::OVERLAPPED* overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE routine) {
  auto object = SocketOf(s);
  if (!object) return SOCKET_ERROR;
  // Only synchronous sends are offered; overlapped input and output exists for receives alone.
  if (overlapped != nullptr || routine != nullptr) return Fail(WSAEOPNOTSUPP);
  if (buffers == nullptr && count > 0) return Fail(WSAEFAULT);
  DWORD done = 0;
  const int rc =
      object->Send(Gather(buffers, count), HostFlags(static_cast<int>(flags)), nullptr, 0, &done);
  if (rc == 0 && sent != nullptr) *sent = done;
  return rc;
}

int WSARecv(SOCKET s, const WSABUF* buffers, DWORD count, DWORD* received, DWORD* flags,
            threading::OVERLAPPED* overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE routine) {
  auto object = SocketOf(s);
  if (!object) return SOCKET_ERROR;
  if (routine != nullptr) return Fail(WSAEOPNOTSUPP);
  if ((buffers == nullptr && count > 0) || flags == nullptr) return Fail(WSAEFAULT);
  // The flags argument is used both ways: it is read here before being cleared for the answer.
  const int host_flags = HostFlags(static_cast<int>(*flags));
  *flags = 0;
  if (overlapped != nullptr) {
    if (host_flags != 0) return Fail(WSAEOPNOTSUPP);  // overlapped peeks are not needed here
    // The received count may be null here. It is filled in only if the operation finishes at once.
    return object->ReceiveOverlapped(Gather(buffers, count), overlapped, received);
  }
  DWORD done = 0;
  const int rc = object->ReceiveNow(Gather(buffers, count), host_flags, nullptr, nullptr, &done);
  if (rc == 0 && received != nullptr) *received = done;
  return rc;
}

bool WSAGetOverlappedResult(SOCKET s, threading::OVERLAPPED* overlapped, DWORD* transferred,
                            bool wait, DWORD* flags) {
  auto object = SocketOf(s);
  if (!object) return false;
  if (overlapped == nullptr || transferred == nullptr || flags == nullptr) {
    WSASetLastError(WSAEFAULT);
    return false;
  }
  *flags = 0;
  // With wait set, this blocks until the operation ends. Closing the socket also ends it, with
  // WSA_OPERATION_ABORTED.
  return object->OverlappedResult(overlapped, wait, transferred);
}

int WSASendDisconnect(SOCKET s, WSABUF* disconnect_data) {
  // Disconnect data cannot be carried, so a non-empty buffer is refused, while an empty one is
  // ignored.
  if (disconnect_data != nullptr && disconnect_data->len > 0) return Fail(WSAEOPNOTSUPP);
  return shutdown(s, SD_SEND);
}

int WSARecvDisconnect(SOCKET s, WSABUF* disconnect_data) {
  if (disconnect_data != nullptr && disconnect_data->len > 0) return Fail(WSAEOPNOTSUPP);
  return shutdown(s, SD_RECEIVE);
}

namespace testing {

// Arms a one-time failure for the next matching call on whichever socket comes first. A second
// call before that replaces the error, and 0 cancels it. Receives share one slot, whether they are
// overlapped or not.
void FailNext(Operation operation, int wsa_error) {
  FailureInjection& injection = Injection();
  std::lock_guard lock(injection.mutex);
  switch (operation) {
    case Operation::kConnect:
      injection.connect = wsa_error;
      break;
    case Operation::kSend:
      injection.send = wsa_error;
      break;
    case Operation::kReceive:
      injection.receive = wsa_error;
      break;
  }
}

// Lets a test check that the sockets it opened were closed again.
std::size_t LiveSockets() {
  return g_live_sockets.load();
}

}  // namespace testing

}  // namespace platform::net
