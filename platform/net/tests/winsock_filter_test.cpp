// Connects, accepts and datagrams of the Winsock substitute under filters of
// the ALE layers, with loopback networks that stand for remote hosts. The
// other ends are plain POSIX sockets, made without the code under test.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/base/testing/host_root_test.h"
#include "platform/net/winsock.h"
#include "platform/wfp/fwpm.h"
#include "platform/wfp/test_control.h"
#include "platform/wfp/testing/filter_set.h"

namespace platform::net {
namespace {

namespace wfp = platform::wfp;

sockaddr_in Host(const char* address, std::uint16_t port) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &in.sin_addr);
  return in;
}

SOCKADDR_IN Windows(const char* address, std::uint16_t port) {
  SOCKADDR_IN in{};
  in.sin_family = AF_INET_WS;
  in.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &in.sin_addr.S_addr);
  return in;
}

// A POSIX socket bound to `address` (port chosen by the host), listening
// when it is a stream socket that should.
struct PosixSocket {
  PosixSocket(int type, const char* address, bool listening) {
    fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in in = Host(address, 0);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in), 0) << address;
    if (listening) {
      EXPECT_EQ(::listen(fd, 8), 0);
    }
    socklen_t length = sizeof in;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &length);
    port = ntohs(in.sin_port);
  }
  ~PosixSocket() { ::close(fd); }
  int fd = -1;
  std::uint16_t port = 0;
};

class WinsockFilterTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    WSADATA data{};
    ASSERT_EQ(WSAStartup(0x0202, &data), 0);
    ASSERT_TRUE(wfp::test::DeclareRemoteStanding({"127.0.10.0/24"}));
    filters_ = std::make_unique<wfp::testing::FilterSet>();
    // The isolation set: everything but loopback blocked both ways, one
    // remote-standing host permitted outbound.
    ASSERT_NE(filters_->BlockAllButLoopback(wfp::FWPM_LAYER_ALE_AUTH_CONNECT_V4), GUID_NULL);
    ASSERT_NE(filters_->BlockAllButLoopback(wfp::FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4), GUID_NULL);
    wfp::testing::FilterSpec permit;
    permit.action = wfp::FWP_ACTION_PERMIT;
    permit.remote = {wfp::testing::V4("127.0.10.5"), 0xFFFFFFFF};
    ASSERT_NE(filters_->Add(permit), GUID_NULL);
  }
  void TearDown() override {
    filters_.reset();
    WSACleanup();
    HostRootTest::TearDown();
  }

  // A blocking connect of a Winsock socket; 0 or the WSA error.
  static int ConnectTo(const char* address, std::uint16_t port) {
    const SOCKET s = socket(AF_INET_WS, SOCK_STREAM_WS, IPPROTO_TCP_WS);
    EXPECT_NE(s, INVALID_SOCKET);
    const SOCKADDR_IN to = Windows(address, port);
    const int rc = connect(s, reinterpret_cast<const SOCKADDR*>(&to), sizeof to);
    const int error = rc == 0 ? 0 : WSAGetLastError();
    closesocket(s);
    return error;
  }

  std::unique_ptr<wfp::testing::FilterSet> filters_;
};

TEST_F(WinsockFilterTest, ConnectsToBlockedRemoteHostsFailWithAccessDenied) {
  PosixSocket loopback(SOCK_STREAM, "127.0.0.1", true);
  PosixSocket permitted(SOCK_STREAM, "127.0.10.5", true);
  PosixSocket blocked(SOCK_STREAM, "127.0.10.6", true);
  EXPECT_EQ(ConnectTo("127.0.0.1", loopback.port), 0);
  EXPECT_EQ(ConnectTo("127.0.10.5", permitted.port), 0);
  EXPECT_EQ(ConnectTo("127.0.10.6", blocked.port), WSAEACCES);
  // Nothing reached the blocked listener.
  pollfd p{blocked.fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);
}

TEST_F(WinsockFilterTest, DatagramsToBlockedRemoteHostsAreRefused) {
  PosixSocket loopback(SOCK_DGRAM, "127.0.0.1", false);
  PosixSocket blocked(SOCK_DGRAM, "127.0.10.6", false);
  const SOCKET s = socket(AF_INET_WS, SOCK_DGRAM_WS, IPPROTO_UDP_WS);
  ASSERT_NE(s, INVALID_SOCKET);
  const SOCKADDR_IN to_blocked = Windows("127.0.10.6", blocked.port);
  EXPECT_EQ(sendto(s, "x", 1, 0, reinterpret_cast<const SOCKADDR*>(&to_blocked), sizeof to_blocked),
            SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEACCES);
  const SOCKADDR_IN to_loopback = Windows("127.0.0.1", loopback.port);
  EXPECT_EQ(
      sendto(s, "y", 1, 0, reinterpret_cast<const SOCKADDR*>(&to_loopback), sizeof to_loopback), 1);
  pollfd p{loopback.fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  char got = 0;
  EXPECT_EQ(::recv(loopback.fd, &got, 1, 0), 1);
  EXPECT_EQ(got, 'y');
  closesocket(s);
}

// A connection from a blocked remote host never reaches the listener: it is
// closed and the accept goes on to the next one.
TEST_F(WinsockFilterTest, AcceptsOnlyWhatTheAcceptLayerPermits) {
  const SOCKET listener = socket(AF_INET_WS, SOCK_STREAM_WS, IPPROTO_TCP_WS);
  ASSERT_NE(listener, INVALID_SOCKET);
  SOCKADDR_IN at = Windows("0.0.0.0", 0);
  ASSERT_EQ(bind(listener, reinterpret_cast<const SOCKADDR*>(&at), sizeof at), 0);
  ASSERT_EQ(listen(listener, 8), 0);
  int length = sizeof at;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<SOCKADDR*>(&at), &length), 0);
  const std::uint16_t port = ntohs(at.sin_port);

  PosixSocket remote(SOCK_STREAM, "127.0.10.6", false);
  sockaddr_in to = Host("127.0.0.1", port);
  ASSERT_EQ(::connect(remote.fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  PosixSocket local(SOCK_STREAM, "127.0.0.1", false);
  ASSERT_EQ(::connect(local.fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);

  SOCKADDR_IN peer{};
  int peer_length = sizeof peer;
  const SOCKET accepted = accept(listener, reinterpret_cast<SOCKADDR*>(&peer), &peer_length);
  ASSERT_NE(accepted, INVALID_SOCKET);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &peer.sin_addr.S_addr, text, sizeof text);
  EXPECT_STREQ(text, "127.0.0.1");
  // The blocked one was closed: its end reads the end of the stream (or a reset).
  pollfd p{remote.fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  char byte = 0;
  EXPECT_LE(::recv(remote.fd, &byte, 1, 0), 0);
  closesocket(accepted);
  closesocket(listener);
}

}  // namespace
}  // namespace platform::net
