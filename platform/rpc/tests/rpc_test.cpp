#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/base/testing/host_root_test.h"
#include "platform/rpc/marshal.h"
#include "platform/rpc/rpc.h"
#include "platform/rpc/server.h"
#include "platform/threading/sync.h"

namespace platform::rpc {
namespace {

const InterfaceId kEcho{*ParseGuid(std::wstring_view(L"7DEEFA40-CFD6-4B75-A695-D2B3916D93DA")), 1,
                        0};
const InterfaceId kOther{*ParseGuid(std::wstring_view(L"11111111-2222-3333-4444-555555555555")), 1,
                         0};

RPC_STATUS Echo(const CallContext& call, const std::vector<std::uint8_t>& in,
                std::vector<std::uint8_t>* out) {
  if (call.procedure == 1) return 0x20000001;  // a fault code of the interface
  Writer w;
  w.U16(call.procedure).U32(call.caller.uid).U32(call.caller.pid).Raw(in.data(), in.size());
  *out = w.take();
  return RPC_S_OK;
}

class RpcTest : public platform::testing::HostRootTest {
 protected:
  void TearDown() override {
    testing::ResetRuntime();
    HostRootTest::TearDown();
  }
  BindingHandle Bind(const wchar_t* endpoint) {
    std::wstring text;
    EXPECT_EQ(RpcStringBindingCompose(nullptr, L"ncalrpc", nullptr, endpoint, nullptr, &text),
              RPC_S_OK);
    BindingHandle binding;
    EXPECT_EQ(RpcBindingFromStringBinding(text, &binding), RPC_S_OK);
    return binding;
  }
};

TEST_F(RpcTest, StringBindingsComposeAndParse) {
  std::wstring text;
  ASSERT_EQ(RpcStringBindingCompose(L"7DEEFA40-CFD6-4B75-A695-D2B3916D93DA", L"ncalrpc", nullptr,
                                    L"velta", nullptr, &text),
            RPC_S_OK);
  EXPECT_EQ(text, L"7DEEFA40-CFD6-4B75-A695-D2B3916D93DA@ncalrpc:[velta]");
  BindingHandle binding;
  ASSERT_EQ(RpcBindingFromStringBinding(text, &binding), RPC_S_OK);
  EXPECT_EQ(BindingEndpoint(binding), L"velta");
  EXPECT_EQ(BindingObject(binding), kEcho.uuid);
  struct Case {
    const wchar_t* text;
    RPC_STATUS expected;
  } cases[] = {
      {L"ncalrpc:[velta,Security=Impersonation]", RPC_S_OK},
      {L"ncacn_ip_tcp:host[135]", RPC_S_PROTSEQ_NOT_SUPPORTED},
      {L"not-a-uuid@ncalrpc:[velta]", RPC_S_INVALID_STRING_UUID},
      {L"velta", RPC_S_INVALID_STRING_BINDING},
      {L"ncalrpc:", RPC_S_INVALID_ENDPOINT_FORMAT},
      {L"ncalrpc:[../../etc]", RPC_S_INVALID_ENDPOINT_FORMAT},
      {L"ncalrpc:[a/b]", RPC_S_INVALID_ENDPOINT_FORMAT},
      {L"ncalrpc:otherhost[velta]", RPC_S_INVALID_NET_ADDR},
  };
  for (const auto& c : cases) {
    BindingHandle b;
    EXPECT_EQ(RpcBindingFromStringBinding(c.text, &b), c.expected) << c.text;
  }
  EXPECT_EQ(RpcBindingFree(&binding), RPC_S_OK);
  EXPECT_EQ(binding, nullptr);
}

TEST_F(RpcTest, CallsReachTheServerWithTheCallerIdentity) {
  Server server(L"echo");
  ASSERT_EQ(server.RegisterInterface(kEcho, Echo), RPC_S_OK);
  ASSERT_EQ(server.Listen(), RPC_S_OK);
  struct stat st {};
  ASSERT_EQ(stat((host_root() / "run" / "rpc" / "echo").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream info(host_root() / "run" / "rpc" / "echo.info");
  std::string first;
  std::getline(info, first);
  EXPECT_EQ(first, "pid=" + std::to_string(getpid()));

  BindingHandle binding = Bind(L"echo");
  std::vector<std::uint8_t> out;
  ASSERT_EQ(RpcCall(binding, kEcho, 7, nullptr, {0xAA, 0xBB}, &out), RPC_S_OK);
  Writer expected;
  expected.U16(7)
      .U32(static_cast<std::uint32_t>(geteuid()))
      .U32(static_cast<std::uint32_t>(getpid()))
      .U8(0xAA)
      .U8(0xBB);
  EXPECT_EQ(out, expected.data());
  EXPECT_EQ(RpcCall(binding, kEcho, 1, nullptr, {}, &out), 0x20000001u);
  EXPECT_EQ(RpcCall(binding, kOther, 0, nullptr, {}, &out), RPC_S_UNKNOWN_IF);
  EXPECT_EQ(RpcCall(binding, kEcho, 2, nullptr, {}, &out), RPC_S_OK);  // binds again

  EndpointHolder holder;
  ASSERT_EQ(QueryEndpointHolder(L"echo", &holder), RPC_S_OK);
  EXPECT_EQ(holder.pid, static_cast<std::uint32_t>(getpid()));

  server.Stop();
  // The kept connection went with the server; nobody listens any more.
  EXPECT_EQ(RpcCall(binding, kEcho, 2, nullptr, {}, &out), RPC_S_SERVER_UNAVAILABLE);
  EXPECT_FALSE(std::filesystem::exists(host_root() / "run" / "rpc" / "echo"));
}

TEST_F(RpcTest, NoListenerAndRefusedBind) {
  BindingHandle binding = Bind(L"nobody");
  std::vector<std::uint8_t> out;
  EXPECT_EQ(RpcCall(binding, kEcho, 0, nullptr, {}, &out), RPC_S_SERVER_UNAVAILABLE);
  EndpointHolder holder;
  EXPECT_EQ(QueryEndpointHolder(L"nobody", &holder), RPC_S_SERVER_UNAVAILABLE);

  Server server(L"guarded");
  server.RegisterInterface(kEcho, Echo, [](const security::Identity&) { return false; });
  ASSERT_EQ(server.Listen(), RPC_S_OK);
  BindingHandle guarded = Bind(L"guarded");
  EXPECT_EQ(RpcCall(guarded, kEcho, 0, nullptr, {}, &out), ERROR_ACCESS_DENIED);
}

TEST_F(RpcTest, UnregisteredInterfaceRefusesLaterCalls) {
  Server server(L"unreg");
  ASSERT_EQ(server.RegisterInterface(kEcho, Echo), RPC_S_OK);
  ASSERT_EQ(server.Listen(), RPC_S_OK);
  BindingHandle bound = Bind(L"unreg");
  std::vector<std::uint8_t> out;
  ASSERT_EQ(RpcCall(bound, kEcho, 0, nullptr, {}, &out), RPC_S_OK);
  EXPECT_EQ(server.UnregisterInterface(kEcho), RPC_S_OK);
  EXPECT_EQ(server.UnregisterInterface(kEcho), RPC_S_UNKNOWN_IF);
  // Both a connection bound before and a new one are refused.
  EXPECT_EQ(RpcCall(bound, kEcho, 0, nullptr, {}, &out), RPC_S_UNKNOWN_IF);
  BindingHandle fresh = Bind(L"unreg");
  EXPECT_EQ(RpcCall(fresh, kEcho, 0, nullptr, {}, &out), RPC_S_UNKNOWN_IF);
}

TEST_F(RpcTest, ServersOfOneProcessShareAnEndpointAndStaleSocketsAreReplaced) {
  Server first(L"velta");
  first.RegisterInterface(kEcho, Echo);
  ASSERT_EQ(first.Listen(), RPC_S_OK);
  Server second(L"velta");
  second.RegisterInterface(kOther, Echo);
  EXPECT_EQ(second.Listen(), RPC_S_OK);
  BindingHandle binding = Bind(L"velta");
  std::vector<std::uint8_t> out;
  EXPECT_EQ(RpcCall(binding, kEcho, 0, nullptr, {}, &out), RPC_S_OK);
  EXPECT_EQ(RpcCall(binding, kOther, 0, nullptr, {}, &out), RPC_S_OK);
  // The first one's interface goes with it; the endpoint stays for the second.
  first.Stop();
  EXPECT_EQ(RpcCall(binding, kEcho, 0, nullptr, {}, &out), RPC_S_UNKNOWN_IF);
  EXPECT_EQ(RpcCall(binding, kOther, 0, nullptr, {}, &out), RPC_S_OK);
  second.Stop();
  EXPECT_EQ(RpcCall(binding, kOther, 0, nullptr, {}, &out), RPC_S_SERVER_UNAVAILABLE);

  // A socket file whose server died: nobody listens, so it is taken over.
  std::string path = (host_root() / "run" / "rpc" / "velta").string();
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  close(fd);
  EXPECT_EQ(second.Listen(), RPC_S_OK);
}

TEST_F(RpcTest, LargeParametersAndRepliesCrossIntact) {
  Server server(L"echo");
  ASSERT_EQ(server.RegisterInterface(kEcho, Echo), RPC_S_OK);
  ASSERT_EQ(server.Listen(), RPC_S_OK);
  BindingHandle binding = Bind(L"echo");
  // Frames are read in steps: sizes on either side of a step, and many steps.
  for (std::size_t size :
       {std::size_t{65535 - 23}, std::size_t{65536 - 23}, std::size_t{(3 << 20) + 7}}) {
    SCOPED_TRACE(size);
    std::vector<std::uint8_t> in(size);
    for (std::size_t i = 0; i < size; ++i) in[i] = static_cast<std::uint8_t>(i * 7 + (i >> 16));
    std::vector<std::uint8_t> out;
    ASSERT_EQ(RpcCall(binding, kEcho, 9, nullptr, in, &out), RPC_S_OK);
    ASSERT_EQ(out.size(), 10 + size);
    EXPECT_TRUE(std::equal(in.begin(), in.end(), out.begin() + 10));
  }
}

TEST_F(RpcTest, OversizedOrUnknownFramesEndTheConnection) {
  Server server(L"echo");
  server.RegisterInterface(kEcho, Echo);
  ASSERT_EQ(server.Listen(), RPC_S_OK);
  std::string path = (host_root() / "run" / "rpc" / "echo").string();
  for (std::vector<std::uint8_t> frame : {std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0x7F, 4},
                                          std::vector<std::uint8_t>{1, 0, 0, 0, 0x99},
                                          std::vector<std::uint8_t>{5, 0, 0, 0, 1, 1, 2, 3, 4}}) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(write(fd, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
    char byte;
    EXPECT_EQ(read(fd, &byte, 1), 0);  // closed without an answer
    close(fd);
  }
}

}  // namespace
}  // namespace platform::rpc

namespace platform::rpc {
namespace {

// A server whose procedure 5 waits until the test lets it go.
class AsyncRpcTest : public RpcTest {
 protected:
  void SetUp() override {
    RpcTest::SetUp();
    server_ = std::make_unique<Server>(L"async");
    ASSERT_EQ(
        server_->RegisterInterface(kEcho,
                                   [this](const CallContext& call, const auto& in, auto* out) {
                                     if (call.procedure == 5) {
                                       std::unique_lock lock(mutex_);
                                       ++holding_;
                                       cv_.notify_all();
                                       cv_.wait(lock, [this] { return released_; });
                                     }
                                     return Echo(call, in, out);
                                   }),
        RPC_S_OK);
    ASSERT_EQ(server_->Listen(), RPC_S_OK);
    event_ = threading::CreateEvent(false, false);
    ASSERT_EQ(RpcAsyncInitializeHandle(&state_), RPC_S_OK);
    state_.Event = event_;
  }
  void TearDown() override {
    Release();
    server_->Stop();
    server_.reset();
    CloseHandle(event_);
    RpcTest::TearDown();
  }
  void Release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }

  std::unique_ptr<Server> server_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
  int holding_ = 0;  // calls of procedure 5 that came in
  HANDLE event_ = nullptr;
  RPC_ASYNC_STATE state_;
};

TEST_F(AsyncRpcTest, ACompletedCallSignalsItsEventAndHandsBackTheResult) {
  BindingHandle binding = Bind(L"async");
  ASSERT_EQ(RpcAsyncCallStart(&state_, binding, kEcho, 3, nullptr, {0x42}), RPC_S_OK);
  EXPECT_EQ(RpcAsyncCallStart(&state_, binding, kEcho, 3, nullptr, {}), RPC_S_INVALID_ASYNC_CALL);
  ASSERT_EQ(threading::WaitForSingleObject(event_, 10'000), threading::WAIT_OBJECT_0);
  std::vector<std::uint8_t> out;
  ASSERT_EQ(RpcAsyncCompleteCall(&state_, &out), RPC_S_OK);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), 0x42);
  // The state is free again; a fault code comes back as the call's status.
  ASSERT_EQ(RpcAsyncCallStart(&state_, binding, kEcho, 1, nullptr, {}), RPC_S_OK);
  ASSERT_EQ(threading::WaitForSingleObject(event_, 10'000), threading::WAIT_OBJECT_0);
  EXPECT_EQ(RpcAsyncCompleteCall(&state_, &out), 0x20000001u);
}

TEST_F(AsyncRpcTest, AnAbortiveCancelEndsAPendingCallAtOnce) {
  BindingHandle binding = Bind(L"async");
  ASSERT_EQ(RpcAsyncCallStart(&state_, binding, kEcho, 5, nullptr, {}), RPC_S_OK);
  EXPECT_EQ(threading::WaitForSingleObject(event_, 20), static_cast<DWORD>(WAIT_TIMEOUT));
  std::vector<std::uint8_t> out;
  EXPECT_EQ(RpcAsyncCompleteCall(&state_, &out), RPC_S_ASYNC_CALL_PENDING);
  EXPECT_EQ(RpcAsyncCancelCall(&state_, true), RPC_S_OK);
  EXPECT_EQ(RpcAsyncCompleteCall(&state_, &out), RPC_S_CALL_CANCELLED);
  // The server still works for other calls on the same binding.
  Release();
  EXPECT_EQ(RpcCall(binding, kEcho, 3, nullptr, {}, &out), RPC_S_OK);
}

TEST_F(AsyncRpcTest, StartFailsAtOnceWithoutAServerOrAState) {
  BindingHandle nobody = Bind(L"nobody");
  EXPECT_EQ(RpcAsyncCallStart(&state_, nobody, kEcho, 0, nullptr, {}), RPC_S_SERVER_UNAVAILABLE);
  EXPECT_EQ(RpcAsyncCompleteCall(&state_, nullptr), RPC_S_INVALID_ASYNC_CALL);
  EXPECT_EQ(RpcAsyncInitializeHandle(nullptr), RPC_S_INVALID_ASYNC_HANDLE);
  RPC_ASYNC_STATE uninitialised;
  EXPECT_EQ(RpcAsyncCallStart(&uninitialised, nobody, kEcho, 0, nullptr, {}),
            RPC_S_INVALID_ASYNC_HANDLE);
}

}  // namespace
}  // namespace platform::rpc

namespace platform::rpc {
namespace {

TEST_F(AsyncRpcTest, AConnectionKeptFromAnEarlierCallIsDroppedWhenTheServerRestarted) {
  BindingHandle binding = Bind(L"async");
  std::vector<std::uint8_t> out;
  ASSERT_EQ(RpcAsyncCallStart(&state_, binding, kEcho, 3, nullptr, {0x01}), RPC_S_OK);
  ASSERT_EQ(threading::WaitForSingleObject(event_, 10'000), threading::WAIT_OBJECT_0);
  ASSERT_EQ(RpcAsyncCompleteCall(&state_, &out), RPC_S_OK);
  // A new server on the endpoint; the kept connection went with the old one.
  server_->Stop();
  server_ = std::make_unique<Server>(L"async");
  ASSERT_EQ(server_->RegisterInterface(kEcho, Echo), RPC_S_OK);
  ASSERT_EQ(server_->Listen(), RPC_S_OK);
  ASSERT_EQ(RpcAsyncCallStart(&state_, binding, kEcho, 3, nullptr, {0x02}), RPC_S_OK);
  ASSERT_EQ(threading::WaitForSingleObject(event_, 10'000), threading::WAIT_OBJECT_0);
  ASSERT_EQ(RpcAsyncCompleteCall(&state_, &out), RPC_S_OK);
  EXPECT_EQ(out.back(), 0x02);
}

// Kept connections are not looked at before a call: each of a server that
// went refuses the call's first write (a REQUEST, or the BIND of a connection
// bound to another interface) before any byte leaves, and the call moves on
// to the next, then to a new connection.
TEST_F(AsyncRpcTest, CallsSkipEveryKeptConnectionOfAServerThatWent) {
  BindingHandle binding = Bind(L"async");
  // Three calls at once leave three connections kept.
  std::vector<std::thread> callers;
  std::atomic<int> answered{0};
  for (int i = 0; i < 3; ++i) {
    callers.emplace_back([&] {
      std::vector<std::uint8_t> out;
      if (RpcCall(binding, kEcho, 5, nullptr, {}, &out) == RPC_S_OK) ++answered;
    });
  }
  {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(10), [this] { return holding_ == 3; }));
  }
  Release();
  for (auto& t : callers) t.join();
  ASSERT_EQ(answered, 3);

  auto restart = [this] {
    server_->Stop();
    server_ = std::make_unique<Server>(L"async");
    ASSERT_EQ(server_->RegisterInterface(kEcho, Echo), RPC_S_OK);
    ASSERT_EQ(server_->RegisterInterface(kOther, Echo), RPC_S_OK);
    ASSERT_EQ(server_->Listen(), RPC_S_OK);
  };
  restart();
  std::vector<std::uint8_t> out;
  ASSERT_EQ(RpcCall(binding, kEcho, 3, nullptr, {0x07}, &out), RPC_S_OK);
  EXPECT_EQ(out.back(), 0x07);
  // Its connection, bound to kEcho, goes with the next server: the call to
  // another interface fails its BIND on it and binds a new one.
  restart();
  ASSERT_EQ(RpcCall(binding, kOther, 3, nullptr, {0x08}, &out), RPC_S_OK);
  EXPECT_EQ(out.back(), 0x08);
  ASSERT_EQ(RpcCall(binding, kEcho, 3, nullptr, {0x09}, &out), RPC_S_OK);
  EXPECT_EQ(out.back(), 0x09);
}

}  // namespace
}  // namespace platform::rpc
