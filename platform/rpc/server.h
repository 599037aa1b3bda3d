// A local RPC server: listens on an endpoint socket, accepts BIND for the
// interfaces registered with it and dispatches REQUEST frames. The caller is
// known from the socket's peer credentials and handed to the dispatcher as an
// identity and a token.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/rpc/rpc.h"
#include "platform/security/token.h"

namespace platform::rpc {

struct CallContext {
  std::uint16_t procedure = 0;
  ContextHandle context{};
  security::Identity caller;
  security::Token token;  // the caller's token (uid 0 is LocalSystem)
};

// Returns the call's status (0 or a fault code) and fills the result bytes.
using Dispatcher = std::function<RPC_STATUS(
    const CallContext& call, const std::vector<std::uint8_t>& in, std::vector<std::uint8_t>* out)>;
// Decides at BIND whether the caller may use the interface.
using BindCheck = std::function<bool(const security::Identity& caller)>;

class Server {
 public:
  // The socket is owner-only unless everyone may connect.
  explicit Server(std::wstring endpoint, bool everyone_may_connect = false);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  RPC_STATUS RegisterInterface(const InterfaceId& interface_id, Dispatcher dispatcher,
                               BindCheck check = {});
  // RpcServerUnregisterIfEx: later binds and calls on the interface get
  // RPC_S_UNKNOWN_IF; a call already running finishes. RPC_S_UNKNOWN_IF when the
  // interface is not registered.
  RPC_STATUS UnregisterInterface(const InterfaceId& interface_id);
  // Creates the socket and starts serving. RPC_S_DUPLICATE_ENDPOINT when a live
  // server holds the endpoint; a socket left behind by a dead one is replaced.
  RPC_STATUS Listen();
  // Stops accepting, closes every connection and joins the workers.
  void Stop();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::rpc
