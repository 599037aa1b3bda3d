#include "platform/rpc/server.h"

#include <algorithm>

#include "platform/rpc/runtime_internal.h"

namespace platform::rpc {

using namespace runtime_internal;

class Server::Impl {
 public:
  std::wstring endpoint_name;
  bool everyone = false;
  std::mutex mutex;
  std::shared_ptr<Endpoint> endpoint;  // while listening
};

Server::Server(std::wstring endpoint, bool everyone_may_connect) : impl_(std::make_unique<Impl>()) {
  impl_->endpoint_name = std::move(endpoint);
  impl_->everyone = everyone_may_connect;
}

Server::~Server() {
  Stop();
  TheRuntime().Unregister(nullptr, nullptr, false, impl_.get());
}

RPC_STATUS Server::RegisterInterface(const InterfaceId& interface_id, Dispatcher dispatcher,
                                     BindCheck check) {
  Runtime& runtime = TheRuntime();
  std::lock_guard lock(runtime.mutex);
  for (const auto& i : runtime.interfaces) {
    if (i->scope == impl_.get() && i->id == interface_id) return RPC_S_ALREADY_LISTENING;
  }
  auto registration = std::make_shared<Interface>();
  registration->id = interface_id;
  registration->scope = impl_.get();
  registration->bind_check = std::move(check);
  RPC_MGR_EPV epv;
  epv.routines = std::move(dispatcher);
  registration->managers.push_back(std::make_shared<const Manager>(GUID_NULL, std::move(epv)));
  runtime.interfaces.push_back(std::move(registration));
  runtime.WriteInfoLocked();
  return RPC_S_OK;
}

RPC_STATUS Server::UnregisterInterface(const InterfaceId& interface_id) {
  return TheRuntime().Unregister(&interface_id, nullptr, false, impl_.get());
}

RPC_STATUS Server::Listen() {
  std::lock_guard own(impl_->mutex);
  if (impl_->endpoint) return RPC_S_ALREADY_LISTENING;
  Runtime& runtime = TheRuntime();
  std::lock_guard lock(runtime.mutex);
  std::shared_ptr<Endpoint> endpoint;
  const RPC_STATUS status =
      runtime.OpenEndpoint(impl_->endpoint_name, impl_->everyone ? 0666 : 0600, &endpoint);
  if (status != RPC_S_OK) return status;
  endpoint->legacy_scopes.push_back(impl_.get());
  impl_->endpoint = std::move(endpoint);
  runtime.WriteInfoLocked();
  return RPC_S_OK;
}

void Server::Stop() {
  std::lock_guard own(impl_->mutex);
  if (!impl_->endpoint) return;
  Runtime& runtime = TheRuntime();
  std::shared_ptr<Endpoint> endpoint = std::move(impl_->endpoint);
  bool unused;
  {
    std::unique_lock lock(runtime.mutex);
    std::erase(endpoint->legacy_scopes, impl_.get());
    unused = endpoint->legacy_scopes.empty() && !endpoint->runtime_use;
    runtime.WriteInfoLocked();
    // The calls of this Server's interfaces finish before it is gone.
    runtime.WaitForCalls(lock, [&] {
      return std::none_of(runtime.interfaces.begin(), runtime.interfaces.end(),
                          [&](const auto& i) { return i->scope == impl_.get() && i->active > 0; });
    });
  }
  if (unused) runtime.CloseEndpoint(endpoint);
}

}  // namespace platform::rpc
