// The runtime's dispatch reads what a local client sends: the input is the
// byte stream of one connection (binds with their auth fields and association
// ids, requests with context bytes and parameters, cancels), served over a
// socketpair by the process's runtime. The interfaces make, read and close
// contexts, push pipe chunks and answer asynchronously, so every path of a
// call is reached. Each input must end its connection without a crash, a
// leak or a hang.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include "platform/base/testing/host_root_test.h"
#include "platform/rpc/marshal.h"
#include "platform/rpc/runtime.h"

namespace {

using namespace platform::rpc;

// The interfaces seeds bind to: UUIDs 10 11 .. 1F (synchronous, major 1) and
// 20 21 .. 2F (asynchronous, major 1) in memory form.
InterfaceId Interface(std::uint8_t first) {
  std::uint8_t bytes[16];
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
  return {platform::GuidFromBytes(bytes), 1, 0};
}

// An object UUID (all 0x33) typed for the asynchronous interface's manager.
GUID Object() {
  std::uint8_t bytes[16];
  for (auto& b : bytes) b = 0x33;
  return platform::GuidFromBytes(bytes);
}

void FreeContext(void* object) {
  delete static_cast<std::uint32_t*>(object);
}

RPC_STATUS Sync(const CallContext& call, const std::vector<std::uint8_t>& in,
                std::vector<std::uint8_t>* out) {
  Reader reader(in);
  std::uint32_t value = 0;
  switch (call.procedure) {
    case 0:
      reader.U32(&value);
      return RpcContextSet(call.binding, new std::uint32_t(value), FreeContext);
    case 1:
      if (call.context_object)
        *out = Writer().U32(*static_cast<std::uint32_t*>(call.context_object)).take();
      return RPC_S_OK;
    case 2:
      FreeContext(call.context_object);
      return RpcContextSet(call.binding, nullptr, nullptr);
    case 3: {
      std::uint64_t ids[4] = {1, 2, 3, 4};
      RpcPipePush(call.binding, ids, 4, 8);
      return RpcPipePush(call.binding, nullptr, 0, 8);
    }
    case 4:
      RpcImpersonateClient(nullptr);
      return RPC_S_OK;
    default:
      return RPC_S_PROCNUM_OUT_OF_RANGE;
  }
}

void Async(const CallContext& call, const std::vector<std::uint8_t>& in, ServerAsyncCall async) {
  // Procedure 0 answers at once, 1 aborts, anything else is left for the
  // runtime to end.
  if (call.procedure == 0) RpcAsyncCompleteCall(async, in);
  if (call.procedure == 1) RpcAsyncAbortCall(async, 0x80010010);
}

struct World {
  platform::testing::ScopedHostRoot root;
  World() {
    RPC_MGR_EPV sync;
    sync.routines = Sync;
    RPC_MGR_EPV async;
    async.async_routines = Async;
    const GUID type = Object();  // a type UUID is any UUID
    const GUID object = Object();
    if (RpcServerRegisterIf3(Interface(0x10), nullptr, sync, 0, 64, 1 << 16, {}) != RPC_S_OK ||
        RpcServerRegisterIfEx(Interface(0x20), &type, async, 0, 64, {}) != RPC_S_OK ||
        RpcObjectSetType(object, &type) != RPC_S_OK ||
        RpcServerRegisterAuthInfo(nullptr, RPC_C_AUTHN_WINNT) != RPC_S_OK ||
        RpcServerListen(0, 256, true) != RPC_S_OK)
      __builtin_trap();
    platform::rpc::testing::SetResponseWriteTimeout(1000);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) __builtin_trap();
  std::thread client([&] {
    for (std::size_t sent = 0; sent < size;) {
      const ssize_t n = ::send(pair[0], data + sent, size - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(pair[0], SHUT_WR);
    std::uint8_t buffer[4096];
    while (::recv(pair[0], buffer, sizeof(buffer), 0) > 0) {
    }
  });
  platform::rpc::testing::ServeConnection(pair[1]);  // takes the descriptor
  ::shutdown(pair[0], SHUT_RDWR);
  client.join();
  ::close(pair[0]);
  return 0;
}
