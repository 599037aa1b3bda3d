// A local RPC server bound to one endpoint: the interfaces registered with it
// are reached only through that endpoint, every object UUID reaches its one
// routine table, and the caller is checked at BIND. It runs on the process's
// RPC runtime (platform/rpc/runtime.h), so the endpoint is shared with the
// runtime's own interfaces and with other Servers of the process.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/rpc/rpc.h"
#include "platform/rpc/runtime.h"
#include "platform/security/token.h"

namespace platform::rpc {

// Decides at BIND whether the caller may use the interface.
using BindCheck = std::function<bool(const security::Identity& caller)>;

class Server {
 public:
  // The socket is owner-only unless everyone may connect (when this Server
  // creates it; an endpoint the process serves already keeps its mode).
  explicit Server(std::wstring endpoint, bool everyone_may_connect = false);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // RPC_S_ALREADY_LISTENING when this Server has the interface already.
  RPC_STATUS RegisterInterface(const InterfaceId& interface_id, Dispatcher dispatcher,
                               BindCheck check = {});
  // RpcServerUnregisterIfEx: later binds and calls on the interface get
  // RPC_S_UNKNOWN_IF; a call already running finishes. RPC_S_UNKNOWN_IF when the
  // interface is not registered.
  RPC_STATUS UnregisterInterface(const InterfaceId& interface_id);
  // Starts serving on the endpoint. RPC_S_DUPLICATE_ENDPOINT when another live
  // process holds it; a socket left behind by a dead one is replaced; an
  // endpoint this process serves already is shared.
  RPC_STATUS Listen();
  // Stops serving this Server's interfaces and waits for their calls; the
  // endpoint closes (with its connections) when nobody else in the process
  // serves on it.
  void Stop();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::rpc
