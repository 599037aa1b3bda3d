#include "ipc/rpcproxybase.h"

#include <string>

namespace VELTA {

namespace {
constexpr const char* kSource = "ipc\\rpcproxybase";
}

RpcProxyBase::RpcProxyBase(const wchar_t* object_uuid, const wchar_t* protocol_sequence,
                           const wchar_t* network_address, const wchar_t* endpoint,
                           const wchar_t* options) {
  std::wstring string_binding;
  platform::rpc::RPC_STATUS status = platform::rpc::RpcStringBindingCompose(
      object_uuid, protocol_sequence, network_address, endpoint, options, &string_binding);
  if (status != platform::rpc::RPC_S_OK) {
    platform::rpc::RpcStringFree(&string_binding);
    throw RpcError(status, kSource, 37);
  }
  status = platform::rpc::RpcBindingFromStringBinding(string_binding, &binding_);
  platform::rpc::RpcStringFree(&string_binding);
  if (status != platform::rpc::RPC_S_OK) {
    if (binding_) platform::rpc::RpcBindingFree(&binding_);
    throw RpcError(status, kSource, 41);
  }
}

RpcProxyBase::~RpcProxyBase() {
  if (binding_) platform::rpc::RpcBindingFree(&binding_);
}

void RpcProxyBase::Invoke() {
  platform::rpc::RPC_STATUS status = Call(binding_);
  if (status != platform::rpc::RPC_S_OK) throw RpcError(status, kSource, 51);
}

}  // namespace VELTA
