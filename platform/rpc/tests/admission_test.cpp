// What the runtime admits of its clients: frame bounds before and after a
// BIND, read deadlines, connection caps per account with room kept for the
// owner, and a bounded pool of readers. The attacks run from a child process
// under uid 65534, as another local account would run them.
#include <fcntl.h>
#include <grp.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/base/guid.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/testing/other_account_clients.h"
#include "platform/base/testing/wait.h"
#include "platform/rpc/endpoint_folder.h"
#include "platform/rpc/runtime.h"
#include "platform/rpc/test_control.h"
#include "platform/rpc/tests/raw_peer.h"
#include "platform/rpc/wire.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's count of live heap bytes (freed blocks in its quarantine excluded).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace platform::rpc::admission_testing {
namespace {

using namespace std::chrono_literals;
using platform::testing::OtherAccountClients;
using platform::testing::OtherAccountPlan;
using platform::testing::WaitUntil;
using testing::RawPeer;
const InterfaceId kControl{*ParseGuid(std::wstring_view(L"1c27c18e-a03b-4f54-83ac-22e5f932410b")),
                           2, 0};
// An interface with a bound of its own on a call's parameters.
const InterfaceId kSized{*ParseGuid(std::wstring_view(L"afc14076-7a20-4c99-8ef8-030384e5e64e")), 3,
                         0};
constexpr unsigned kMaxRpcSize = 1 << 20;
const ContextHandle kNoAssociation{};

std::size_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

std::size_t Entries(const char* folder) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(folder, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}
std::size_t Threads() {
  return Entries("/proc/self/task");
}
std::size_t Descriptors() {
  return Entries("/proc/self/fd");
}

std::vector<std::uint8_t> FrameHeader(std::uint32_t length, std::uint8_t type) {
  std::vector<std::uint8_t> header(5);
  wire::StoreU32(length, header.data());
  header[4] = type;
  return header;
}

class AdmissionTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    ASSERT_EQ(RpcServerUseProtseqEp(L"ncalrpc", 10, L"velta", nullptr), RPC_S_OK);
    RPC_MGR_EPV epv;
    epv.routines = [](const CallContext&, const std::vector<std::uint8_t>& in,
                      std::vector<std::uint8_t>* out) {
      *out = in;
      return RPC_S_OK;
    };
    // As the service registers its control interface: no bound of its own.
    ASSERT_EQ(RpcServerRegisterIfEx(kControl, nullptr, epv, 0, 1234, {}), RPC_S_OK);
    ASSERT_EQ(RpcServerRegisterIf3(kSized, nullptr, epv, 0, 1234, kMaxRpcSize, {}), RPC_S_OK);
    ASSERT_EQ(RpcServerListen(0, RPC_C_LISTEN_MAX_CALLS_DEFAULT, true), RPC_S_OK);
    // Another account must reach the endpoint's folder.
    for (const auto& folder : {host_root(), host_root() / "run"}) ::chmod(folder.c_str(), 0755);
  }
  void TearDown() override {
    testing::ResetRuntime();
    HostRootTest::TearDown();
  }
  static void SetLimits(void (*change)(AdmissionLimits*)) {
    AdmissionLimits limits = DefaultAdmissionLimits();
    change(&limits);
    testing::SetAdmissionLimits(limits);
  }
  static OtherAccountPlan Plan(int connections) {
    return OtherAccountPlan(wire::EndpointPath(L"velta"), SOCK_STREAM, connections);
  }
  // The owner's call over its own binding: its status, and how long it took.
  static std::pair<RPC_STATUS, std::chrono::milliseconds> OwnerCall() {
    const auto start = std::chrono::steady_clock::now();
    BindingHandle binding;
    RPC_STATUS status = RpcBindingFromStringBinding(L"ncalrpc:[velta]", &binding);
    std::vector<std::uint8_t> out;
    if (status == RPC_S_OK) status = RpcCall(binding, kControl, 0, nullptr, {1, 2, 3}, &out);
    if (status == RPC_S_OK && out != std::vector<std::uint8_t>{1, 2, 3}) status = RPC_S_CALL_FAILED;
    return {status, std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)};
  }
  static bool Root() { return ::geteuid() == 0; }
};

// The frame a peer announces is weighed on its header: before a BIND only a
// BIND's size, after it the interface's max_rpc_size.
TEST_F(AdmissionTest, AFrameOverItsBoundIsRefusedOnItsHeader) {
  struct Case {
    const char* what;
    bool bind_first;
    std::uint32_t length;
    bool refused;
  };
  const Case cases[] = {
      {"a BIND-sized frame before a BIND", false, 500, false},
      {"a larger one before a BIND", false, 1024, true},
      {"the largest frame before a BIND", false, wire::kMaxFrame, true},
      {"a request of max_rpc_size after a BIND", true, 1 + 23 + kMaxRpcSize, false},
      {"one byte more", true, 1 + 23 + kMaxRpcSize + 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawPeer peer(L"velta");
    if (c.bind_first) {
      peer.Send(wire::kBind, RawPeer::BindBody(kSized, GUID_NULL, kNoAssociation, 0, 0));
      auto ack = peer.Read();
      ASSERT_TRUE(ack);
      ASSERT_EQ(ack->type, wire::kBindAck);
    }
    // Only the header and a little: a refused frame is closed at once, an
    // admitted one waits for its body.
    auto bytes = FrameHeader(c.length, wire::kRequest);
    bytes.resize(bytes.size() + 16);
    peer.SendBytes(bytes);
    pollfd p{peer.fd(), POLLRDHUP, 0};
    const int seen = ::poll(&p, 1, c.refused ? 10'000 : 200);
    EXPECT_EQ(seen == 1, c.refused);
  }
}

// A peer that sends nothing, or stops in the middle of a frame, loses its
// connection after the deadline; the owner's bound connection stays.
TEST_F(AdmissionTest, APeerThatSendsNothingForItsDeadlineIsClosed) {
  SetLimits([](AdmissionLimits* l) {
    l->bind_deadline_ms = 200;
    l->frame_deadline_ms = 300;
    l->idle_ms = 200;
  });
  RawPeer bound(L"velta");
  bound.Send(wire::kBind, RawPeer::BindBody(kControl, GUID_NULL, kNoAssociation, 0, 0));
  ASSERT_EQ(bound.Read()->type, wire::kBindAck);
  RawPeer silent(L"velta");
  RawPeer halfway(L"velta");
  halfway.Send(wire::kBind, RawPeer::BindBody(kControl, GUID_NULL, kNoAssociation, 0, 0));
  ASSERT_EQ(halfway.Read()->type, wire::kBindAck);
  halfway.SendBytes({40, 0, 0, 0, wire::kRequest, 1, 2});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(silent.ClosedByServer());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  EXPECT_TRUE(halfway.ClosedByServer());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  // Idle well past the deadlines, the owner's client still calls on it.
  bound.Send(wire::kRequest, RawPeer::RequestBody(7, 0, ContextHandle{}, {9}));
  auto response = bound.ReadResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->result, std::vector<std::uint8_t>{9});
}

// Another account gets its share of connections and no more; the owner keeps
// the room the others may not take.
TEST_F(AdmissionTest, AnotherAccountGetsItsShareAndTheOwnerKeepsItsRoom) {
  if (!Root()) GTEST_SKIP() << "needs root to run a client under another account";
  SetLimits([](AdmissionLimits* l) {
    l->total = 12;
    l->others = 6;
    l->per_account = 4;
  });
  auto plan = Plan(10);
  plan.expect_closed = 6;
  OtherAccountClients attacker(std::move(plan));
  ASSERT_EQ(attacker.Next(), 10);
  EXPECT_EQ(attacker.Next(), 6);
  // Four held by the other account, eight left to the owner.
  std::vector<std::unique_ptr<RawPeer>> own;
  for (int i = 0; i < 8; ++i) {
    own.push_back(std::make_unique<RawPeer>(L"velta"));
    own.back()->Send(wire::kBind, RawPeer::BindBody(kControl, GUID_NULL, kNoAssociation, 0, 0));
    auto ack = own.back()->Read();
    ASSERT_TRUE(ack) << i;
    EXPECT_EQ(ack->type, wire::kBindAck);
  }
  RawPeer one_more(L"velta");
  EXPECT_TRUE(one_more.ClosedByServer());
}

// Stalled frames of 64 MiB from another account hold next to nothing: before
// a BIND they are refused on their header, after it the account's unfinished
// frames together are bounded.
TEST_F(AdmissionTest, StalledLargeFramesOfAnotherAccountHoldLittleMemory) {
  if (!Root()) GTEST_SKIP() << "needs root to run a client under another account";
  for (const bool bind_first : {false, true}) {
    SCOPED_TRACE(bind_first ? "bound" : "not bound");
    const std::size_t before = HeapInUse();
    auto plan = Plan(100);
    if (bind_first) {
      wire::Frame bind{wire::kBind, RawPeer::BindBody(kControl, GUID_NULL, kNoAssociation, 0, 0)};
      plan.prefix = FrameHeader(static_cast<std::uint32_t>(1 + bind.body.size()), wire::kBind);
      plan.prefix.insert(plan.prefix.end(), bind.body.begin(), bind.body.end());
    }
    const auto header = FrameHeader(wire::kMaxFrame, wire::kRequest);
    plan.prefix.insert(plan.prefix.end(), header.begin(), header.end());
    plan.fill = true;
    plan.expect_closed = bind_first ? 0 : 100;
    // Without a bound on the others' frames the service holds what they
    // send: up to 64 MiB a connection.
    SetLimits([](AdmissionLimits* l) { l->frame_deadline_ms = 600'000; });
    OtherAccountClients attacker(std::move(plan));
    ASSERT_EQ(attacker.Next(), 100);
    const int closed = attacker.Next();
    const std::size_t grown = HeapInUse() - std::min(HeapInUse(), before);
    EXPECT_LT(grown, 64u << 20);
    if (!bind_first) {
      EXPECT_EQ(closed, 100);
    }
    EXPECT_EQ(OwnerCall().first, RPC_S_OK);
  }
}

// Thousands of idle connections of another account cost the service no
// thread each and leave the owner's calls answered at once.
TEST_F(AdmissionTest, IdleConnectionsOfAnotherAccountLeaveTheOwnersCallsAnswered) {
  if (!Root()) GTEST_SKIP() << "needs root to run a client under another account";
  const std::size_t threads = Threads();
  const std::size_t descriptors = Descriptors();
  const AdmissionLimits limits = DefaultAdmissionLimits();
  OtherAccountClients attacker(Plan(5000));
  ASSERT_EQ(attacker.Next(), 5000);
  // Those over the account's share are closed as they come.
  EXPECT_TRUE(WaitUntil([&] { return Descriptors() <= descriptors + limits.per_account + 16; }));
  for (int i = 0; i < 5; ++i) {
    const auto [status, took] = OwnerCall();
    EXPECT_EQ(status, RPC_S_OK);
    EXPECT_LT(took, 1s);
  }
  EXPECT_LE(testing::WorkerThreads(), testing::MaxWorkerThreads());
  EXPECT_LE(Threads(), threads + testing::MaxWorkerThreads() + 4);
}

// With the descriptor table full, the listener waits before it accepts
// again instead of spinning on a listener that stays readable, and serves
// once descriptors are free. (The table is not really filled: the
// sanitizers' own checks need a descriptor now and then.)
TEST_F(AdmissionTest, AFullDescriptorTableMakesTheListenerWaitNotSpin) {
  testing::FailAccepts(EMFILE);
  struct Restore {
    ~Restore() { testing::FailAccepts(0); }
  } restore;
  // A connection waits in the listener's backlog: it stays readable.
  RawPeer waiting(L"velta");
  auto cpu = [] {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
  };
  const auto before = cpu();
  // A window of time over which a spinning listener would take a core.
  std::this_thread::sleep_for(500ms);
  const auto used = cpu() - before;
  EXPECT_LT(used, 250ms);
  testing::FailAccepts(0);
  waiting.Send(wire::kBind, RawPeer::BindBody(kControl, GUID_NULL, kNoAssociation, 0, 0));
  auto ack = waiting.Read();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->type, wire::kBindAck);
}

}  // namespace
}  // namespace platform::rpc::admission_testing
