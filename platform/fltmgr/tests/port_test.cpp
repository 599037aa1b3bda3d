/*
 * Runs both ends of a filter's communication port in one process: the Flt calls act as the driver,
 * the Filter calls as the user-mode client. The fixture registers a filter and opens \TestPort
 * with three callbacks, which reach the running test through a global pointer. A connect leaves
 * the client port in the shared state, so it has to come before a send from the filter. Tests then
 * send on other threads while the test thread reads, replies or closes, and compare the status
 * each side gets and the number of disconnects.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "platform/base/error.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/fltmgr/fltport.h"
#include "platform/fltmgr/fltuser.h"
#include "platform/kernel/kernel_state.h"
#include "platform/kernel/test_control.h"

namespace platform::kernel {
namespace {

using namespace platform::fltuser;
using platform::threading::CreateIoCompletionPort;
using platform::threading::GetQueuedCompletionStatus;

// What the callbacks and the tests share. The client port is atomic because sender threads load
// it; the two statuses are plain, as a test sets them only between its own calls.
struct PortFixtureState {
  std::atomic<PFLT_PORT> client{nullptr};
  std::atomic<int> disconnects{0};
  std::atomic<ULONG> connectingProcess{0};
  NTSTATUS connectStatus = STATUS_SUCCESS;
  NTSTATUS messageStatus = STATUS_SUCCESS;
};
// The port is created without a cookie of its own, so this is how the callbacks find the test's
// state. It has to be set before the first connect and stay set until the filter is gone, since
// unregistering can still call OnDisconnect.
PortFixtureState* g_port = nullptr;

// A refused connect returns before anything is stored, so the previous client stays. With two
// connections open, the state holds the later one. The cookie is the first ULONG of the context, 7
// from Connect(), and the size check keeps a connect without context from reading through null.
NTSTATUS OnConnect(PFLT_PORT client, PVOID, PVOID context, ULONG size, PVOID* cookie) {
  if (!NT_SUCCESS(g_port->connectStatus)) return g_port->connectStatus;
  g_port->client = client;
  g_port->connectingProcess = KsimHandleToId(PsGetCurrentProcessId());
  *cookie = size >= 4
                ? reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(*static_cast<ULONG*>(context)))
                : nullptr;
  return STATUS_SUCCESS;
}

// Counts and closes nothing, so the client port pointer in the state can still be handed to a send
// after the user side has gone.
void OnDisconnect(PVOID) {
  ++g_port->disconnects;
}

// Echoes the input reversed, with the status the test chose.
NTSTATUS OnMessage(PVOID, PVOID input, ULONG inputLength, PVOID output, ULONG outputLength,
                   ULONG* returned) {
  const ULONG n = std::min(inputLength, outputLength);
  for (ULONG i = 0; i < n; ++i) {
    static_cast<uint8_t*>(output)[i] = static_cast<uint8_t*>(input)[inputLength - 1 - i];
  }
  *returned = n;
  // The output and its length are already set here, so a failing status goes back together with
  // data.
  return g_port->messageStatus;
}

class PortTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    kernel_ = std::make_unique<Kernel>();
    g_port = &state_;
    FLT_REGISTRATION r{};
    r.Size = sizeof r;
    r.Version = FLT_REGISTRATION_VERSION;
    ASSERT_EQ(FltRegisterFilter(&driver_, &r, &filter_), STATUS_SUCCESS);
    PVOID descriptor = nullptr;
    ASSERT_EQ(FltBuildDefaultSecurityDescriptor(&descriptor, FLT_PORT_ALL_ACCESS), STATUS_SUCCESS);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\TestPort");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE,
                               nullptr, descriptor);
    // The last argument allows two connections at a time; ConnectFailures fills both to have a
    // third refused.
    ASSERT_EQ(FltCreateCommunicationPort(filter_, &server_, &attributes, nullptr, OnConnect,
                                         OnDisconnect, OnMessage, 2),
              STATUS_SUCCESS);
    // Not needed once the port exists: ConnectFailures still sees an ordinary user refused by it
    // afterwards.
    FltFreeSecurityDescriptor(descriptor);
  }
  void TearDown() override {
    FltCloseCommunicationPort(server_);
    FltUnregisterFilter(filter_);
    kernel_.reset();
    g_port = nullptr;
    HostRootTest::TearDown();
  }
  // Uses EXPECT because a fatal assertion cannot be used in a function that returns a value; after
  // a failed connect the tests go on with a bad handle.
  HANDLE Connect() {
    HANDLE port = INVALID_HANDLE_VALUE;
    const ULONG context = 7;
    EXPECT_EQ(
        FilterConnectCommunicationPort(L"\\TestPort", 0, &context, sizeof context, nullptr, &port),
        S_OK);
    return port;
  }
  // FltSendMessage on another thread, as the driver sends from its own.
  std::thread SendAsync(std::vector<uint8_t> message, LONGLONG timeout100ns, NTSTATUS* status,
                        std::vector<uint8_t>* reply) {
    // The message is copied into the thread, but status and reply are the caller's and must
    // outlive it; read them only after the join. A negative time-out is relative, in units of 100
    // ns, and 0 passes no time-out, so the send waits without limit.
    return std::thread([this, message, timeout100ns, status, reply]() mutable {
      LARGE_INTEGER timeout;
      timeout.QuadPart = timeout100ns;
      ULONG length = static_cast<ULONG>(reply->size());
      // A copy for this send alone: a test that closes the port through another variable does not
      // clear this one.
      PFLT_PORT client = state_.client.load();
      *status = FltSendMessage(filter_, &client, message.data(), static_cast<ULONG>(message.size()),
                               reply->data(), &length, timeout100ns ? &timeout : nullptr);
      // The length goes in as the room for a reply and comes back as the reply's size, so an
      // 8-byte vector shrinks to 4 when a ULONG is the answer.
      reply->resize(length);
    });
  }

  std::unique_ptr<Kernel> kernel_;
  PortFixtureState state_;
  int driver_ = 0;
  PFLT_FILTER filter_ = nullptr;
  PFLT_PORT server_ = nullptr;
};

struct Buffer {
  FILTER_MESSAGE_HEADER header;
  uint8_t data[64];
};

TEST_F(PortTest, OverlappedReadCompletesOnThePortAndTheKernelGetsTheReply) {
  HANDLE port = Connect();
  HANDLE iocp = CreateIoCompletionPort(port, nullptr, 0x55, 0);
  ASSERT_NE(iocp, nullptr);
  Buffer buffer{};
  OVERLAPPED overlapped{};
  // Started before there is a message, so the read has to stay pending until the sender thread
  // delivers one.
  EXPECT_EQ(FilterGetMessage(port, &buffer.header, sizeof buffer, &overlapped),
            HRESULT_FROM_WIN32(ERROR_IO_PENDING));

  NTSTATUS status = -1;
  std::vector<uint8_t> reply(8);
  std::thread sender = SendAsync({'R', 'p', 'c', 'M'}, -10'000'000LL * 10, &status, &reply);
  DWORD bytes = 0;
  ULONG_PTR key = 0;
  OVERLAPPED* done = nullptr;
  ASSERT_TRUE(GetQueuedCompletionStatus(iocp, &bytes, &key, &done, 10'000));
  EXPECT_EQ(done, &overlapped);
  EXPECT_EQ(key, 0x55u);
  EXPECT_EQ(bytes, sizeof(FILTER_MESSAGE_HEADER) + 4);
  // The room the sender offered, not what the answer will use: 8 here, while 4 bytes go back.
  EXPECT_EQ(buffer.header.ReplyLength, 8u);
  EXPECT_EQ(std::memcmp(buffer.data, "RpcM", 4), 0);

  struct {
    FILTER_REPLY_HEADER header;
    ULONG verdict;
  } answer{{0, buffer.header.MessageId}, 4};
  // 16 bytes of header and 4 of verdict make 20; sizeof answer would be 24, and the sender would
  // get 8 bytes instead of 4.
  const DWORD answerSize = sizeof(FILTER_REPLY_HEADER) + sizeof(ULONG);  // without padding
  EXPECT_EQ(FilterReplyMessage(port, &answer.header, answerSize), S_OK);
  sender.join();
  EXPECT_EQ(status, STATUS_SUCCESS);
  ASSERT_EQ(reply.size(), 4u);
  ULONG verdict = 0;
  std::memcpy(&verdict, reply.data(), 4);
  EXPECT_EQ(verdict, 4u);
  // The same reply again finds nobody waiting.
  EXPECT_EQ(FilterReplyMessage(port, &answer.header, answerSize),
            HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
  platform::CloseHandle(port);
  platform::CloseHandle(iocp);
  EXPECT_EQ(state_.disconnects.load(), 1);
}

TEST_F(PortTest, WithoutAReplyTheSendTimesOutAndALateReplyIsNotFound) {
  HANDLE port = Connect();
  NTSTATUS status = -1;
  std::vector<uint8_t> reply(8);
  std::thread sender = SendAsync({1}, -10'000 * 50, &status, &reply);  // 50 ms
  Buffer buffer{};
  ASSERT_EQ(FilterGetMessage(port, &buffer.header, sizeof buffer, nullptr), S_OK);
  sender.join();
  // Compared exactly, since STATUS_TIMEOUT counts as success to NT_SUCCESS.
  EXPECT_EQ(status, STATUS_TIMEOUT);
  FILTER_REPLY_HEADER late{0, buffer.header.MessageId};
  EXPECT_EQ(FilterReplyMessage(port, &late, sizeof late), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
  platform::CloseHandle(port);
}

TEST_F(PortTest, ClosingTheReaderWhileTheKernelWaitsGivesPortDisconnected) {
  HANDLE port = Connect();
  NTSTATUS status = -1;
  std::vector<uint8_t> reply(8);
  std::thread sender = SendAsync({1}, 0, &status, &reply);  // waits forever
  Buffer buffer{};
  // Taking the message first puts the sender in its wait for a reply, so the close below ends that
  // wait and not the delivery.
  ASSERT_EQ(FilterGetMessage(port, &buffer.header, sizeof buffer, nullptr), S_OK);
  platform::CloseHandle(port);
  sender.join();
  EXPECT_EQ(status, STATUS_PORT_DISCONNECTED);
  // And a send to the closed client fails at once.
  PFLT_PORT client = state_.client.load();
  ULONG length = 0;
  EXPECT_EQ(FltSendMessage(filter_, &client, buffer.data, 1, nullptr, &length, nullptr),
            STATUS_PORT_DISCONNECTED);
}

TEST_F(PortTest, FilterClosingTheClientPortCancelsTheWait) {
  HANDLE port = Connect();
  NTSTATUS status = -1;
  std::vector<uint8_t> reply(8);
  std::thread sender = SendAsync({1}, 0, &status, &reply);
  Buffer buffer{};
  ASSERT_EQ(FilterGetMessage(port, &buffer.header, sizeof buffer, nullptr), S_OK);
  PFLT_PORT client = state_.client.load();
  FltCloseClientPort(filter_, &client);
  EXPECT_EQ(client, nullptr);
  sender.join();
  // The status tells the sender which side closed: cancelled for the filter, disconnected for the
  // reader.
  EXPECT_EQ(status, STATUS_CANCELLED);
  EXPECT_EQ(FilterGetMessage(port, &buffer.header, sizeof buffer, nullptr),
            HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE));
  platform::CloseHandle(port);
  // The filter closed this connection itself, so it is not told of it, not even when the user
  // handle goes.
  EXPECT_EQ(state_.disconnects.load(), 0);
}

// Sends on other threads read the filter's port variable while the filter
// closes the port through it: each send finds the port open or closed,
// never a half-cleared variable or a port already gone.
TEST_F(PortTest, SendsRacingTheFilterClosingTheClientPortFindItOpenOrClosed) {
  for (int round = 0; round < 50; ++round) {
    HANDLE port = Connect();
    // One variable for the four senders and the close, unlike SendAsync with its copies; sharing
    // it is what makes the race.
    PFLT_PORT shared = state_.client.load();
    std::atomic<int> delivered{0};
    std::vector<std::thread> senders;
    for (int i = 0; i < 4; ++i) {
      senders.emplace_back([&] {
        uint8_t byte = 1;
        LARGE_INTEGER timeout;
        timeout.QuadPart = -10'000'000;
        for (;;) {
          const NTSTATUS status =
              FltSendMessage(filter_, &shared, &byte, 1, nullptr, nullptr, &timeout);
          if (status != STATUS_SUCCESS) {
            // Which of the two comes back depends on where the close catches the send. A time-out,
            // after 1 second, would fail the test.
            EXPECT_TRUE(status == STATUS_CANCELLED || status == STATUS_PORT_DISCONNECTED)
                << std::hex << status;
            return;
          }
          ++delivered;
        }
      });
    }
    while (delivered < 8) std::this_thread::yield();
    // Eight deliveries have been counted by now, so the close lands among running sends and not
    // before they start.
    FltCloseClientPort(filter_, &shared);
    for (auto& t : senders) t.join();
    EXPECT_EQ(shared, nullptr);
    platform::CloseHandle(port);
  }
}

// A filter that goes is told of every connection still open, once: the
// user-mode close afterwards does not tell it again.
TEST_F(PortTest, UnregisteringTellsTheFilterOfOpenConnectionsOnce) {
  HANDLE open = Connect();
  HANDLE closed = Connect();
  platform::CloseHandle(closed);
  EXPECT_EQ(state_.disconnects.load(), 1);
  FltCloseCommunicationPort(server_);
  FltUnregisterFilter(filter_);
  EXPECT_EQ(state_.disconnects.load(), 2);
  Buffer buffer{};
  EXPECT_EQ(FilterGetMessage(open, &buffer.header, sizeof buffer, nullptr),
            HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE));
  platform::CloseHandle(open);
  EXPECT_EQ(state_.disconnects.load(), 2);
  // TearDown unregisters filter_ again, so it needs a live one.
  FLT_REGISTRATION r{};
  r.Size = sizeof r;
  r.Version = FLT_REGISTRATION_VERSION;
  ASSERT_EQ(FltRegisterFilter(&driver_, &r, &filter_), STATUS_SUCCESS);
}

TEST_F(PortTest, AMessageLargerThanTheBufferStaysQueued) {
  HANDLE port = Connect();
  HANDLE iocp = CreateIoCompletionPort(port, nullptr, 1, 0);
  PFLT_PORT client = state_.client.load();
  std::vector<uint8_t> big(40, 0xAB);
  // Without a reply buffer the send returns once the message is queued; no read has been started
  // yet.
  ASSERT_EQ(FltSendMessage(filter_, &client, big.data(), 40, nullptr, nullptr, nullptr),
            STATUS_SUCCESS);
  struct {
    FILTER_MESSAGE_HEADER header;
    uint8_t data[8];
  } small{};
  OVERLAPPED overlapped{};
  EXPECT_EQ(FilterGetMessage(port, &small.header, sizeof small, &overlapped),
            HRESULT_FROM_WIN32(ERROR_IO_PENDING));
  DWORD bytes = 0;
  ULONG_PTR key = 0;
  OVERLAPPED* done = nullptr;
  // False with an OVERLAPPED returned means a failed read was dequeued; a time-out would leave
  // done null.
  EXPECT_FALSE(GetQueuedCompletionStatus(iocp, &bytes, &key, &done, 10'000));
  EXPECT_EQ(platform::GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(done, &overlapped);
  // The byte count is the size needed, header plus 40, though the buffer has room for only 8 after
  // the header. A caller can size its next read from it.
  EXPECT_EQ(bytes, sizeof(FILTER_MESSAGE_HEADER) + 40);
  Buffer buffer{};
  ASSERT_EQ(FilterGetMessage(port, &buffer.header, sizeof buffer, nullptr), S_OK);
  EXPECT_EQ(buffer.data[39], 0xAB);
  platform::CloseHandle(port);
  platform::CloseHandle(iocp);
}

TEST_F(PortTest, SendMessageMapsTheCallbackStatusAndStillDeliversOutput) {
  HANDLE port = Connect();
  struct Case {
    NTSTATUS status;
    HRESULT hr;
  } cases[] = {
      {STATUS_SUCCESS, S_OK},
      {STATUS_PARTIAL_COPY, static_cast<HRESULT>(0x8007012Bu)},
      {STATUS_ACCESS_DENIED, static_cast<HRESULT>(0x80070005u)},
  };
  for (const auto& c : cases) {
    // The low half of each failing HRESULT is the Win32 error for the callback's status: 0x12B is
    // 299, a partial copy, and 5 is access denied. OnMessage reverses 1, 2, 3, so the first output
    // byte is 3 whatever the status.
    state_.messageStatus = c.status;
    const uint8_t input[] = {1, 2, 3};
    uint8_t output[3] = {};
    DWORD returned = 0;
    EXPECT_EQ(FilterSendMessage(port, input, 3, output, 3, &returned), c.hr);
    EXPECT_EQ(returned, 3u);
    EXPECT_EQ(output[0], 3);
  }
  platform::CloseHandle(port);
}

TEST_F(PortTest, ConnectFailures) {
  HANDLE a = Connect();
  HANDLE b = Connect();
  HANDLE port = nullptr;
  // Both places are taken by a and b, so this is refused for the count: 0x4D6 is 1238, the
  // connection limit.
  EXPECT_EQ(FilterConnectCommunicationPort(L"\\TestPort", 0, nullptr, 0, nullptr, &port),
            static_cast<HRESULT>(0x800704D6u));
  EXPECT_EQ(FilterConnectCommunicationPort(L"\\NoSuchPort", 0, nullptr, 0, nullptr, &port),
            static_cast<HRESULT>(0x80070002u));
  // Frees a place, or the connects below could be refused for the count and would not test the
  // descriptor or the callback.
  platform::CloseHandle(b);

  // A program of an ordinary user is refused by the default descriptor.
  test::ProcessStart start;
  start.imagePath = u"\\Device\\HarddiskVolume1\\app.exe";
  start.identity = platform::security::Identity{1000, 1000, {}, 0};
  auto process = test::StartProcess(start);
  ASSERT_EQ(process.status, STATUS_SUCCESS);
  {
    PETHREAD thread = nullptr;
    ASSERT_EQ(PsLookupThreadByThreadId(KsimIdToHandle(process.threadId), &thread), STATUS_SUCCESS);
    // Within this block the test thread acts as the started process's thread in user mode, so the
    // connect is checked against that identity.
    KsimScopedContext context(thread, UserMode);
    EXPECT_EQ(FilterConnectCommunicationPort(L"\\TestPort", 0, nullptr, 0, nullptr, &port),
              static_cast<HRESULT>(0x80070005u));
    ObDereferenceObject(thread);
  }
  // Back in the test's own context, which the descriptor lets in, the same HRESULT now comes from
  // OnConnect's refusal.
  state_.connectStatus = STATUS_ACCESS_DENIED;
  EXPECT_EQ(FilterConnectCommunicationPort(L"\\TestPort", 0, nullptr, 0, nullptr, &port),
            static_cast<HRESULT>(0x80070005u));
  platform::CloseHandle(a);
}

}  // namespace
}  // namespace platform::kernel
