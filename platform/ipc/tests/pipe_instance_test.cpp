#include "platform/ipc/pipe_instance.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/testing/other_account_clients.h"

namespace platform::ipc {
namespace {

using threading::OVERLAPPED;

constexpr wchar_t kInstancePipe[] = L"\\\\.\\pipe\\velta_instances";

class PipeInstanceTest : public platform::testing::HostRootTest {
 protected:
  void TearDown() override {
    for (HANDLE h : handles_) CloseHandle(h);
    if (port_) CloseHandle(port_);
    platform::testing::HostRootTest::TearDown();
  }
  HANDLE Create(DWORD max_instances = PIPE_UNLIMITED_INSTANCES) {
    HANDLE h = CreateNamedPipeW(
        kInstancePipe, PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED,
        PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        max_instances, 4096, 4096, 0, PipeAccess::kEveryone);
    if (h != INVALID_HANDLE_VALUE) {
      handles_.push_back(h);
      port_ = threading::CreateIoCompletionPort(h, port_, handles_.size(), 1);
    }
    return h;
  }
  // The next completion within five seconds.
  bool Next(ULONG_PTR* key, OVERLAPPED** op, DWORD* bytes, DWORD* error) {
    const bool ok = threading::GetQueuedCompletionStatus(port_, bytes, key, op, 5000);
    *error = ok ? ERROR_SUCCESS : GetLastError();
    return *op != nullptr;
  }
  std::vector<HANDLE> handles_;
  HANDLE port_ = nullptr;
};

TEST_F(PipeInstanceTest, ConnectReadLongMessageAndBrokenPipeCompleteOnThePort) {
  HANDLE pipe = Create();
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  OVERLAPPED connect_op, read_op;
  EXPECT_FALSE(ConnectNamedPipe(pipe, &connect_op));
  EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);

  DWORD error = 0;
  PipeConnection client = OpenPipe(kInstancePipe, &error);
  ASSERT_EQ(error, ERROR_SUCCESS);
  ULONG_PTR key = 0;
  OVERLAPPED* op = nullptr;
  DWORD bytes = 0;
  ASSERT_TRUE(Next(&key, &op, &bytes, &error));
  EXPECT_EQ(op, &connect_op);
  EXPECT_EQ(key, 1u);
  EXPECT_EQ(error, ERROR_SUCCESS);
  ULONG pid = 0;
  ASSERT_TRUE(GetNamedPipeClientProcessId(pipe, &pid));
  EXPECT_EQ(pid, static_cast<ULONG>(::getpid()));

  // A pending read completes when the message comes, in two parts when the
  // buffer is short.
  char buffer[8];
  EXPECT_FALSE(ReadPipe(pipe, buffer, sizeof(buffer), nullptr, &read_op));
  EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
  const std::string message = "0123456789abc";
  ASSERT_EQ(client.Write(message.data(), message.size()), ERROR_SUCCESS);
  ASSERT_TRUE(Next(&key, &op, &bytes, &error));
  EXPECT_EQ(op, &read_op);
  EXPECT_EQ(error, ERROR_MORE_DATA);
  EXPECT_EQ(bytes, 8u);
  DWORD read = 0;
  EXPECT_TRUE(ReadPipe(pipe, buffer, sizeof(buffer), &read, &read_op));  // completes at once
  EXPECT_EQ(read, 5u);
  ASSERT_TRUE(Next(&key, &op, &bytes, &error));  // and still queues its completion
  EXPECT_EQ(error, ERROR_SUCCESS);
  EXPECT_EQ(std::string(buffer, bytes), "89abc");

  EXPECT_FALSE(ReadPipe(pipe, buffer, sizeof(buffer), nullptr, &read_op));
  client.Close();
  ASSERT_TRUE(Next(&key, &op, &bytes, &error));
  EXPECT_EQ(error, ERROR_BROKEN_PIPE);

  // After a disconnect the instance takes the next client.
  EXPECT_TRUE(DisconnectNamedPipe(pipe));
  EXPECT_FALSE(ReadPipe(pipe, buffer, sizeof(buffer), nullptr, &read_op));
  EXPECT_EQ(GetLastError(), ERROR_PIPE_LISTENING);
  EXPECT_FALSE(ConnectNamedPipe(pipe, &connect_op));
  PipeConnection second = OpenPipe(kInstancePipe, &error);
  ASSERT_EQ(error, ERROR_SUCCESS);
  ASSERT_TRUE(Next(&key, &op, &bytes, &error));
  EXPECT_EQ(op, &connect_op);
  EXPECT_EQ(error, ERROR_SUCCESS);
}

TEST_F(PipeInstanceTest, ClientsGoToWaitingInstancesAndCloseAbortsPendingOperations) {
  HANDLE first = Create(2);
  HANDLE second = Create(2);
  ASSERT_NE(second, INVALID_HANDLE_VALUE);
  EXPECT_EQ(Create(2), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);

  OVERLAPPED first_op, second_op;
  ConnectNamedPipe(first, &first_op);
  ConnectNamedPipe(second, &second_op);
  EXPECT_FALSE(ConnectNamedPipe(first, &first_op));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
  DWORD error = 0;
  PipeConnection client = OpenPipe(kInstancePipe, &error);
  ULONG_PTR key = 0;
  OVERLAPPED* op = nullptr;
  DWORD bytes = 0;
  ASSERT_TRUE(Next(&key, &op, &bytes, &error));
  EXPECT_EQ(op, &first_op);  // the longest waiting instance

  ASSERT_TRUE(CloseHandle(second));
  handles_.pop_back();
  ASSERT_TRUE(Next(&key, &op, &bytes, &error));
  EXPECT_EQ(op, &second_op);
  EXPECT_EQ(error, ERROR_OPERATION_ABORTED);
}

TEST_F(PipeInstanceTest, OnlyOverlappedInboundMessagePipesAreServed) {
  struct Case {
    DWORD open_mode;
    DWORD pipe_mode;
  } cases[] = {
      {3 | FILE_FLAG_OVERLAPPED, PIPE_TYPE_MESSAGE},    // duplex
      {PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED, 0},  // byte mode
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CreateNamedPipeW(kInstancePipe, c.open_mode, c.pipe_mode, 1, 0, 0, 0,
                               PipeAccess::kEveryone),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
}

// Another account's clients hold at most a quarter of the instances and are
// dropped once they have sent nothing for the deadline; a monitored process
// of the service's account reaches a free instance meanwhile and its report
// is read.
TEST_F(PipeInstanceTest, AnotherAccountHoldsAShareOfTheInstancesAndIdleOnesAreDropped) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client under another account";
  for (const auto& folder : {host_root(), host_root() / "run"}) ::chmod(folder.c_str(), 0755);
  testing::SetIdleClientDeadline(300);
  struct Restore {
    ~Restore() { testing::SetIdleClientDeadline(10'000); }
  } restore;
  constexpr int kInstances = 8;
  // Outlive the test body: a failed assertion leaves operations pending until TearDown.
  static OVERLAPPED ops[kInstances];
  static char buffers[kInstances][64];
  for (int i = 0; i < kInstances; ++i) {
    HANDLE pipe = Create(kInstances);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(ConnectNamedPipe(pipe, &ops[i]));
  }
  // The server's side: each connect is followed by a read, as the product's servers do.
  auto serve = [&](std::vector<DWORD>* broken, std::string* report) {
    ULONG_PTR key = 0;
    OVERLAPPED* op = nullptr;
    DWORD bytes = 0, error = 0;
    if (!Next(&key, &op, &bytes, &error)) return false;
    const std::size_t i = key - 1;
    if (error == ERROR_BROKEN_PIPE) {
      broken->push_back(static_cast<DWORD>(i));
    } else if (bytes > 0) {
      *report = std::string(buffers[i], bytes);
    }
    if (error == ERROR_SUCCESS && bytes == 0)  // connected: read what the client sends
      ReadPipe(handles_[i], buffers[i], sizeof buffers[i], nullptr, &ops[i]);
    return true;
  };
  auto path = PipeSocketPath(kInstancePipe);
  ASSERT_TRUE(path);
  platform::testing::OtherAccountPlan plan(*path, SOCK_SEQPACKET, kInstances);
  plan.expect_closed = kInstances;  // refused at once, or dropped idle
  platform::testing::OtherAccountClients attacker(std::move(plan));
  ASSERT_EQ(attacker.Next(), kInstances);
  // The share of the other account: two connect.
  std::vector<DWORD> broken;
  std::string report;
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(serve(&broken, &report));
  DWORD error = 0;
  PipeConnection monitored = OpenPipe(kInstancePipe, &error);
  ASSERT_EQ(error, ERROR_SUCCESS);
  ASSERT_EQ(monitored.Write("report", 6), ERROR_SUCCESS);
  while (report.empty()) ASSERT_TRUE(serve(&broken, &report));
  EXPECT_EQ(report, "report");
  // The two idle ones are dropped, and the other account sees every one closed.
  while (broken.size() < 2) ASSERT_TRUE(serve(&broken, &report));
  EXPECT_EQ(attacker.Next(), kInstances);
  // The operations still pending end with their instances, while `ops` lives.
  for (HANDLE h : handles_) CloseHandle(h);
  handles_.clear();
}

}  // namespace
}  // namespace platform::ipc
