// Both ends of the local RPC wire read frames from another process. The first
// input byte chooses the end:
//  - even: the rest is the byte stream a client sends to a listening server
//    (frames, binds, requests to an interface whose procedure reads its
//    parameters back with the marshalling reader); the harness reads replies
//    until the server ends the connection;
//  - odd: the rest is what a server answers; a client binds and calls twice
//    (the second time on another interface, so it binds again) and must end
//    with a status, never a crash or a hang.
// Both run below the fuzzer's own host root.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/testing/host_root_test.h"
#include "platform/rpc/marshal.h"
#include "platform/rpc/rpc.h"
#include "platform/rpc/server.h"
#include "platform/rpc/wire.h"

namespace {

using namespace platform::rpc;

// The interface seeds bind to: its UUID in memory form is 10 11 .. 1F.
InterfaceId Interface(std::uint16_t major) {
  std::uint8_t bytes[16];
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<std::uint8_t>(0x10 + i);
  return {platform::GuidFromBytes(bytes), major, 0};
}

RPC_STATUS Echo(const CallContext& call, const std::vector<std::uint8_t>& in,
                std::vector<std::uint8_t>* out) {
  Reader reader(in);
  std::wstring text;
  std::vector<std::uint8_t> bytes;
  if (call.procedure == 1 && reader.WideString(&text)) Writer().WideString(text).take().swap(*out);
  if (call.procedure == 2 && reader.Bytes(&bytes)) *out = bytes;
  return call.procedure < 3 ? RPC_S_OK : 1717;  // RPC_S_PROCNUM_OUT_OF_RANGE
}

void SendAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void Drain(int fd) {
  std::uint8_t buffer[4096];
  while (::recv(fd, buffer, sizeof(buffer), 0) > 0) {
  }
}

struct World {
  platform::testing::ScopedHostRoot root;
  Server server{L"fuzz-server"};
  int fake_listener = -1;

  World() {
    server.RegisterInterface(Interface(1), Echo);
    if (server.Listen() != RPC_S_OK) __builtin_trap();
    // A socket at a second endpoint that the harness answers itself.
    const std::filesystem::path path = wire::EndpointPath(L"fuzz-client");
    std::filesystem::create_directories(path.parent_path());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.string().size() + 1);
    fake_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::bind(fake_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fake_listener, 4) != 0) {
      __builtin_trap();
    }
  }
  ~World() { ::close(fake_listener); }
};

World& TheWorld() {
  static World world;
  return world;
}

void ToServer(const std::uint8_t* data, std::size_t size) {
  int fd = -1;
  if (wire::Connect(L"fuzz-server", &fd) != RPC_S_OK) __builtin_trap();
  std::thread writer([&] {
    SendAll(fd, data, size);
    ::shutdown(fd, SHUT_WR);
  });
  Drain(fd);
  writer.join();
  ::close(fd);
}

// Answers every connection the client makes (it reconnects after a protocol
// error) with the same bytes, until the harness connects once more itself to
// say the client is done.
void ToClient(World& world, const std::uint8_t* data, std::size_t size) {
  std::atomic<bool> done{false};
  std::thread answer([&] {
    while (!done) {
      const int peer = ::accept4(world.fake_listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) return;
      if (!done) SendAll(peer, data, size);
      ::shutdown(peer, SHUT_WR);
      Drain(peer);
      ::close(peer);
    }
  });
  BindingHandle binding;
  if (RpcBindingFromStringBinding(L"ncalrpc:[fuzz-client]", &binding) != RPC_S_OK) __builtin_trap();
  std::vector<std::uint8_t> out;
  const std::vector<std::uint8_t> in = Writer().WideString(L"x").take();
  RpcCall(binding, Interface(1), 1, nullptr, in, &out);
  RpcCall(binding, Interface(2), 2, nullptr, in, &out);
  RpcBindingFree(&binding);
  done = true;
  int wake = -1;
  if (wire::Connect(L"fuzz-client", &wake) == RPC_S_OK) ::close(wake);
  answer.join();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& world = TheWorld();
  if (size == 0) return 0;
  if (data[0] & 1) {
    ToClient(world, data + 1, size - 1);
  } else {
    ToServer(data + 1, size - 1);
  }
  return 0;
}
