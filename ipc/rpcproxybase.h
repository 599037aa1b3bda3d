// The base of every local RPC client: owns one binding handle made from a
// string binding and turns failed RPC statuses into VELTA::RpcError.
#pragma once

#include "platform/rpc/rpc.h"
#include "tool/system/velta_error.h"

namespace VELTA {

class RpcProxyBase {
 public:
  // Any of object_uuid, network_address and options may be null. Throws
  // VELTA::RpcError (source "ipc\rpcproxybase") when the binding cannot be made.
  RpcProxyBase(const wchar_t* object_uuid, const wchar_t* protocol_sequence,
               const wchar_t* network_address, const wchar_t* endpoint, const wchar_t* options);
  virtual ~RpcProxyBase();
  RpcProxyBase(const RpcProxyBase&) = delete;
  RpcProxyBase& operator=(const RpcProxyBase&) = delete;

  // Runs Call with the binding; a non-zero status throws VELTA::RpcError.
  void Invoke();

 protected:
  // The client's RPC call on the binding; returns its RPC status.
  virtual platform::rpc::RPC_STATUS Call(const platform::rpc::BindingHandle& binding) = 0;

  const platform::rpc::BindingHandle& binding() const { return binding_; }

 private:
  platform::rpc::BindingHandle binding_;
};

}  // namespace VELTA
