// Receive completions from many loopback connections: overlapped WSARecv
// completing on an I/O completion port, beside a plain epoll read loop over
// the same kind of connections. Each round writes one message into every
// connection and takes one completion (or read) per connection.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "bench/peer_ratio.h"
#include "platform/net/winsock.h"
#include "platform/threading/completion_port.h"

namespace {

namespace net = platform::net;
using net::SOCKET;
using net::WSABUF;
namespace threading = platform::threading;

// Sets both the sockets opened and the completions or reads expected per round, so one iteration
// moves 64 * 64 = 4096 bytes in either benchmark.
constexpr int kConnections = 64;
constexpr std::size_t kMessage = 64;

// A loopback TCP connection made with plain sockets: the writer end and the
// reader end's descriptor.
struct Pair {
  int writer = -1;
  int reader = -1;
};

// Connects and accepts one pair at a time, so each accept returns the connection just made and
// writer and reader belong together. The caller owns both descriptors; the listener is closed
// here.
std::vector<Pair> MakePairs(int count) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port stays 0, so bind picks a free one, and getsockname below writes it back into the
  // address the writers connect to.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  ::listen(listener, count);
  socklen_t length = sizeof(address);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::vector<Pair> pairs(count);
  for (Pair& pair : pairs) {
    pair.writer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(pair.writer, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    // Non-blocking, so a read with nothing waiting returns at once and cannot stall the epoll
    // loop.
    pair.reader = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  }
  ::close(listener);
  return pairs;
}

void WriteRound(const std::vector<Pair>& pairs) {
  static const char message[kMessage] = {'m'};
  for (const Pair& pair : pairs)
    benchmark::DoNotOptimize(::send(pair.writer, message, kMessage, 0));
}

// Ours: the reader ends connected through Winsock (a listener of ours), each
// with one overlapped receive pending on one port.
void BM_ReceiveCompletions(benchmark::State& state) {
  net::WSADATA data{};
  // 0x0202 requests Winsock 2.2. This comes before the first Winsock call and is paired with
  // WSACleanup at the end.
  net::WSAStartup(0x0202, &data);
  const SOCKET listener = net::socket(net::AF_INET_WS, net::SOCK_STREAM_WS, 0);
  net::SOCKADDR_IN any{};
  any.sin_family = net::AF_INET_WS;
  any.sin_addr.S_addr = htonl(INADDR_LOOPBACK);
  net::bind(listener, reinterpret_cast<net::SOCKADDR*>(&any), sizeof(any));
  net::listen(listener, kConnections);
  int length = sizeof(any);
  net::getsockname(listener, reinterpret_cast<net::SOCKADDR*>(&any), &length);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  // Copied without conversion, since both structures hold the port in network byte order.
  to.sin_port = any.sin_port;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  // With no file handle and no existing port, this creates an empty port; the sockets are attached
  // to it in the loop below.
  HANDLE port = threading::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
  struct Reader {
    SOCKET socket;
    threading::OVERLAPPED op{};
    char buffer[4096];
  };
  std::vector<int> writers;
  // Sized once and never grown: a pending receive keeps pointers to its element's op and buffer,
  // so the elements must not move.
  std::vector<Reader> readers(kConnections);
  for (int i = 0; i < kConnections; ++i) {
    const int writer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(writer, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    writers.push_back(writer);
    readers[i].socket = net::accept(listener, nullptr, nullptr);
    // The completion key is the reader's index, which is how a dequeued completion finds its
    // socket again. Attaching precedes the first receive, so every completion goes to this port.
    threading::CreateIoCompletionPort(reinterpret_cast<HANDLE>(readers[i].socket), port,
                                      static_cast<ULONG_PTR>(i), 0);
  }
  // Starts one receive on a reader. The OVERLAPPED is cleared for reuse, so this may run only when
  // the reader has no receive pending.
  auto post = [&](Reader& reader) {
    WSABUF buffer{sizeof(reader.buffer), reader.buffer};
    DWORD flags = 0;
    reader.op = {};
    net::WSARecv(reader.socket, &buffer, 1, nullptr, &flags, &reader.op, nullptr);
  };
  // Posted before timing starts, so the first round already finds a receive waiting on every
  // connection.
  for (Reader& reader : readers) post(reader);
  static const char message[kMessage] = {'m'};
  for (auto _ : state) {
    for (int writer : writers) benchmark::DoNotOptimize(::send(writer, message, kMessage, 0));
    std::size_t received = 0;
    // Counts bytes, not completions: a message split in two, say 40 + 24, simply takes one more
    // turn.
    while (received < kMessage * kConnections) {
      DWORD bytes = 0;
      ULONG_PTR key = 0;
      threading::OVERLAPPED* op = nullptr;
      if (!threading::GetQueuedCompletionStatus(port, &bytes, &key, &op, 10000)) {
        state.SkipWithError("a receive failed or timed out");
        break;
      }
      received += bytes;
      // Re-arms the reader just completed, keeping one receive pending per connection for the rest
      // of this round and the next.
      post(readers[key]);
    }
  }
  // One item is one message, so the reported rate is messages per second, as in the peer.
  state.SetItemsProcessed(state.iterations() * kConnections);
  for (Reader& reader : readers) net::closesocket(reader.socket);
  for (int writer : writers) ::close(writer);
  net::closesocket(listener);
  platform::CloseHandle(port);
  net::WSACleanup();
}

// The peer: the same connections read by one epoll loop.
void BM_PeerEpollReads(benchmark::State& state) {
  std::vector<Pair> pairs = MakePairs(kConnections);
  const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  for (int i = 0; i < kConnections; ++i) {
    epoll_event event{};
    // Level-triggered, so a socket with unread bytes is reported again by the next wait.
    event.events = EPOLLIN;
    event.data.u32 = static_cast<std::uint32_t>(i);
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, pairs[i].reader, &event);
  }
  char buffer[4096];
  // Room for all 64 connections, so a single wait can report a whole round.
  epoll_event events[64];
  for (auto _ : state) {
    WriteRound(pairs);
    std::size_t received = 0;
    while (received < kMessage * kConnections) {
      const int n = ::epoll_wait(epoll, events, 64, 10000);
      if (n <= 0) {
        state.SkipWithError("epoll timed out");
        break;
      }
      for (int i = 0; i < n; ++i) {
        const ssize_t got = ::read(pairs[events[i].data.u32].reader, buffer, sizeof(buffer));
        // End of stream or an error adds nothing to the round's total.
        if (got > 0) received += static_cast<std::size_t>(got);
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kConnections);
  ::close(epoll);
  for (const Pair& pair : pairs) {
    ::close(pair.writer);
    ::close(pair.reader);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // false compares wall time, matching UseRealTime below.
  velta_bench::PeerRatioReporter reporter(false, "a plain epoll read loop");
  benchmark::RegisterBenchmark("ReceiveCompletions64", BM_ReceiveCompletions)->UseRealTime();
  benchmark::RegisterBenchmark("PeerEpollReads64", BM_PeerEpollReads)->UseRealTime();
  // UseRealTime appends "/real_time" to the run names, and a pair whose names don't match is
  // silently left out. With 4 us for ours and 3 us for the peer, the line shows 0.750.
  reporter.Compare("ReceiveCompletions64/real_time", "PeerEpollReads64/real_time");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
