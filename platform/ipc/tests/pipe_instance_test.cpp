#include "platform/ipc/pipe_instance.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/testing/host_root_test.h"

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

}  // namespace
}  // namespace platform::ipc
