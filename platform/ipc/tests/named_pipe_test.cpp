/*
 * Checks the pipe client and server against real sockets under a test host root: name mapping,
 * message boundaries, error codes, peer credentials, socket modes and the life of a name. Most
 * tests build a server with MakeServer and get both ends from Connect, all on one thread. That
 * works because a client's open completes once it is in the server's backlog, before Accept is
 * called.
 */
#include "platform/ipc/named_pipe.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <vector>

#include "platform/base/host_root.h"
#include "platform/base/process_info.h"
#include "platform/base/testing/host_root_test.h"

namespace platform::ipc {
namespace {

constexpr wchar_t kPipe[] = L"\\\\.\\pipe\\velta_test";

class NamedPipeTest : public platform::testing::HostRootTest {
 protected:
  NamedPipeServer MakeServer(int max_pending = 8, PipeAccess access = PipeAccess::kOwnerOnly) {
    // Starts as a failure, so a Create that leaves the error unset does not pass.
    DWORD error = ERROR_GEN_FAILURE;
    auto server = NamedPipeServer::Create(kPipe, access, &error, max_pending);
    EXPECT_EQ(error, ERROR_SUCCESS);
    return server;
  }
  // Returns the client end first and the server's end second. The open must come before Accept,
  // which would otherwise wait out its 1000 ms with nobody to connect.
  std::pair<PipeConnection, PipeConnection> Connect(NamedPipeServer& server) {
    DWORD error = ERROR_GEN_FAILURE;
    auto client = OpenPipe(kPipe, &error);
    EXPECT_EQ(error, ERROR_SUCCESS);
    auto accepted = server.Accept(1000, &error);
    EXPECT_EQ(error, ERROR_SUCCESS);
    return {std::move(client), std::move(accepted)};
  }
};

TEST(PipeSocketPath, MapsLocalNamesAndRejectsOthers) {
  struct Case {
    const wchar_t* name;
    DWORD error;
  };
  // The names cover a prefix in another case, a remote server, an empty name, a parent directory,
  // a slash inside the name, and paths that are not pipes.
  const Case cases[] = {
      {L"\\\\.\\pipe\\ummon", ERROR_SUCCESS},      {L"\\\\.\\PIPE\\oav", ERROR_SUCCESS},
      {L"\\\\server\\pipe\\x", ERROR_BAD_NETPATH}, {L"\\\\.\\pipe\\", ERROR_INVALID_NAME},
      {L"\\\\.\\pipe\\..", ERROR_INVALID_NAME},    {L"\\\\.\\pipe\\a/b", ERROR_INVALID_NAME},
      {L"C:\\pipe\\x", ERROR_INVALID_NAME},        {L"\\\\.\\mailslot\\x", ERROR_INVALID_NAME},
  };
  for (const auto& c : cases) {
    // An arbitrary start value that matches no expected code, so each call must set the error, on
    // success too.
    DWORD error = 12345;
    auto path = PipeSocketPath(c.name, &error);
    EXPECT_EQ(error, c.error) << ::testing::PrintToString(std::wstring(c.name));
    EXPECT_EQ(path.has_value(), c.error == ERROR_SUCCESS);
  }
  EXPECT_EQ(PipeSocketPath(L"\\\\.\\pipe\\ummon")->filename(), "ummon");
}

TEST_F(NamedPipeTest, MissingPipeIsFileNotFound) {
  DWORD error = 0;
  EXPECT_FALSE(OpenPipe(kPipe, &error));
  EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
  // A missing name is reported as such, not as ERROR_SEM_TIMEOUT after the 10 ms.
  EXPECT_EQ(WaitNamedPipe(kPipe, 10), ERROR_FILE_NOT_FOUND);
}

TEST_F(NamedPipeTest, SocketWithoutListenerIsFileNotFoundAndIsReplacedByNewServer) {
  // A file left where the socket should be (a server that died) has no listener.
  auto path = *PipeSocketPath(kPipe);
  std::filesystem::create_directories(path.parent_path());
  { std::ofstream(path.string()) << "x"; }
  DWORD error = 0;
  EXPECT_FALSE(OpenPipe(kPipe, &error));
  EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
  // MakeServer itself expects ERROR_SUCCESS, so the plain file in the socket's place must not stop
  // the new server.
  auto server = MakeServer();
  EXPECT_TRUE(server.valid());
}

TEST_F(NamedPipeTest, MessagesKeepTheirBoundaries) {
  auto server = MakeServer();
  auto [client, peer] = Connect(server);
  // All three are written before the first read. On a byte stream they could run together; the
  // 3000-byte one and the one with a tab and a newline show that neither length nor content splits
  // a message.
  const std::vector<std::string> sent = {"first", std::string(3000, 'x'), "a\tb\nc"};
  for (const auto& m : sent) ASSERT_EQ(client.Write(m.data(), m.size()), ERROR_SUCCESS);
  for (const auto& m : sent) {
    std::string got;
    ASSERT_EQ(peer.ReadMessage(&got, 1000), ERROR_SUCCESS);
    EXPECT_EQ(got, m);
  }
}

TEST_F(NamedPipeTest, ShortBufferGivesMoreDataThenTheRest) {
  auto server = MakeServer();
  auto [client, peer] = Connect(server);
  ASSERT_EQ(client.Write("0123456789", 10), ERROR_SUCCESS);
  ASSERT_EQ(client.Write("next", 4), ERROR_SUCCESS);
  char buffer[4];
  std::size_t read = 0;
  // Ten bytes through a 4-byte buffer come as "0123", "4567" and "89". The first two reads report
  // ERROR_MORE_DATA and the third succeeds with 2 bytes, without taking any of "next".
  EXPECT_EQ(peer.Read(buffer, sizeof(buffer), &read, 1000), ERROR_MORE_DATA);
  EXPECT_EQ(std::string(buffer, read), "0123");
  EXPECT_EQ(peer.Read(buffer, sizeof(buffer), &read, 1000), ERROR_MORE_DATA);
  EXPECT_EQ(peer.Read(buffer, sizeof(buffer), &read, 1000), ERROR_SUCCESS);
  EXPECT_EQ(std::string(buffer, read), "89");
  // A message that fills the buffer exactly is complete, so this is ERROR_SUCCESS and not
  // ERROR_MORE_DATA.
  EXPECT_EQ(peer.Read(buffer, sizeof(buffer), &read, 1000), ERROR_SUCCESS);
  EXPECT_EQ(std::string(buffer, read), "next");
}

TEST_F(NamedPipeTest, ClosedPeerIsBrokenPipeOnBothSides) {
  auto server = MakeServer();
  auto [client, peer] = Connect(server);
  peer.Close();
  EXPECT_EQ(client.Write("x", 1), ERROR_BROKEN_PIPE);
  // A fresh pair from the same server, because the first one has already lost an end.
  auto [client2, peer2] = Connect(server);
  client2.Close();
  std::string got;
  EXPECT_EQ(peer2.ReadMessage(&got, 1000), ERROR_BROKEN_PIPE);
}

TEST_F(NamedPipeTest, FullBacklogIsPipeBusy) {
  auto server = MakeServer(/*max_pending=*/0);
  // Keeps the clients open, so that they go on occupying the backlog.
  std::vector<PipeConnection> clients;
  DWORD error = ERROR_SUCCESS;
  // The kernel admits max_pending + 1 waiting clients; the next one is busy.
  for (int i = 0; i < 4 && error == ERROR_SUCCESS; ++i) {
    auto c = OpenPipe(kPipe, &error);
    if (c) clients.push_back(std::move(c));
  }
  EXPECT_EQ(error, ERROR_PIPE_BUSY);
  // A busy pipe still exists, so the wait succeeds even though an open at this moment would be
  // refused.
  EXPECT_EQ(WaitNamedPipe(kPipe, 10), ERROR_SUCCESS);
  // Once the server takes a client, another one gets in.
  auto accepted = server.Accept(1000, &error);
  ASSERT_EQ(error, ERROR_SUCCESS);
  EXPECT_TRUE(OpenPipe(kPipe, &error));
  EXPECT_EQ(error, ERROR_SUCCESS);
}

TEST_F(NamedPipeTest, PeerCredentialsNameThisProcess) {
  auto server = MakeServer();
  auto [client, peer] = Connect(server);
  PeerCredentials cred;
  ASSERT_EQ(client.GetPeerCredentials(&cred), ERROR_SUCCESS);
  // Both ends belong to the test process, so its own ids are expected.
  EXPECT_EQ(cred.uid, GetCurrentUserId());
  EXPECT_EQ(cred.pid, GetCurrentProcessId());
  EXPECT_TRUE(client.PeerIsSameUserOrSystem());
  EXPECT_TRUE(peer.PeerIsSameUserOrSystem());
}

TEST_F(NamedPipeTest, SocketModeFollowsAccess) {
  struct Case {
    PipeAccess access;
    mode_t mode;
  };
  for (const Case& c : {Case{PipeAccess::kOwnerOnly, 0600}, Case{PipeAccess::kEveryone, 0666}}) {
    // Each round's server goes out of scope before the next is made, which frees the name for it.
    auto server = MakeServer(8, c.access);
    struct stat st {};
    ASSERT_EQ(::stat(PipeSocketPath(kPipe)->c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, c.mode);
  }
}

TEST_F(NamedPipeTest, SecondLiveServerOnTheNameIsRefused) {
  auto server = MakeServer();
  DWORD error = 0;
  // The first server must still be alive here; a name whose server is gone would be taken over
  // instead.
  auto second = NamedPipeServer::Create(kPipe, PipeAccess::kOwnerOnly, &error);
  EXPECT_FALSE(second.valid());
  EXPECT_EQ(error, ERROR_PIPE_BUSY);
}

TEST_F(NamedPipeTest, ClosingTheServerRemovesTheName) {
  auto server = MakeServer();
  server.Close();
  DWORD error = 0;
  EXPECT_FALSE(OpenPipe(kPipe, &error));
  // The same code as for a pipe that was never created, so clients cannot tell the two apart.
  EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
}

}  // namespace
}  // namespace platform::ipc
