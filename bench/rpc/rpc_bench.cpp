// Round trips of local RPC calls through RpcCall beside a raw Unix
// stream-socket ping-pong of the same byte counts: a null call (no bytes in
// or out), a 4 KiB call (4 KiB in and out), each at 1 and 8 client threads,
// and an asynchronous routine that another thread completes, beside the raw
// ping-pong and beside a raw peer that hands its responses over the same way.
// Goals: null call >= 0.6 of the raw round trip at 1 thread; asynchronous
// >= 0.5. The null call again with 1,000 idle connections of another account
// (uid 65534 when run as root, else of this account) held open beside it:
// >= 0.9 of the null call without them.
//
// `--iterations=N` runs each benchmark exactly N times: under
// `valgrind --tool=callgrind`, two runs with different N give the
// instructions of one call (all threads) as the difference of their totals
// over the difference of their calls, a figure the machine's load does not
// change.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "../peer_ratio.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/testing/other_account_clients.h"
#include "platform/rpc/runtime.h"
#include "platform/rpc/wire.h"

namespace {

using namespace platform::rpc;

const InterfaceId kSync{
    *platform::ParseGuid(std::wstring_view(L"6f1f6d53-6a55-4e0f-9d7e-1d1f3a2b4c5d")), 1, 0};
const InterfaceId kAsync{
    *platform::ParseGuid(std::wstring_view(L"7a2e7e64-7b66-4f10-8e8f-2e2f4b3c5d6e")), 1, 0};
constexpr std::size_t k4K = 4096;
// Frame bytes of a call on the wire (length, type, fixed parts).
constexpr std::size_t kRequestOverhead = 4 + 1 + 4 + 2 + 16 + 1;
constexpr std::size_t kResponseOverhead = 4 + 1 + 4 + 4 + 16;

// Completes what the routines hand it on a thread of its own: `complete`
// runs there for each item, in order.
template <class Item>
class Completer {
 public:
  explicit Completer(void (*complete)(Item&)) : complete_(complete) {
    std::thread([this] { Run(); }).detach();
  }
  void Post(Item item) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(item));
    }
    // Woken after the lock is free, so that it does not wake only to wait
    // for the lock.
    ready_.notify_one();
  }

 private:
  void Run() {
    std::unique_lock lock(mutex_);
    while (true) {
      ready_.wait(lock, [&] { return !queue_.empty(); });
      Item item = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      complete_(item);
      item = Item();
      lock.lock();
    }
  }
  void (*const complete_)(Item&);
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Item> queue_;
};

using AsyncReply = std::pair<ServerAsyncCall, std::vector<std::uint8_t>>;

// A connection of the raw peer and the response it writes.
struct RawConnection {
  int fd = -1;
  std::vector<std::uint8_t> out;
};

bool SendAll(const RawConnection& c) {
  return ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(c.out.size());
}

struct World {
  platform::testing::ScopedHostRoot root;
  Completer<AsyncReply> completer{
      [](AsyncReply& reply) { RpcAsyncCompleteCall(reply.first, reply.second); }};
  // The raw peer of the asynchronous routine: its responses are written by a
  // thread of their own, handed over as the routine hands its calls over.
  Completer<RawConnection*> raw_completer{[](RawConnection*& c) {
    if (!SendAll(*c)) ::shutdown(c->fd, SHUT_RDWR);
  }};
  std::string raw_path;

  World() {
    RPC_MGR_EPV sync;
    sync.routines = [](const CallContext&, const std::vector<std::uint8_t>& in,
                       std::vector<std::uint8_t>* out) {
      *out = in;
      return RPC_S_OK;
    };
    RPC_MGR_EPV async;
    async.async_routines = [this](const CallContext&, const std::vector<std::uint8_t>& in,
                                  ServerAsyncCall call) {
      completer.Post({std::move(call), in});
    };
    if (RpcServerUseProtseqEp(L"ncalrpc", 10, L"bench", nullptr) != RPC_S_OK ||
        RpcServerRegisterIfEx(kSync, nullptr, sync, 0, 1234, {}) != RPC_S_OK ||
        RpcServerRegisterIfEx(kAsync, nullptr, async, 0, 1234, {}) != RPC_S_OK ||
        RpcServerListen(0, 1234, true) != RPC_S_OK)
      std::abort();
    StartRawServer();
  }

  // The peer: a thread per connection that reads the request's bytes and
  // writes the response's, or (the first byte of the sizes is 1) hands the
  // response to the raw completer.
  void StartRawServer() {
    raw_path = (wire::EndpointPath(L"bench").parent_path() / "raw").string();
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, raw_path.c_str(), raw_path.size() + 1);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener, 64) != 0)
      std::abort();
    std::thread([this, listener] {
      while (true) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::thread([this, fd] {
          std::uint64_t sizes[3];
          if (::recv(fd, sizes, sizeof(sizes), MSG_WAITALL) != sizeof(sizes)) return;
          std::vector<std::uint8_t> in(sizes[0]);
          RawConnection c{fd, std::vector<std::uint8_t>(sizes[1])};
          const bool handed = sizes[2] != 0;
          while (::recv(fd, in.data(), in.size(), MSG_WAITALL) == static_cast<ssize_t>(in.size())) {
            if (handed) {
              raw_completer.Post(&c);
            } else if (!SendAll(c)) {
              break;
            }
          }
          // The client reads every response before it closes, so nothing
          // handed over is still to be written.
          ::close(fd);
        }).detach();
      }
    }).detach();
  }
};

World& TheWorld() {
  // Never destroyed: its threads run until the process ends.
  static World* world = new World;
  return *world;
}

BindingHandle SharedBinding() {
  static BindingHandle binding = [] {
    BindingHandle b;
    RpcBindingFromStringBinding(L"ncalrpc:[bench]", &b);
    return b;
  }();
  return binding;
}

void Call(benchmark::State& state, const InterfaceId& interface_id, std::size_t size) {
  TheWorld();
  BindingHandle binding = SharedBinding();
  const std::vector<std::uint8_t> in(size, 0x5A);
  std::vector<std::uint8_t> out;
  for (auto _ : state) {
    if (RpcCall(binding, interface_id, 0, nullptr, in, &out) != RPC_S_OK) {
      state.SkipWithError("call failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RpcNullCall(benchmark::State& state) {
  Call(state, kSync, 0);
}
void BM_Rpc4KCall(benchmark::State& state) {
  Call(state, kSync, k4K);
}
void BM_RpcAsyncNullCall(benchmark::State& state) {
  Call(state, kAsync, 0);
}

// 1,000 connections that send nothing, opened once and held to the end: by
// another account where the process may run one, else by this process.
void HoldIdleConnections() {
  constexpr int kIdle = 1000;
  static const bool held = [] {
    const auto path = wire::EndpointPath(L"bench");
    if (::geteuid() == 0) {
      platform::testing::OtherAccountPlan plan(path, SOCK_STREAM, kIdle);
      ::chmod(TheWorld().root.path().c_str(), 0755);
      ::chmod((TheWorld().root.path() / "run").c_str(), 0755);
      static auto* others = new platform::testing::OtherAccountClients(std::move(plan));
      return others->Next() == kIdle;
    }
    for (int i = 0; i < kIdle; ++i) {
      int fd = -1;
      if (wire::Connect(L"bench", &fd) != ERROR_SUCCESS) return false;
    }
    return true;
  }();
  (void)held;
}

void BM_RpcNullCallBesideIdleConnections(benchmark::State& state) {
  TheWorld();
  HoldIdleConnections();
  Call(state, kSync, 0);
}

// `handed`: the peer's responses are written by its completer thread.
void RawPingPong(benchmark::State& state, std::size_t size, bool handed = false) {
  World& world = TheWorld();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, world.raw_path.c_str(), world.raw_path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    state.SkipWithError("connect failed");
    return;
  }
  const std::uint64_t sizes[3] = {kRequestOverhead + size, kResponseOverhead + size, handed};
  ::send(fd, sizes, sizeof(sizes), MSG_NOSIGNAL);
  std::vector<std::uint8_t> in(sizes[0], 0x5A), out(sizes[1]);
  for (auto _ : state) {
    if (::send(fd, in.data(), in.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(in.size()) ||
        ::recv(fd, out.data(), out.size(), MSG_WAITALL) != static_cast<ssize_t>(out.size())) {
      state.SkipWithError("peer failed");
      break;
    }
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}

void BM_RawNullPingPong(benchmark::State& state) {
  RawPingPong(state, 0);
}
void BM_Raw4KPingPong(benchmark::State& state) {
  RawPingPong(state, k4K);
}
void BM_RawHandedNullPingPong(benchmark::State& state) {
  RawPingPong(state, 0, true);
}

}  // namespace

int main(int argc, char** argv) {
  const benchmark::IterationCount iterations = velta_bench::TakeIterations(&argc, argv);
  velta_bench::PeerRatioReporter reporter(false, "raw stream ping-pong");
  auto add = [&](const char* name, void (*fn)(benchmark::State&), int threads) {
    auto* b = benchmark::RegisterBenchmark(name, fn)->Threads(threads)->UseRealTime();
    if (iterations > 0) b->Iterations(iterations);
  };
  for (int threads : {1, 8}) {
    add("RpcNullCall", BM_RpcNullCall, threads);
    add("RawNullPingPong", BM_RawNullPingPong, threads);
    add("Rpc4KCall", BM_Rpc4KCall, threads);
    add("Raw4KPingPong", BM_Raw4KPingPong, threads);
    const std::string suffix = "/real_time/threads:" + std::to_string(threads);
    reporter.Compare("RpcNullCall" + suffix, "RawNullPingPong" + suffix);
    reporter.Compare("Rpc4KCall" + suffix, "Raw4KPingPong" + suffix);
  }
  add("RpcAsyncNullCall", BM_RpcAsyncNullCall, 1);
  add("RawHandedNullPingPong", BM_RawHandedNullPingPong, 1);
  // Last: the idle connections it opens stay to the end.
  add("RpcNullCallBesideIdleConnections", BM_RpcNullCallBesideIdleConnections, 1);
  reporter.Compare("RpcNullCallBesideIdleConnections/real_time/threads:1",
                   "RpcNullCall/real_time/threads:1", "the null call without idle connections");
  reporter.Compare("RpcAsyncNullCall/real_time/threads:1", "RawNullPingPong/real_time/threads:1");
  // What the routine's hand-over to another thread costs by itself: the
  // raw peer doing the same (a ratio of 1 is a runtime that adds nothing).
  reporter.Compare("RpcAsyncNullCall/real_time/threads:1",
                   "RawHandedNullPingPong/real_time/threads:1",
                   "raw ping-pong answered from another thread");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
