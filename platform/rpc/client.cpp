#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <vector>

#include "platform/base/os_identity.h"
#include "platform/base/text.h"
#include "platform/rpc/marshal.h"
#include "platform/rpc/rpc.h"
#include "platform/rpc/wire.h"

namespace platform::rpc {

class Binding {
 public:
  std::wstring endpoint;
  GUID object{};
  std::mutex mutex;
  int fd = -1;
  std::uint32_t next_call = 1;
  std::optional<InterfaceId> bound;  // the interface of the connection's latest BIND

  ~Binding() { Disconnect(); }
  void Disconnect() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    bound.reset();
  }
};

namespace {

bool IsLocalAddress(std::wstring_view address) {
  return address.empty() || EqualsNoCase(address, L"localhost") || address == L"." ||
         EqualsNoCase(address, GetComputerName());
}

}  // namespace

RPC_STATUS RpcStringBindingCompose(const wchar_t* object_uuid, const wchar_t* protseq,
                                   const wchar_t* network_address, const wchar_t* endpoint,
                                   const wchar_t* options, std::wstring* string_binding) {
  if (string_binding == nullptr) return ERROR_INVALID_PARAMETER;
  std::wstring text;
  if (object_uuid && *object_uuid) text += std::wstring(object_uuid) + L"@";
  if (protseq && *protseq) text += std::wstring(protseq) + L":";
  if (network_address) text += network_address;
  if ((endpoint && *endpoint) || (options && *options)) {
    text += L"[";
    if (endpoint) text += endpoint;
    if (options && *options) text += std::wstring(L",") + options;
    text += L"]";
  }
  *string_binding = std::move(text);
  return RPC_S_OK;
}

RPC_STATUS RpcStringFree(std::wstring* string_binding) {
  if (string_binding) {
    std::fill(string_binding->begin(), string_binding->end(), L'\0');
    string_binding->clear();
  }
  return RPC_S_OK;
}

RPC_STATUS RpcBindingFromStringBinding(std::wstring_view text, BindingHandle* binding) {
  if (binding == nullptr) return ERROR_INVALID_PARAMETER;
  auto result = std::make_shared<Binding>();
  if (auto at = text.find(L'@'); at != std::wstring_view::npos) {
    auto uuid = ParseGuid(text.substr(0, at));
    if (!uuid) return RPC_S_INVALID_STRING_UUID;
    result->object = *uuid;
    text.remove_prefix(at + 1);
  }
  auto colon = text.find(L':');
  if (colon == std::wstring_view::npos) return RPC_S_INVALID_STRING_BINDING;
  if (!EqualsNoCase(text.substr(0, colon), L"ncalrpc")) return RPC_S_PROTSEQ_NOT_SUPPORTED;
  text.remove_prefix(colon + 1);
  auto open = text.find(L'[');
  std::wstring_view address = text.substr(0, open);
  if (!IsLocalAddress(address)) return RPC_S_INVALID_NET_ADDR;
  if (open == std::wstring_view::npos)
    return RPC_S_INVALID_ENDPOINT_FORMAT;  // no dynamic endpoints here
  if (text.back() != L']') return RPC_S_INVALID_STRING_BINDING;
  std::wstring_view inside = text.substr(open + 1, text.size() - open - 2);
  std::wstring_view endpoint = inside.substr(0, inside.find(L','));
  if (endpoint.size() > 9 && EqualsNoCase(endpoint.substr(0, 9), L"endpoint="))
    endpoint.remove_prefix(9);
  if (!wire::ValidEndpointName(endpoint)) return RPC_S_INVALID_ENDPOINT_FORMAT;
  result->endpoint = std::wstring(endpoint);
  *binding = std::move(result);
  return RPC_S_OK;
}

RPC_STATUS RpcBindingFree(BindingHandle* binding) {
  if (binding == nullptr || !*binding) return RPC_S_INVALID_BINDING;
  binding->reset();
  return RPC_S_OK;
}

std::wstring BindingEndpoint(const BindingHandle& binding) {
  return binding ? binding->endpoint : std::wstring();
}
GUID BindingObject(const BindingHandle& binding) {
  return binding ? binding->object : GUID{};
}

RPC_STATUS RpcCall(const BindingHandle& binding, const InterfaceId& interface_id,
                   std::uint16_t procedure, const ContextHandle* context,
                   const std::vector<std::uint8_t>& in, std::vector<std::uint8_t>* out) {
  if (!binding) return RPC_S_INVALID_BINDING;
  std::lock_guard lock(binding->mutex);
  if (binding->fd < 0) {
    if (RPC_STATUS status = wire::Connect(binding->endpoint, &binding->fd); status != RPC_S_OK)
      return status;
  }
  if (binding->bound != interface_id) {
    Writer bind;
    auto uuid = GuidToBytes(interface_id.uuid);
    auto object = GuidToBytes(binding->object);
    bind.Raw(uuid.data(), uuid.size())
        .U16(interface_id.major)
        .U16(interface_id.minor)
        .Raw(object.data(), 16);
    wire::Frame reply;
    if (wire::WriteFrame(binding->fd, wire::kBind, bind.data()) != ERROR_SUCCESS ||
        wire::ReadFrame(binding->fd, &reply) != ERROR_SUCCESS) {
      binding->Disconnect();
      return RPC_S_SERVER_UNAVAILABLE;
    }
    if (reply.type == wire::kBindNak) {
      Reader r(reply.body);
      std::uint32_t status = RPC_S_CALL_FAILED;
      r.U32(&status);
      return status;
    }
    if (reply.type != wire::kBindAck) {
      binding->Disconnect();
      return RPC_S_PROTOCOL_ERROR;
    }
    binding->bound = interface_id;
  }
  std::uint32_t call_id = binding->next_call++;
  Writer request;
  ContextHandle none{};
  const ContextHandle& ctx = context ? *context : none;
  request.U32(call_id).U16(procedure).Raw(ctx.data(), ctx.size()).U8(0).Raw(in.data(), in.size());
  if (wire::WriteFrame(binding->fd, wire::kRequest, request.data()) != ERROR_SUCCESS) {
    binding->Disconnect();
    return RPC_S_CALL_FAILED_DNE;
  }
  wire::Frame reply;
  if (DWORD err = wire::ReadFrame(binding->fd, &reply); err != ERROR_SUCCESS) {
    binding->Disconnect();
    return err == RPC_S_PROTOCOL_ERROR ? RPC_S_PROTOCOL_ERROR : RPC_S_CALL_FAILED;
  }
  Reader r(reply.body);
  std::uint32_t got_id = 0, status = 0;
  if (reply.type != wire::kResponse || !r.U32(&got_id) || !r.U32(&status) || got_id != call_id) {
    binding->Disconnect();
    return RPC_S_PROTOCOL_ERROR;
  }
  if (out) out->assign(reply.body.begin() + 8, reply.body.end());
  return status;
}

RPC_STATUS QueryEndpointHolder(std::wstring_view endpoint, EndpointHolder* holder) {
  if (!wire::ValidEndpointName(endpoint)) return RPC_S_INVALID_ENDPOINT_FORMAT;
  int fd = -1;
  if (RPC_STATUS status = wire::Connect(endpoint, &fd); status != RPC_S_OK) return status;
  wire::PeerCredentials peer;
  bool ok = wire::GetPeerCredentials(fd, &peer);
  ::close(fd);
  if (!ok) return RPC_S_SERVER_UNAVAILABLE;
  holder->pid = peer.pid;
  holder->uid = peer.uid;
  holder->gid = peer.gid;
  return RPC_S_OK;
}

}  // namespace platform::rpc
