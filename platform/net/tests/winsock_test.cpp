/*
 * Runs the Winsock calls against plain POSIX sockets or a Python script on loopback, and checks
 * results, error codes and event records. Most connections go through ConnectSelected, which
 * selects events, connects and gathers the network events until FD_CONNECT shows up. Overlapped
 * receives are then tied to a completion port, and a test usually posts the receive before the
 * peer sends, so that it is sure to be pending. The fixture starts Winsock before each of its
 * tests and afterwards checks that the number of live sockets is back where it began. The last
 * test stands outside the fixture because it needs Winsock not started.
 */
#include "platform/net/winsock.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/base/error.h"
#include "platform/threading/completion_port.h"
#include "platform/threading/sync.h"

namespace platform::net {
namespace {

using threading::OVERLAPPED;

// Upper limit for a wait, in milliseconds. A wake-up that never comes fails the test after ten
// seconds instead of hanging it; a good run does not wait this long.
constexpr DWORD kWaitMs = 10000;

// A plain POSIX listener on loopback: the other end of the connection, made
// without the code under test.
class PosixListener {
 public:
  // Binds to port 0, so the host picks a free port, and reads the choice back with getsockname.
  // Parallel runs therefore do not fight over a fixed number.
  PosixListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // With a backlog the kernel completes connections by itself, so a test may connect first and
    // call Accept later on the same thread.
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t length = sizeof(address);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~PosixListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  // Polls first so that a missing connection gives -1 after the limit instead of blocking forever.
  // The caller owns the returned descriptor and must close it.
  int Accept() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(kWaitMs)) != 1) return -1;
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }
  void Close() {
    ::close(fd_);
    // Keeps the destructor from closing the number again, when it might already belong to another
    // descriptor.
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Port and address are stored in network byte order. Port 0 leaves the choice to the host when the
// address is used for bind.
SOCKADDR_IN Loopback(std::uint16_t port) {
  SOCKADDR_IN in{};
  in.sin_family = AF_INET_WS;
  in.sin_port = htons(port);
  in.sin_addr.S_addr = htonl(INADDR_LOOPBACK);
  return in;
}

const SOCKADDR* AsAddress(const SOCKADDR_IN& in) {
  return reinterpret_cast<const SOCKADDR*>(&in);
}

// Gathers stream data that may arrive in pieces. A timeout, the end of the stream or an error
// gives a shorter string, so callers compare the result or its size.
std::string ReadExactly(int fd, std::size_t n) {
  std::string out;
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(kWaitMs)) != 1) break;
    char buffer[256];
    // The limit keeps bytes beyond n in the socket: for n = 300 the calls ask for at most 256 and
    // then, if those all came, 44.
    const ssize_t got = ::recv(fd, buffer, std::min(sizeof(buffer), n - out.size()), 0);
    if (got <= 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  return out;
}

class WinsockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WSADATA data{};
    ASSERT_EQ(WSAStartup(0x0202, &data), 0);
    EXPECT_EQ(data.wVersion, 0x0202);
    // Baseline for the leak check in TearDown, so sockets left by something earlier do not count
    // against this test.
    live_before_ = testing::LiveSockets();
  }
  void TearDown() override {
    // Zero takes back a failure that was armed but not used up; otherwise it could strike a call
    // in the next test.
    testing::FailNext(testing::Operation::kConnect, 0);
    testing::FailNext(testing::Operation::kSend, 0);
    testing::FailNext(testing::Operation::kReceive, 0);
    // A test must have closed its own sockets by now, on Winsock's side. Plain POSIX descriptors
    // are not part of this count.
    EXPECT_EQ(testing::LiveSockets(), live_before_);
    WSACleanup();
  }

  // A TCP socket connected to `port` through event selection, as the
  // product's socket layer connects: FD_CONNECT|FD_CLOSE|FD_WRITE, connect,
  // wait, enumerate.
  SOCKET ConnectSelected(std::uint16_t port, WSAEVENT event, WSANETWORKEVENTS* outcome) {
    const SOCKET s = socket(AF_INET_WS, SOCK_STREAM_WS, IPPROTO_TCP_WS);
    EXPECT_NE(s, INVALID_SOCKET);
    // The selection comes before connect so that the outcome is recorded from the start. It also
    // makes the socket non-blocking, which is why connect may report WSAEWOULDBLOCK below.
    EXPECT_EQ(WSAEventSelect(s, event, FD_CLOSE | FD_CONNECT | FD_WRITE), 0);
    const SOCKADDR_IN address = Loopback(port);
    const int rc = connect(s, AsAddress(address), sizeof(address));
    if (rc != 0) {
      EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    }
    std::memset(outcome, 0, sizeof(*outcome));
    // FD_CONNECT may share the record with FD_WRITE; wait until it is there.
    for (int round = 0; round < 4 && !(outcome->lNetworkEvents & FD_CONNECT); ++round) {
      // Four rounds at most, so an event that keeps firing without FD_CONNECT cannot loop forever.
      // Callers must check outcome for FD_CONNECT themselves.
      EXPECT_EQ(WSAWaitForMultipleEvents(1, &event, false, kWaitMs, true), WSA_WAIT_EVENT_0);
      WSANETWORKEVENTS seen{};
      EXPECT_EQ(WSAEnumNetworkEvents(s, event, &seen), 0);
      // Enumerating clears the socket's record and resets the event, so what each round saw has to
      // be merged here or it is lost.
      outcome->lNetworkEvents |= seen.lNetworkEvents;
      // The error for bit i sits at index i: FD_CONNECT is 0x10, so its code is in iErrorCode[4].
      // Copying only reported bits keeps a later round from wiping an earlier error.
      for (int i = 0; i < FD_MAX_EVENTS; ++i)
        if (seen.lNetworkEvents & (1L << i)) outcome->iErrorCode[i] = seen.iErrorCode[i];
    }
    // The socket is the caller's to close, also when the connection failed.
    return s;
  }

  std::size_t live_before_ = 0;
};

TEST_F(WinsockTest, ConnectsThroughEventsSendsAndReceivesThroughTheCompletionPort) {
  PosixListener listener;
  WSAEVENT event = WSACreateEvent();
  WSANETWORKEVENTS outcome{};
  const SOCKET s = ConnectSelected(listener.port(), event, &outcome);
  ASSERT_TRUE(outcome.lNetworkEvents & FD_CONNECT);
  EXPECT_EQ(outcome.iErrorCode[FD_CONNECT_BIT], 0);
  const int peer = listener.Accept();
  ASSERT_GE(peer, 0);

  // The connected socket keeps only FD_CLOSE and FD_WRITE, then sends synchronously.
  ASSERT_EQ(WSAEventSelect(s, event, FD_CLOSE | FD_WRITE), 0);
  char hello[] = "hello, peer";
  // strlen leaves out the closing null, so 11 bytes go out.
  WSABUF out{static_cast<ULONG>(std::strlen(hello)), hello};
  DWORD sent = 0;
  ASSERT_EQ(WSASend(s, &out, 1, &sent, 0, nullptr, nullptr), 0);
  EXPECT_EQ(sent, std::strlen(hello));
  EXPECT_EQ(ReadExactly(peer, sent), hello);

  // With no existing port given, this call creates one and ties the socket to it. The key 77 comes
  // back with completions of this socket.
  HANDLE port = threading::CreateIoCompletionPort(reinterpret_cast<HANDLE>(s), nullptr, 77, 0);
  ASSERT_NE(port, nullptr);
  char buffer[64] = {};
  WSABUF in{sizeof(buffer), buffer};
  OVERLAPPED op{};
  DWORD flags = 0;
  DWORD received = 0;
  // Nothing has been sent yet, so the receive has to pend. SOCKET_ERROR with WSA_IO_PENDING means
  // it was started, and op and buffer must stay alive until it completes.
  ASSERT_EQ(WSARecv(s, &in, 1, &received, &flags, &op, nullptr), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSA_IO_PENDING);
  ASSERT_EQ(::send(peer, "world", 5, 0), 5);

  DWORD bytes = 0;
  ULONG_PTR key = 0;
  OVERLAPPED* done = nullptr;
  ASSERT_TRUE(threading::GetQueuedCompletionStatus(port, &bytes, &key, &done, kWaitMs));
  EXPECT_EQ(done, &op);
  EXPECT_EQ(key, 77u);
  // bytes bounds the string because the data carries no null of its own.
  EXPECT_EQ(std::string(buffer, bytes), "world");
  DWORD transferred = 0;
  // The wait argument can be false because the completion has already been taken from the port.
  EXPECT_TRUE(WSAGetOverlappedResult(s, &op, &transferred, false, &flags));
  EXPECT_EQ(transferred, 5u);

  // The peer's close completes the next receive with zero bytes, and FD_CLOSE is recorded.
  ::close(peer);
  OVERLAPPED closing{};
  // The close may or may not have arrived yet, so both an immediate result and a pending one are
  // accepted. Either way a completion is queued to the port.
  const int rc = WSARecv(s, &in, 1, &received, &flags, &closing, nullptr);
  if (rc != 0) {
    EXPECT_EQ(WSAGetLastError(), WSA_IO_PENDING);
  }
  ASSERT_TRUE(threading::GetQueuedCompletionStatus(port, &bytes, &key, &done, kWaitMs));
  EXPECT_EQ(done, &closing);
  EXPECT_EQ(bytes, 0u);
  WSANETWORKEVENTS events{};
  // A wake-up may carry only FD_WRITE, left from the selection above, so the loop waits again
  // until FD_CLOSE is there.
  for (int round = 0; round < 4 && !(events.lNetworkEvents & FD_CLOSE); ++round) {
    ASSERT_EQ(WSAWaitForMultipleEvents(1, &event, false, kWaitMs, false), WSA_WAIT_EVENT_0);
    ASSERT_EQ(WSAEnumNetworkEvents(s, event, &events), 0);
  }
  EXPECT_TRUE(events.lNetworkEvents & FD_CLOSE);
  EXPECT_EQ(events.iErrorCode[FD_CLOSE_BIT], 0);

  EXPECT_EQ(closesocket(s), 0);
  // The handle is dead after the first close, and a second close must say so instead of
  // succeeding.
  EXPECT_EQ(closesocket(s), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
  platform::CloseHandle(port);
  WSACloseEvent(event);
}

// A selection made on a connected socket that can be written records
// FD_WRITE at once, and data an overlapped receive took is not taken for the
// end of the stream: FD_CLOSE waits for the peer's close.
TEST_F(WinsockTest, AReceiveThatTookTheDataLeavesTheStreamOpen) {
  PosixListener listener;
  WSAEVENT event = WSACreateEvent();
  WSANETWORKEVENTS outcome{};
  const SOCKET s = ConnectSelected(listener.port(), event, &outcome);
  ASSERT_TRUE(outcome.lNetworkEvents & FD_CONNECT);
  const int peer = listener.Accept();
  ASSERT_GE(peer, 0);
  ASSERT_EQ(WSAEventSelect(s, event, FD_CLOSE | FD_WRITE), 0);
  WSANETWORKEVENTS events{};
  // There is no wait before this call: FD_WRITE must already be in the record when WSAEventSelect
  // returns.
  ASSERT_EQ(WSAEnumNetworkEvents(s, event, &events), 0);
  EXPECT_EQ(events.lNetworkEvents, FD_WRITE);

  HANDLE port = threading::CreateIoCompletionPort(reinterpret_cast<HANDLE>(s), nullptr, 5, 0);
  ASSERT_NE(port, nullptr);
  char buffer[64] = {};
  WSABUF in{sizeof(buffer), buffer};
  DWORD flags = 0;
  DWORD bytes = 0;
  ULONG_PTR key = 0;
  OVERLAPPED* done = nullptr;
  // Two rounds show that the stream stays open after the first receive and that another one can be
  // posted on it.
  for (const std::string word : {"first", "second"}) {
    OVERLAPPED op{};
    ASSERT_EQ(WSARecv(s, &in, 1, nullptr, &flags, &op, nullptr), SOCKET_ERROR);
    ASSERT_EQ(WSAGetLastError(), WSA_IO_PENDING);
    ASSERT_EQ(::send(peer, word.data(), word.size(), 0), static_cast<ssize_t>(word.size()));
    ASSERT_TRUE(threading::GetQueuedCompletionStatus(port, &bytes, &key, &done, kWaitMs));
    EXPECT_EQ(done, &op);
    EXPECT_EQ(std::string(buffer, bytes), word);
    // The receive has emptied the socket at this point, and an empty socket must not be read as a
    // closed one.
    ASSERT_EQ(WSAEnumNetworkEvents(s, event, &events), 0);
    EXPECT_FALSE(events.lNetworkEvents & FD_CLOSE) << word;
  }
  char reply[] = "still open";
  WSABUF out{static_cast<ULONG>(std::strlen(reply)), reply};
  DWORD sent = 0;
  ASSERT_EQ(WSASend(s, &out, 1, &sent, 0, nullptr, nullptr), 0);
  EXPECT_EQ(ReadExactly(peer, sent), reply);

  ::close(peer);
  // Cleared because the loop condition reads the record before the first wait.
  events = {};
  for (int round = 0; round < 4 && !(events.lNetworkEvents & FD_CLOSE); ++round) {
    ASSERT_EQ(WSAWaitForMultipleEvents(1, &event, false, kWaitMs, false), WSA_WAIT_EVENT_0);
    ASSERT_EQ(WSAEnumNetworkEvents(s, event, &events), 0);
  }
  EXPECT_TRUE(events.lNetworkEvents & FD_CLOSE);
  EXPECT_EQ(closesocket(s), 0);
  platform::CloseHandle(port);
  WSACloseEvent(event);
}

TEST_F(WinsockTest, ARefusedConnectIsReportedAsFdConnectWithConnectionRefused) {
  std::uint16_t port = 0;
  {
    PosixListener listener;  // a port that was free a moment ago, now with no listener
    // The listener is destroyed at the end of this block, so the port number outlives the socket
    // that held it.
    port = listener.port();
  }
  WSAEVENT event = WSACreateEvent();
  WSANETWORKEVENTS outcome{};
  const SOCKET s = ConnectSelected(port, event, &outcome);
  ASSERT_TRUE(outcome.lNetworkEvents & FD_CONNECT);
  // A failed non-blocking connect gives its reason in the event record, not as the return value of
  // a call.
  EXPECT_EQ(outcome.iErrorCode[FD_CONNECT_BIT], WSAECONNREFUSED);
  EXPECT_FALSE(outcome.lNetworkEvents & FD_WRITE);
  closesocket(s);
  WSACloseEvent(event);
}

// Cancelling or closing ends a pending receive with ERROR_OPERATION_ABORTED.
TEST_F(WinsockTest, CancelIoAndCloseAbortPendingReceives) {
  // The same checks run twice, first with CancelIo and then with closesocket, since both must
  // deliver the abort through the port.
  for (bool by_close : {false, true}) {
    PosixListener listener;
    WSAEVENT event = WSACreateEvent();
    WSANETWORKEVENTS outcome{};
    const SOCKET s = ConnectSelected(listener.port(), event, &outcome);
    const int peer = listener.Accept();
    HANDLE port = threading::CreateIoCompletionPort(reinterpret_cast<HANDLE>(s), nullptr, 1, 0);
    char buffer[16];
    WSABUF in{sizeof(buffer), buffer};
    OVERLAPPED op{};
    DWORD flags = 0;
    ASSERT_EQ(WSARecv(s, &in, 1, nullptr, &flags, &op, nullptr), SOCKET_ERROR);
    ASSERT_EQ(WSAGetLastError(), WSA_IO_PENDING);
    DWORD transferred = 0;
    // Asking without waiting must report an unfinished operation and leave it pending for the
    // cancel below.
    EXPECT_FALSE(WSAGetOverlappedResult(s, &op, &transferred, false, &flags));
    EXPECT_EQ(WSAGetLastError(), WSA_IO_INCOMPLETE);

    if (by_close) {
      ASSERT_EQ(closesocket(s), 0);
    } else {
      ASSERT_TRUE(threading::CancelIo(reinterpret_cast<HANDLE>(s)));
      EXPECT_FALSE(threading::CancelIoEx(reinterpret_cast<HANDLE>(s), &op));  // nothing left
      EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
    }
    // Starts at 7 so that the later check for 0 proves the dequeue wrote the count.
    DWORD bytes = 7;
    ULONG_PTR key = 0;
    OVERLAPPED* done = nullptr;
    // False with done set means a failed operation was dequeued. A timeout also returns false but
    // leaves done null, so the check of done tells the two apart.
    EXPECT_FALSE(threading::GetQueuedCompletionStatus(port, &bytes, &key, &done, kWaitMs));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    EXPECT_EQ(done, &op);
    EXPECT_EQ(bytes, 0u);
    // After closesocket the handle can no longer be asked, so only the CancelIo round reads the
    // result through the socket.
    if (!by_close) {
      EXPECT_FALSE(WSAGetOverlappedResult(s, &op, &transferred, false, &flags));
      EXPECT_EQ(WSAGetLastError(), WSA_OPERATION_ABORTED);
      closesocket(s);
    }
    ::close(peer);
    platform::CloseHandle(port);
    WSACloseEvent(event);
  }
}

// Without the environment variable the path is relative, so the tests must then run from the
// directory that contains tests/data.
std::string PeerScript() {
  const char* data = std::getenv("VELTA_TEST_DATA");
  return std::string(data ? data : "tests/data") + "/socket_peer.py";
}

// Starts the misbehaving peer and reads the port it listens on.
FILE* StartPeer(const char* mode, std::uint16_t* port) {
  // The pipe carries the script's standard output. On success the caller owns the stream and ends
  // it with pclose; on failure null comes back and nothing is left open.
  FILE* peer = ::popen(("python3 " + PeerScript() + " " + mode).c_str(), "r");
  if (peer == nullptr) return nullptr;
  char line[32] = {};
  // Blocks until the script prints its first line or exits, so the port is known before anyone
  // connects.
  if (std::fgets(line, sizeof(line), peer) == nullptr) {
    ::pclose(peer);
    return nullptr;
  }
  *port = static_cast<std::uint16_t>(std::atoi(line));
  return peer;
}

// A connection to the misbehaving peer, its receives completing on a port.
struct PeerConnection {
  FILE* peer = nullptr;
  WSAEVENT event = nullptr;
  SOCKET s = INVALID_SOCKET;
  HANDLE iocp = nullptr;
};

// Runs a test against the Python peer. A test calls Connect with a mode first, and TearDown
// releases what Connect stored in c_.
class WinsockPeerTest : public WinsockTest {
 protected:
  void Connect(const char* mode) {
    std::uint16_t port = 0;
    c_.peer = StartPeer(mode, &port);
    ASSERT_NE(c_.peer, nullptr);
    c_.event = WSACreateEvent();
    WSANETWORKEVENTS outcome{};
    c_.s = ConnectSelected(port, c_.event, &outcome);
    // A fatal failure here ends only Connect; what was made so far is already in c_, where
    // TearDown finds it.
    ASSERT_EQ(outcome.iErrorCode[FD_CONNECT_BIT], 0);
    c_.iocp = threading::CreateIoCompletionPort(reinterpret_cast<HANDLE>(c_.s), nullptr, 5, 0);
  }
  void TearDown() override {
    if (c_.peer) {
      // pclose waits for the script and returns its exit status, so a failure inside the script
      // fails the test. Our socket is still open here, so the script must finish without waiting
      // for its close.
      EXPECT_EQ(::pclose(c_.peer), 0);
    }
    closesocket(c_.s);
    platform::CloseHandle(c_.iocp);
    WSACloseEvent(c_.event);
    // Comes last because the base class counts live sockets, and c_.s must be closed by then.
    WinsockTest::TearDown();
  }
  PeerConnection c_;
};

TEST_F(WinsockPeerTest, APeerResetCompletesThePendingReceiveWithTheResetCode) {
  Connect("reset");
  const SOCKET s = c_.s;
  HANDLE iocp = c_.iocp;
  char buffer[16];
  WSABUF in{sizeof(buffer), buffer};
  OVERLAPPED op{};
  DWORD flags = 0;
  const int rc = WSARecv(s, &in, 1, nullptr, &flags, &op, nullptr);
  ASSERT_EQ(rc, SOCKET_ERROR);
  ASSERT_EQ(WSAGetLastError(), WSA_IO_PENDING);
  // The cue goes out only after the receive is posted, so the reset meets a receive that is
  // already pending.
  ASSERT_EQ(send(s, "!", 1, 0), 1);  // the cue

  DWORD bytes = 0;
  ULONG_PTR key = 0;
  OVERLAPPED* done = nullptr;
  EXPECT_FALSE(threading::GetQueuedCompletionStatus(iocp, &bytes, &key, &done, kWaitMs));
  EXPECT_EQ(GetLastError(), 64u);  // ERROR_NETNAME_DELETED, as the port reports a reset
  EXPECT_EQ(done, &op);
  DWORD transferred = 0;
  EXPECT_FALSE(WSAGetOverlappedResult(s, &op, &transferred, false, &flags));
  // One failure has two codes: the completion port gives the system error 64, while the Winsock
  // call gives WSAECONNRESET.
  EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
}

TEST_F(WinsockPeerTest, AHalfClosedPeerStillReadsWhatWeSendUntilWeShutDownToo) {
  Connect("halfclose");
  const SOCKET s = c_.s;
  HANDLE iocp = c_.iocp;
  ASSERT_EQ(send(s, "!", 1, 0), 1);  // the cue

  std::string got;
  // The text may arrive in several pieces, so receives are posted until one completes with zero
  // bytes, the end of the peer's stream. op and buffer can live inside the loop because each round
  // dequeues its completion before going on.
  for (;;) {
    char buffer[16];
    WSABUF in{sizeof(buffer), buffer};
    OVERLAPPED op{};
    DWORD flags = 0;
    const int rc = WSARecv(s, &in, 1, nullptr, &flags, &op, nullptr);
    if (rc != 0) {
      ASSERT_EQ(WSAGetLastError(), WSA_IO_PENDING);
    }
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* done = nullptr;
    ASSERT_TRUE(threading::GetQueuedCompletionStatus(iocp, &bytes, &key, &done, kWaitMs));
    if (bytes == 0) break;
    got.append(buffer, bytes);
  }
  EXPECT_EQ(got, "bye");
  char reply[] = "still here";
  WSABUF out{static_cast<ULONG>(std::strlen(reply)), reply};
  DWORD sent = 0;
  // The peer closed only its sending side, so data can still go the other way.
  ASSERT_EQ(WSASend(s, &out, 1, &sent, 0, nullptr, nullptr), 0);
  EXPECT_EQ(WSARecvDisconnect(s, nullptr), 0);
  // Ends our sending side without closing the socket, and so gives the peer an end of stream.
  ASSERT_EQ(WSASendDisconnect(s, nullptr), 0);
  char line[64] = {};
  // Waits for the script's next line, which shows what it read from us.
  ASSERT_NE(std::fgets(line, sizeof(line), c_.peer), nullptr);
  EXPECT_STREQ(line, "still here\n");
}

TEST_F(WinsockTest, ASendThatWouldBlockReEnablesFdWrite) {
  PosixListener listener;
  WSAEVENT event = WSACreateEvent();
  WSANETWORKEVENTS outcome{};
  const SOCKET s = ConnectSelected(listener.port(), event, &outcome);
  const int peer = listener.Accept();
  ASSERT_GE(peer, 0);
  // A small send buffer lets the loop below fill the connection sooner.
  const int small = 4096;
  ASSERT_EQ(setsockopt(s, SOL_SOCKET_WS, SO_SNDBUF_WS, reinterpret_cast<const char*>(&small),
                       sizeof(small)),
            0);
  std::string chunk(65536, 'x');
  std::size_t total = 0;
  int rc = 0;
  // The limit, about 655 MB in all, ends the test if the socket never blocks.
  for (int i = 0; i < 10000; ++i) {
    rc = send(s, chunk.data(), static_cast<int>(chunk.size()), 0);
    if (rc == SOCKET_ERROR) break;
    // A send may take only part of the chunk, so the accepted bytes are summed for the peer to
    // read back exactly.
    total += static_cast<std::size_t>(rc);
  }
  ASSERT_EQ(rc, SOCKET_ERROR);
  ASSERT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  WSANETWORKEVENTS events{};
  ASSERT_EQ(WSAEnumNetworkEvents(s, event, &events), 0);  // take what came before the block

  // Once the peer drains, FD_WRITE is recorded again.
  EXPECT_EQ(ReadExactly(peer, total).size(), total);
  // The record was emptied after the block, so this wake-up can come only from the socket becoming
  // writable again.
  ASSERT_EQ(WSAWaitForMultipleEvents(1, &event, false, kWaitMs, true), WSA_WAIT_EVENT_0);
  ASSERT_EQ(WSAEnumNetworkEvents(s, event, &events), 0);
  EXPECT_TRUE(events.lNetworkEvents & FD_WRITE);
  EXPECT_EQ(events.iErrorCode[FD_WRITE_BIT], 0);
  ::close(peer);
  closesocket(s);
  WSACloseEvent(event);
}

TEST_F(WinsockTest, AListenerRecordsFdAcceptAndTheAcceptedSocketTakesItsSelection) {
  const SOCKET listener = socket(AF_INET_WS, SOCK_STREAM_WS, 0);
  const SOCKADDR_IN any = Loopback(0);
  ASSERT_EQ(bind(listener, AsAddress(any), sizeof(any)), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  SOCKADDR_IN bound{};
  int length = sizeof(bound);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<SOCKADDR*>(&bound), &length), 0);
  EXPECT_EQ(bound.sin_family, AF_INET_WS);
  WSAEVENT event = WSACreateEvent();
  // FD_READ is selected for the sake of the accepted socket, which inherits both the mask and the
  // event from its listener.
  ASSERT_EQ(WSAEventSelect(listener, event, FD_ACCEPT | FD_READ), 0);

  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  // Both structures hold the port in network order, so it is copied without a swap.
  to.sin_port = bound.sin_port;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
  ASSERT_EQ(WSAWaitForMultipleEvents(1, &event, false, kWaitMs, false), WSA_WAIT_EVENT_0);
  WSANETWORKEVENTS events{};
  ASSERT_EQ(WSAEnumNetworkEvents(listener, event, &events), 0);
  EXPECT_EQ(events.lNetworkEvents, FD_ACCEPT);

  SOCKADDR_IN from{};
  length = sizeof(from);
  const SOCKET accepted = accept(listener, reinterpret_cast<SOCKADDR*>(&from), &length);
  ASSERT_NE(accepted, INVALID_SOCKET);
  EXPECT_EQ(from.sin_addr.S_addr, htonl(INADDR_LOOPBACK));
  char byte = 0;
  EXPECT_EQ(recv(accepted, &byte, 1, 0), SOCKET_ERROR);  // non-blocking, like its listener
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  ASSERT_EQ(::send(client, "z", 1, 0), 1);
  // The same event now fires for the accepted socket, though no WSAEventSelect was called on it.
  ASSERT_EQ(WSAWaitForMultipleEvents(1, &event, false, kWaitMs, false), WSA_WAIT_EVENT_0);
  ASSERT_EQ(WSAEnumNetworkEvents(accepted, event, &events), 0);
  EXPECT_EQ(events.lNetworkEvents, FD_READ);
  EXPECT_EQ(recv(accepted, &byte, 1, 0), 1);
  EXPECT_EQ(byte, 'z');
  ULONG nonblocking = 0;
  // Zero asks for blocking mode, which is refused as long as an event selection is in force.
  EXPECT_EQ(ioctlsocket(accepted, FIONBIO_WS, &nonblocking), SOCKET_ERROR);  // selection in force
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
  ::close(client);
  closesocket(accepted);
  closesocket(listener);
  WSACloseEvent(event);
}

TEST_F(WinsockTest, BlockingSocketsWaitAndTimeOut) {
  PosixListener listener;
  const SOCKET s = socket(AF_INET_WS, SOCK_STREAM_WS, 0);
  const SOCKADDR_IN address = Loopback(listener.port());
  // No events are selected on this socket, so connect blocks until the connection is made.
  ASSERT_EQ(connect(s, AsAddress(address), sizeof(address)), 0);
  const int peer = listener.Accept();
  ASSERT_GE(peer, 0);
  // Winsock takes this timeout as a DWORD of milliseconds, not as the timeval that POSIX uses.
  const DWORD timeout = 50;
  ASSERT_EQ(setsockopt(s, SOL_SOCKET_WS, SO_RCVTIMEO_WS, reinterpret_cast<const char*>(&timeout),
                       sizeof(timeout)),
            0);
  char buffer[8];
  EXPECT_EQ(recv(s, buffer, sizeof(buffer), 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAETIMEDOUT);
  ASSERT_EQ(::send(peer, "abc", 3, 0), 3);
  // A receive returns what is there, 3 of 8 possible bytes, and the socket still works after the
  // timeout.
  EXPECT_EQ(recv(s, buffer, sizeof(buffer), 0), 3);
  SOCKADDR_IN other{};
  int length = sizeof(other);
  ASSERT_EQ(getpeername(s, reinterpret_cast<SOCKADDR*>(&other), &length), 0);
  EXPECT_EQ(other.sin_port, htons(listener.port()));
  int type = 0;
  length = sizeof(type);
  ASSERT_EQ(getsockopt(s, SOL_SOCKET_WS, SO_TYPE_WS, reinterpret_cast<char*>(&type), &length), 0);
  EXPECT_EQ(type, SOCK_STREAM_WS);
  ::close(peer);
  // Zero is the orderly end of the stream and not an error.
  EXPECT_EQ(recv(s, buffer, sizeof(buffer), 0), 0);
  closesocket(s);
}

TEST_F(WinsockTest, InjectedFailuresReachTheirCallers) {
  PosixListener listener;
  const SOCKET s = socket(AF_INET_WS, SOCK_STREAM_WS, 0);
  const SOCKADDR_IN address = Loopback(listener.port());
  // The failure is armed for one connect only; the same socket then connects on the second try.
  testing::FailNext(testing::Operation::kConnect, WSAETIMEDOUT);
  EXPECT_EQ(connect(s, AsAddress(address), sizeof(address)), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAETIMEDOUT);
  ASSERT_EQ(connect(s, AsAddress(address), sizeof(address)), 0);  // only the next one failed
  const int peer = listener.Accept();

  testing::FailNext(testing::Operation::kSend, WSAECONNABORTED);
  EXPECT_EQ(send(s, "x", 1, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAECONNABORTED);

  HANDLE iocp = threading::CreateIoCompletionPort(reinterpret_cast<HANDLE>(s), nullptr, 9, 0);
  testing::FailNext(testing::Operation::kReceive, WSAECONNRESET);
  char buffer[8];
  WSABUF in{sizeof(buffer), buffer};
  OVERLAPPED op{};
  DWORD flags = 0;
  // An injected receive failure does not show in this call, which still reports pending. It
  // arrives through the port, as a real reset would.
  EXPECT_EQ(WSARecv(s, &in, 1, nullptr, &flags, &op, nullptr), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSA_IO_PENDING);
  DWORD bytes = 0;
  ULONG_PTR key = 0;
  OVERLAPPED* done = nullptr;
  EXPECT_FALSE(threading::GetQueuedCompletionStatus(iocp, &bytes, &key, &done, kWaitMs));
  EXPECT_EQ(GetLastError(), 64u);
  DWORD transferred = 0;
  // Waiting is allowed here because the operation is already complete, so the call returns at
  // once.
  EXPECT_FALSE(WSAGetOverlappedResult(s, &op, &transferred, true, &flags));
  EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
  ::close(peer);
  closesocket(s);
  platform::CloseHandle(iocp);
}

TEST_F(WinsockTest, DatagramsArriveThroughTheCompletionPort) {
  const SOCKET s = socket(AF_INET_WS, SOCK_DGRAM_WS, IPPROTO_UDP_WS);
  ASSERT_NE(s, INVALID_SOCKET);
  const SOCKADDR_IN any = Loopback(0);
  ASSERT_EQ(bind(s, AsAddress(any), sizeof(any)), 0);
  SOCKADDR_IN bound{};
  int length = sizeof(bound);
  ASSERT_EQ(getsockname(s, reinterpret_cast<SOCKADDR*>(&bound), &length), 0);
  HANDLE iocp = threading::CreateIoCompletionPort(reinterpret_cast<HANDLE>(s), nullptr, 3, 0);
  char buffer[4];
  WSABUF in{sizeof(buffer), buffer};
  OVERLAPPED op{};
  DWORD flags = 0;
  // The buffer holds 4 bytes and the datagram below has 6, so the receive is sure to be too small.
  ASSERT_EQ(WSARecv(s, &in, 1, nullptr, &flags, &op, nullptr), SOCKET_ERROR);

  const int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = bound.sin_port;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::sendto(sender, "abcdef", 6, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 6);
  DWORD bytes = 0;
  ULONG_PTR key = 0;
  OVERLAPPED* done = nullptr;
  // Six bytes into four: the datagram is cut and the receive says so.
  EXPECT_FALSE(threading::GetQueuedCompletionStatus(iocp, &bytes, &key, &done, kWaitMs));
  EXPECT_EQ(GetLastError(), 234u);  // ERROR_MORE_DATA
  EXPECT_EQ(bytes, 4u);
  EXPECT_EQ(std::string(buffer, 4), "abcd");
  DWORD transferred = 0;
  EXPECT_FALSE(WSAGetOverlappedResult(s, &op, &transferred, false, &flags));
  // The port reports the cut as 234 and the Winsock call as WSAEMSGSIZE. The first 4 bytes are
  // delivered all the same.
  EXPECT_EQ(WSAGetLastError(), WSAEMSGSIZE);
  ::close(sender);
  closesocket(s);
  platform::CloseHandle(iocp);
}

TEST(WinsockStartup, SocketsNeedStartupAndArgumentsAreChecked) {
  // Startups are counted, so cleanup is repeated until it fails; only then is Winsock surely not
  // started.
  while (WSACleanup() == 0) {
  }
  EXPECT_EQ(socket(AF_INET_WS, SOCK_STREAM_WS, 0), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
  // The low byte is the major version, so this asks for 1.0, while 0x0202 asks for 2.2. The
  // refusal is the return value itself, not WSAGetLastError.
  EXPECT_EQ(WSAStartup(0x0001, nullptr), WSAVERNOTSUPPORTED);
  WSADATA data{};
  ASSERT_EQ(WSAStartup(0x0202, &data), 0);
  EXPECT_STREQ(data.szSystemStatus, "Running");
  struct Case {
    int af, type, protocol, error;
  };
  // Each row breaks one thing: the family, the type, or the match of type and protocol. The last
  // two use known values that do not belong together.
  const Case cases[] = {
      {99, SOCK_STREAM_WS, 0, WSAEAFNOSUPPORT},
      {AF_INET_WS, 5, 0, WSAESOCKTNOSUPPORT},
      {AF_INET_WS, SOCK_STREAM_WS, IPPROTO_UDP_WS, WSAEPROTONOSUPPORT},
      {AF_INET_WS, SOCK_DGRAM_WS, IPPROTO_TCP_WS, WSAEPROTONOSUPPORT},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(socket(c.af, c.type, c.protocol), INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), c.error) << c.af << " " << c.type << " " << c.protocol;
  }
  EXPECT_EQ(send(12345, "x", 1, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
  WSACleanup();
}

}  // namespace
}  // namespace platform::net
