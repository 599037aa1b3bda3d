/*
 * Talks to a served filter port over a raw socket, without the client library, to send frames that
 * a proper client would not. The fixture creates a port whose callbacks accept connections and
 * echo messages; Connected does the opening exchange of connect and acknowledgement, and the tests
 * then send their own packets. A connection that breaks the protocol must be closed by the server
 * without disturbing the others.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "platform/fltmgr/fltport.h"
#include "platform/fltmgr/port_frames.h"
#include "platform/fltmgr/port_server.h"
#include "platform/fltmgr/port_socket.h"
#include "platform/fltmgr/tests/served_port_fixture.h"

namespace platform::kernel {
namespace {

namespace f = frames;

NTSTATUS Accept(PFLT_PORT, PVOID, PVOID, ULONG, PVOID*) {
  return STATUS_SUCCESS;
}

// Copies no more than the output has room for: 3 bytes of input with room for 8 give back 3.
NTSTATUS Echo(PVOID, PVOID input, ULONG inputLength, PVOID output, ULONG outputLength,
              ULONG* returned) {
  *returned = std::min(inputLength, outputLength);
  std::memcpy(output, input, *returned);
  return STATUS_SUCCESS;
}

// Stops before the connect frame, so a test can choose what to send first. SOCK_SEQPACKET keeps
// packet borders, so one send arrives as one frame.
int ConnectSocket() {
  const std::string path = f::SocketPathFor(u"\\FramePort").string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The extra byte copies the terminating null.
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return fd;
}

class MalformedFrameTest : public ServedPortTest {
 protected:
  void SetUp() override {
    ServedPortTest::SetUp();
    CreatePort(u"\\FramePort", Accept, Echo, 4);
  }
  // Connects and returns the socket after a successful CONNECT_ACK.
  int Connected() {
    const int fd = ConnectSocket();
    EXPECT_TRUE(f::SendPacket(fd, f::Encode(f::Connect{1, false, {}})));
    std::vector<uint8_t> packet;
    EXPECT_TRUE(f::ReceivePacket(fd, &packet));
    auto parsed = f::ParsePacket(packet.data(), packet.size());
    auto ack = parsed ? f::ParseConnectAck(*parsed) : std::nullopt;
    EXPECT_TRUE(ack && ack->hresult == 0);
    return fd;
  }
};

TEST_F(MalformedFrameTest, AMalformedFrameEndsOnlyItsConnection) {
  const std::vector<uint8_t> bad[] = {
      {9, 0, 0, 0, 3, 1},           // length beyond the packet
      {0, 0, 0, 0, 77},             // unknown type
      {4, 0, 0, 0, 2, 0, 0, 0, 0},  // a frame only the server sends
  };
  // Opened before the bad frames are sent and used after them, to show that it outlives the closed
  // connections.
  const int good = Connected();
  for (const auto& packet : bad) {
    const int fd = Connected();
    ASSERT_TRUE(f::SendPacket(fd, packet));
    std::vector<uint8_t> reply;
    EXPECT_FALSE(f::ReceivePacket(fd, &reply));  // the server closed it
    ::close(fd);
  }
  // The other connection still works.
  ASSERT_TRUE(f::SendPacket(good, f::Encode(f::Send{1, 5, 8, {1, 2, 3}})));
  std::vector<uint8_t> packet;
  ASSERT_TRUE(f::ReceivePacket(good, &packet));
  auto parsed = f::ParsePacket(packet.data(), packet.size());
  ASSERT_TRUE(parsed);
  auto done = f::ParseSendDone(*parsed);
  ASSERT_TRUE(done);
  // The reply repeats the call id of the request, which ties it to that send.
  EXPECT_EQ(done->callId, 5u);
  EXPECT_EQ(done->status, 0u);
  EXPECT_EQ(done->output, (std::vector<uint8_t>{1, 2, 3}));
  ::close(good);
}

TEST_F(MalformedFrameTest, TheFirstFrameMustBeAConnect) {
  // Skips the connect exchange, so a send that is otherwise well formed arrives first.
  const int fd = ConnectSocket();
  ASSERT_TRUE(f::SendPacket(fd, f::Encode(f::Send{1, 1, 0, {}})));
  std::vector<uint8_t> packet;
  EXPECT_FALSE(f::ReceivePacket(fd, &packet));
  ::close(fd);
}

}  // namespace
}  // namespace platform::kernel
