#include "tool/wproxy/socket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logging/testing/capture_sink.h"
#include "platform/base/testing/wait.h"
#include "tool/asyncio/completion_port.h"
#include "tool/asyncio/operation.h"
#include "tool/system/error.h"
#include "tool/tls/security_channel.h"
#include "tool/web/io_data.h"
#include "tool/wproxy/wpx_log.h"

namespace web {
namespace {

namespace net = platform::net;
using namespace platform;  // the Windows Sockets codes
using platform::testing::WaitUntil;

// The process's Windows Sockets, started once as a program would.
const int kWinsockStarted = [] {
  net::WSADATA data{};
  return net::WSAStartup(0x0202, &data);
}();

// The channel is taken before any capture of it.
logging::logger& kChannel = wpx_log();

USHORT Swap16(USHORT v) { return static_cast<USHORT>((v >> 8) | (v << 8)); }

net::SOCKADDR_IN Loopback(USHORT port) {
  net::SOCKADDR_IN in{};
  in.sin_family = net::AF_INET_WS;
  in.sin_port = Swap16(port);
  in.sin_addr.S_addr = 0x0100007F;  // 127.0.0.1 in network order
  return in;
}

net::SOCKET NewTcp() { return net::socket(net::AF_INET_WS, net::SOCK_STREAM_WS, net::IPPROTO_TCP_WS); }

// The other end: a blocking listener on loopback made through the same
// Winsock substitute, accepting after the socket under test connected.
class Peer {
 public:
  explicit Peer(int backlog = 8) {
    listener_ = NewTcp();
    net::SOCKADDR_IN any = Loopback(0);
    EXPECT_EQ(net::bind(listener_, reinterpret_cast<net::SOCKADDR*>(&any), sizeof(any)), 0);
    EXPECT_EQ(net::listen(listener_, backlog), 0);
    int length = sizeof(any);
    net::getsockname(listener_, reinterpret_cast<net::SOCKADDR*>(&any), &length);
    port_ = Swap16(any.sin_port);
  }
  ~Peer() {
    if (accepted_ != net::INVALID_SOCKET) net::closesocket(accepted_);
    net::closesocket(listener_);
  }
  USHORT port() const { return port_; }
  void Accept() { accepted_ = net::accept(listener_, nullptr, nullptr); }
  std::string Receive(std::size_t n) {
    std::string out;
    char buffer[4096];
    while (out.size() < n) {
      const int got = net::recv(accepted_, buffer, static_cast<int>(sizeof(buffer)), 0);
      if (got <= 0) break;
      out.append(buffer, static_cast<std::size_t>(got));
    }
    return out;
  }
  void Send(const std::string& data) {
    ASSERT_EQ(net::send(accepted_, data.data(), static_cast<int>(data.size()), 0),
              static_cast<int>(data.size()));
  }
  void CloseAccepted() {
    net::closesocket(accepted_);
    accepted_ = net::INVALID_SOCKET;
  }
  void Reset() {
    net::LINGER abort{1, 0};
    net::setsockopt(accepted_, net::SOL_SOCKET_WS, net::SO_LINGER_WS,
                    reinterpret_cast<const char*>(&abort), sizeof(abort));
    CloseAccepted();
  }

 private:
  net::SOCKET listener_ = net::INVALID_SOCKET;
  net::SOCKET accepted_ = net::INVALID_SOCKET;
  USHORT port_ = 0;
};

// Both sinks of an owner.
class Owner : public async_input, public socket::state {
 public:
  bool on_message(const std::uint8_t* first, const std::uint8_t* last) override {
    std::lock_guard lock(mutex_);
    data_.append(reinterpret_cast<const char*>(first), static_cast<std::size_t>(last - first));
    return true;
  }
  void on_state(std::int32_t error) override {
    std::lock_guard lock(mutex_);
    states_.push_back(error);
  }
  std::string data() {
    std::lock_guard lock(mutex_);
    return data_;
  }
  std::vector<std::int32_t> states() {
    std::lock_guard lock(mutex_);
    return states_;
  }

 private:
  std::mutex mutex_;
  std::string data_;
  std::vector<std::int32_t> states_;
};

// A channel that frames each piece as "[n]" + bytes and hands incoming bytes
// back two at a time, so the decrypt loop runs more than once per read.
class FramingChannel : public tls::security_channel {
 public:
  void encrypt(record& out, const std::uint8_t* begin, const std::uint8_t* end) override {
    pieces.push_back(static_cast<std::size_t>(end - begin));
    sent = "[" + std::to_string(end - begin) + "]";
    sent.append(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(end - begin));
    out.data = reinterpret_cast<const std::uint8_t*>(sent.data());
    out.size = sent.size();
  }
  bool decrypt(const std::uint8_t* begin, const std::uint8_t* end, io_data& out) override {
    if (begin) pending.append(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(end - begin));
    if (pending.empty()) return false;
    const std::size_t n = std::min<std::size_t>(2, pending.size());
    out.append(pending.data(), static_cast<std::uint32_t>(n));
    pending.erase(0, n);
    return true;
  }
  void bind(socket* s) override { bound = s; }

  std::vector<std::size_t> pieces;
  std::string sent;
  std::string pending;
  socket* bound = nullptr;
};

TEST(WebSocket, ConnectsWritesAndReadsThroughThePortUntilThePeerCloses) {
  asyncio::completion_port port(2, 1);
  Owner owner;
  Peer peer;
  socket s(NewTcp(), nullptr, &owner, &owner, false);
  EXPECT_FALSE(s.connect(Loopback(peer.port()), 5000));
  EXPECT_TRUE(s.is_connected());
  peer.Accept();
  {
    logging::testing::ScopedCapture capture("wpx");
    EXPECT_TRUE(s.connect(Loopback(peer.port()), 5000));  // only logs
    EXPECT_EQ(capture->Count(") already connected: thread impersonated by '"), 1u);
  }
  ASSERT_TRUE(s.attach(&port));
  EXPECT_FALSE(s.attach(&port));
  s.read();

  const std::string hello = "hello";
  EXPECT_EQ(s.write(reinterpret_cast<const std::uint8_t*>(hello.data()),
                    reinterpret_cast<const std::uint8_t*>(hello.data()) + hello.size()),
            hello.size());
  EXPECT_EQ(peer.Receive(hello.size()), hello);
  peer.Send("answer one");
  ASSERT_TRUE(WaitUntil([&] { return owner.data() == "answer one"; }));
  EXPECT_FALSE(s.is_finished());

  peer.CloseAccepted();
  ASSERT_TRUE(WaitUntil([&] { return !s.is_attached(); }));
  EXPECT_EQ(owner.states(), std::vector<std::int32_t>{WSAESHUTDOWN});
  EXPECT_TRUE(s.is_finished());
}

// Bytes that wait when a receive completes are taken on the completing
// thread, a bounded number of receives at a time, the rest through the port:
// a long stream sent in one go arrives whole and in order, and the close
// right behind it is seen once.
TEST(WebSocket, AStreamSentInOneGoArrivesWholeInOrderAndThenItsClose) {
  asyncio::completion_port port(2, 1);
  Owner owner;
  Peer peer;
  socket s(NewTcp(), &port, &owner, &owner, false);
  s.connect(Loopback(peer.port()), 5000);
  peer.Accept();
  std::string stream(3 * 1024 * 1024 + 123, '\0');
  for (std::size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<char>(i * 7 % 251);
  std::thread sender([&] {
    peer.Send(stream);
    peer.CloseAccepted();
  });
  s.read();
  sender.join();
  ASSERT_TRUE(WaitUntil([&] { return !s.is_attached(); }));
  const std::string got = owner.data();
  EXPECT_EQ(got.size(), stream.size());
  EXPECT_TRUE(got == stream);
  EXPECT_EQ(owner.states(), std::vector<std::int32_t>{WSAESHUTDOWN});
  EXPECT_TRUE(s.is_finished());
}

TEST(WebSocket, AResetConnectionReachesTheStateSinkAndDetaches) {
  asyncio::completion_port port(1, 1);
  Owner owner;
  Peer peer;
  socket s(NewTcp(), &port, &owner, &owner, false);
  EXPECT_TRUE(s.is_attached());
  s.connect(Loopback(peer.port()), 5000);
  peer.Accept();
  s.read();
  peer.Reset();
  ASSERT_TRUE(WaitUntil([&] { return !s.is_attached(); }));
  ASSERT_EQ(owner.states().size(), 1u);
  EXPECT_NE(owner.states()[0], 0);
  EXPECT_NE(owner.states()[0], WSAESHUTDOWN);
}

TEST(WebSocket, ARefusedConnectNamesItsTimeAndLocalAddressAndAnInvalidHandleIsRefused) {
  USHORT closed_port = 0;
  {
    Peer gone;
    closed_port = gone.port();
  }
  socket s(NewTcp(), nullptr, nullptr, nullptr, false);
  try {
    s.connect(Loopback(closed_port), 5000);
    FAIL() << "connect to a closed port";
  } catch (const error::win32exception& e) {
    EXPECT_EQ(e.code(), static_cast<DWORD>(WSAECONNREFUSED));
    const std::string text = e.what();
    EXPECT_NE(text.find("timeout=0, addr=0x"), std::string::npos) << text;
    EXPECT_NE(text.find(", port=0x"), std::string::npos) << text;
    EXPECT_STREQ(e.file(), "tool\\wproxy\\socket");
  }
  EXPECT_FALSE(s.is_connected());

  try {
    socket invalid(net::INVALID_SOCKET, nullptr, nullptr, nullptr, false);
    FAIL() << "an invalid handle";
  } catch (const error::win32exception& e) {
    EXPECT_EQ(e.code(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  }
}

TEST(WebSocket, AConnectWithoutAnAnswerInTimeThrowsTheLastSocketsError) {
  Peer peer(0);
  // Fill the listener's queue; the next handshake gets no answer.
  std::vector<std::unique_ptr<socket>> queued;
  logging::testing::ScopedCapture capture("wpx");
  bool timed_out = false;
  for (int i = 0; i < 8 && !timed_out; ++i) {
    auto s = std::make_unique<socket>(NewTcp(), nullptr, nullptr, nullptr, false);
    try {
      s->connect(Loopback(peer.port()), 300);
    } catch (const error::win32exception& e) {
      timed_out = capture->Count(") could not connect: timeout occured with error ") > 0;
      EXPECT_TRUE(timed_out) << e.what();
      EXPECT_EQ(e.code(), static_cast<DWORD>(WSAEWOULDBLOCK));
    }
    queued.push_back(std::move(s));
  }
  EXPECT_TRUE(timed_out);
}

TEST(WebSocket, WritesThroughAChannelGoOutInPiecesOf16384AndReadsComeBackThroughItsDecryptLoop) {
  asyncio::completion_port port(2, 1);
  Owner owner;
  Peer peer;
  FramingChannel channel;
  socket s(NewTcp(), &port, &owner, &owner, false);
  s.connect(Loopback(peer.port()), 5000);
  peer.Accept();
  EXPECT_FALSE(s.set_security_channel(nullptr));
  EXPECT_TRUE(s.set_security_channel(&channel));
  EXPECT_EQ(channel.bound, &s);

  const std::string plain(40000, 'p');
  EXPECT_EQ(s.write(reinterpret_cast<const std::uint8_t*>(plain.data()),
                    reinterpret_cast<const std::uint8_t*>(plain.data()) + plain.size()),
            40000u);
  EXPECT_EQ(channel.pieces, (std::vector<std::size_t>{16384, 16384, 7232}));
  const std::string wire = peer.Receive(40000 + 7 + 7 + 6);
  EXPECT_EQ(wire.substr(0, 7), "[16384]");
  EXPECT_EQ(wire.substr(7 + 16384, 7), "[16384]");
  EXPECT_EQ(wire.substr(14 + 2 * 16384, 6), "[7232]");

  s.read();
  peer.Send("abcdefg");
  ASSERT_TRUE(WaitUntil([&] { return owner.data() == "abcdefg"; }));
}

TEST(WebSocket, SocketsWithoutPortOrSinksWriteAndOnlyAbortsAndResetsEndAWriteQuietly) {
  struct Case {
    int failure;
    bool throws;
  };
  const Case cases[] = {
      {0, false},
      {WSAECONNRESET, false},
      {WSAECONNABORTED, false},
      {WSAENETRESET, true},
  };
  for (const Case& c : cases) {
    Peer peer;
    socket s(NewTcp(), nullptr, nullptr, nullptr, false);
    s.connect(Loopback(peer.port()), 5000);
    peer.Accept();
    net::testing::FailNext(net::testing::Operation::kSend, c.failure);
    const std::string line = "<13>syslog line";
    const auto* first = reinterpret_cast<const std::uint8_t*>(line.data());
    int error = -1;
    if (c.throws) {
      try {
        s.write(first, first + line.size(), error);
        FAIL() << c.failure;
      } catch (const error::win32exception& e) {
        EXPECT_EQ(e.code(), static_cast<DWORD>(c.failure));
      }
      continue;
    }
    const std::size_t sent = s.write(first, first + line.size(), error);
    EXPECT_EQ(error, c.failure);
    if (c.failure == 0) {
      EXPECT_EQ(sent, line.size());
      EXPECT_EQ(peer.Receive(line.size()), line);
    }
  }
  net::testing::FailNext(net::testing::Operation::kSend, 0);
}

TEST(WebSocket, AUdpSocketOfTheSyslogFormConnectsAndSendsOneDatagramPerWrite) {
  net::SOCKET receiver = net::socket(net::AF_INET_WS, net::SOCK_DGRAM_WS, net::IPPROTO_UDP_WS);
  net::SOCKADDR_IN at = Loopback(0);
  ASSERT_EQ(net::bind(receiver, reinterpret_cast<net::SOCKADDR*>(&at), sizeof(at)), 0);
  int length = sizeof(at);
  net::getsockname(receiver, reinterpret_cast<net::SOCKADDR*>(&at), &length);

  socket s(net::socket(net::AF_INET_WS, net::SOCK_DGRAM_WS, net::IPPROTO_UDP_WS), nullptr, nullptr,
           nullptr, false);
  EXPECT_FALSE(s.connect(at, 5000));
  EXPECT_TRUE(s.is_connected());
  for (const std::string line : {"<14>first", "<14>second"}) {
    const auto* first = reinterpret_cast<const std::uint8_t*>(line.data());
    EXPECT_EQ(s.write(first, first + line.size()), line.size());
    char buffer[256];
    const int got = net::recv(receiver, buffer, sizeof(buffer), 0);
    ASSERT_GT(got, 0);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(got)), line);
  }
  net::closesocket(receiver);
}

// ::1 with a port, in network order.
net::SOCKADDR_IN6 Loopback6(USHORT port) {
  net::SOCKADDR_IN6 in6{};
  in6.sin6_family = net::AF_INET6_WS;
  in6.sin6_port = Swap16(port);
  in6.sin6_addr.Byte[15] = 1;
  return in6;
}

TEST(WebSocket, IPv6StreamsAndDatagramsConnectAndWriteAndARefusedConnectThrows) {
  for (const int type : {net::SOCK_STREAM_WS, net::SOCK_DGRAM_WS}) {
    const bool stream = type == net::SOCK_STREAM_WS;
    SCOPED_TRACE(stream ? "stream" : "datagram");
    const int protocol = stream ? net::IPPROTO_TCP_WS : net::IPPROTO_UDP_WS;
    net::SOCKET receiver = net::socket(net::AF_INET6_WS, type, protocol);
    net::SOCKADDR_IN6 at = Loopback6(0);
    if (net::bind(receiver, reinterpret_cast<net::SOCKADDR*>(&at), sizeof(at)) != 0) {
      net::closesocket(receiver);
      GTEST_SKIP() << "this machine has no IPv6 loopback address (::1)";
    }
    int length = sizeof(at);
    net::getsockname(receiver, reinterpret_cast<net::SOCKADDR*>(&at), &length);
    if (stream) {
      ASSERT_EQ(net::listen(receiver, 1), 0);
    }

    socket s(net::socket(net::AF_INET6_WS, type, protocol), nullptr, nullptr, nullptr, false);
    EXPECT_FALSE(s.connect(at, 5000));
    EXPECT_TRUE(s.is_connected());
    net::SOCKET reader = stream ? net::accept(receiver, nullptr, nullptr) : receiver;
    const std::string line = "<14>over ipv6";
    const auto* first = reinterpret_cast<const std::uint8_t*>(line.data());
    EXPECT_EQ(s.write(first, first + line.size()), line.size());
    char buffer[256];
    const int got = net::recv(reader, buffer, sizeof(buffer), 0);
    ASSERT_GT(got, 0);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(got)), line);
    if (reader != receiver) net::closesocket(reader);
    net::closesocket(receiver);
  }
  // Nobody listens on the port any more.
  net::SOCKET probe = net::socket(net::AF_INET6_WS, net::SOCK_STREAM_WS, net::IPPROTO_TCP_WS);
  net::SOCKADDR_IN6 at = Loopback6(0);
  ASSERT_EQ(net::bind(probe, reinterpret_cast<net::SOCKADDR*>(&at), sizeof(at)), 0);
  int length = sizeof(at);
  net::getsockname(probe, reinterpret_cast<net::SOCKADDR*>(&at), &length);
  net::closesocket(probe);
  socket s(net::socket(net::AF_INET6_WS, net::SOCK_STREAM_WS, net::IPPROTO_TCP_WS), nullptr,
           nullptr, nullptr, false);
  EXPECT_THROW(s.connect(at, 5000), error::win32exception);
  EXPECT_FALSE(s.is_connected());
}

TEST(WebSocket, ACompletionOfAnotherKindIsLoggedAndIgnoredAndAClosedSocketWritesNothing) {
  Owner owner;
  Peer peer;
  socket s(NewTcp(), nullptr, &owner, &owner, false);
  logging::testing::ScopedCapture capture("wpx");
  asyncio::operation connect_record(asyncio::operation::connect, 0);
  EXPECT_TRUE(s.on_complete(&connect_record));
  EXPECT_EQ(capture->Count("200 socket("), 1u);
  EXPECT_EQ(capture->Count("invalid socket opcode"), 1u);

  s.close();
  EXPECT_TRUE(s.is_finished());
  int error = 0;
  const std::uint8_t byte = 1;
  EXPECT_EQ(s.write(&byte, &byte + 1, error), 0u);
  EXPECT_EQ(error, static_cast<int>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(capture->Count(") write error: invalid socket: error=0x6"), 1u);
  EXPECT_TRUE(owner.states().empty());
}

}  // namespace
}  // namespace web
