#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/base/os_identity.h"
#include "platform/base/text.h"
#include "platform/rpc/marshal.h"
#include "platform/rpc/rpc.h"
#include "platform/rpc/wire.h"
#include "platform/threading/sync.h"

namespace platform::rpc {

class Binding {
 public:
  std::wstring endpoint;
  GUID object{};
  std::mutex mutex;
  int fd = -1;
  std::uint32_t next_call = 1;
  std::optional<InterfaceId> bound;  // the interface of the connection's latest BIND
  // Connections of finished asynchronous calls, kept bound for the next ones:
  // a new connection costs the server a thread and the caller's token.
  std::vector<std::pair<int, InterfaceId>> idle;

  ~Binding() {
    Disconnect();
    for (auto& [idle_fd, id] : idle) ::close(idle_fd);
  }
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

// BIND on a connection: RPC_S_OK, the BIND_NAK status, RPC_S_SERVER_UNAVAILABLE
// when the connection broke, RPC_S_PROTOCOL_ERROR for an unexpected answer.
RPC_STATUS BindInterface(int fd, const InterfaceId& interface_id, const GUID& object_uuid) {
  Writer bind;
  auto uuid = GuidToBytes(interface_id.uuid);
  auto object = GuidToBytes(object_uuid);
  bind.Raw(uuid.data(), uuid.size())
      .U16(interface_id.major)
      .U16(interface_id.minor)
      .Raw(object.data(), 16);
  wire::Frame reply;
  if (wire::WriteFrame(fd, wire::kBind, bind.data()) != ERROR_SUCCESS ||
      wire::ReadFrame(fd, &reply) != ERROR_SUCCESS) {
    return RPC_S_SERVER_UNAVAILABLE;
  }
  if (reply.type == wire::kBindNak) {
    Reader r(reply.body);
    std::uint32_t status = RPC_S_CALL_FAILED;
    r.U32(&status);
    return status;
  }
  return reply.type == wire::kBindAck ? RPC_S_OK : RPC_S_PROTOCOL_ERROR;
}

std::vector<std::uint8_t> RequestBody(std::uint32_t call_id, std::uint16_t procedure,
                                      const ContextHandle* context,
                                      const std::vector<std::uint8_t>& in) {
  Writer request;
  ContextHandle none{};
  const ContextHandle& ctx = context ? *context : none;
  request.U32(call_id).U16(procedure).Raw(ctx.data(), ctx.size()).U8(0).Raw(in.data(), in.size());
  return request.take();
}

// The RESPONSE of a call: its status and result bytes, or RPC_S_PROTOCOL_ERROR.
RPC_STATUS ParseResponse(const wire::Frame& reply, std::uint32_t call_id,
                         std::vector<std::uint8_t>* out) {
  Reader r(reply.body);
  std::uint32_t got_id = 0, status = 0;
  if (reply.type != wire::kResponse || !r.U32(&got_id) || !r.U32(&status) || got_id != call_id)
    return RPC_S_PROTOCOL_ERROR;
  if (out) out->assign(reply.body.begin() + 8, reply.body.end());
  return status;
}

// An idle connection has nothing to read; anything readable (the server's
// end of stream, above all) means it is of no use any more.
bool IdleConnectionAlive(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 0;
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

namespace {

// The parts of "uuid@protseq:address[endpoint,options]" as written; only the
// separators are checked here.
struct StringBindingParts {
  bool has_object = false;
  std::wstring_view object;
  std::wstring_view protseq;
  std::wstring_view address;
  bool has_endpoint = false;    // a bracket opens
  bool unterminated = false;    // and does not close at the end
  std::wstring_view endpoint;
  std::wstring_view options;
};

RPC_STATUS SplitStringBinding(std::wstring_view text, StringBindingParts* parts) {
  if (auto at = text.find(L'@'); at != std::wstring_view::npos) {
    parts->has_object = true;
    parts->object = text.substr(0, at);
    text.remove_prefix(at + 1);
  }
  auto colon = text.find(L':');
  if (colon == std::wstring_view::npos) return RPC_S_INVALID_STRING_BINDING;
  parts->protseq = text.substr(0, colon);
  text.remove_prefix(colon + 1);
  auto open = text.find(L'[');
  parts->address = text.substr(0, open);
  if (open == std::wstring_view::npos) return RPC_S_OK;
  parts->has_endpoint = true;
  if (text.back() != L']') {
    parts->unterminated = true;
    return RPC_S_OK;
  }
  std::wstring_view inside = text.substr(open + 1, text.size() - open - 2);
  const auto comma = inside.find(L',');
  parts->endpoint = inside.substr(0, comma);
  if (comma != std::wstring_view::npos) parts->options = inside.substr(comma + 1);
  return RPC_S_OK;
}

}  // namespace

RPC_STATUS RpcBindingFromStringBinding(std::wstring_view text, BindingHandle* binding) {
  if (binding == nullptr) return ERROR_INVALID_PARAMETER;
  auto result = std::make_shared<Binding>();
  StringBindingParts parts;
  const RPC_STATUS split = SplitStringBinding(text, &parts);
  if (parts.has_object) {
    auto uuid = ParseGuid(parts.object);
    if (!uuid) return RPC_S_INVALID_STRING_UUID;
    result->object = *uuid;
  }
  if (split != RPC_S_OK) return split;
  if (!EqualsNoCase(parts.protseq, L"ncalrpc")) return RPC_S_PROTSEQ_NOT_SUPPORTED;
  if (!IsLocalAddress(parts.address)) return RPC_S_INVALID_NET_ADDR;
  if (!parts.has_endpoint) return RPC_S_INVALID_ENDPOINT_FORMAT;  // no dynamic endpoints here
  if (parts.unterminated) return RPC_S_INVALID_STRING_BINDING;
  std::wstring_view endpoint = parts.endpoint;
  if (endpoint.size() > 9 && EqualsNoCase(endpoint.substr(0, 9), L"endpoint="))
    endpoint.remove_prefix(9);
  if (!wire::ValidEndpointName(endpoint)) return RPC_S_INVALID_ENDPOINT_FORMAT;
  result->endpoint = std::wstring(endpoint);
  *binding = std::move(result);
  return RPC_S_OK;
}

RPC_STATUS RpcStringBindingParse(std::wstring_view string_binding, std::wstring* object_uuid,
                                 std::wstring* protseq, std::wstring* network_address,
                                 std::wstring* endpoint, std::wstring* options) {
  StringBindingParts parts;
  if (RPC_STATUS status = SplitStringBinding(string_binding, &parts); status != RPC_S_OK)
    return status;
  if (parts.unterminated) return RPC_S_INVALID_STRING_BINDING;
  if (parts.has_object && !ParseGuid(parts.object)) return RPC_S_INVALID_STRING_UUID;
  if (object_uuid) *object_uuid = parts.object;
  if (protseq) *protseq = parts.protseq;
  if (network_address) *network_address = parts.address;
  if (endpoint) *endpoint = parts.endpoint;
  if (options) *options = parts.options;
  return RPC_S_OK;
}

RPC_STATUS RpcBindingToStringBinding(const BindingHandle& binding, std::wstring* string_binding) {
  if (!binding) return RPC_S_INVALID_BINDING;
  if (string_binding == nullptr) return ERROR_INVALID_PARAMETER;
  const std::wstring object =
      binding->object == GUID_NULL ? std::wstring()
                                 : FormatGuid(binding->object, GuidFormat::kPlainLower);
  return RpcStringBindingCompose(object.empty() ? nullptr : object.c_str(), L"ncalrpc", nullptr,
                                 binding->endpoint.c_str(), nullptr, string_binding);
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
    if (RPC_STATUS status = BindInterface(binding->fd, interface_id, binding->object);
        status != RPC_S_OK) {
      // A refused bind keeps the connection; a broken one does not.
      if (status == RPC_S_SERVER_UNAVAILABLE || status == RPC_S_PROTOCOL_ERROR)
        binding->Disconnect();
      return status;
    }
    binding->bound = interface_id;
  }
  std::uint32_t call_id = binding->next_call++;
  if (wire::WriteFrame(binding->fd, wire::kRequest, RequestBody(call_id, procedure, context, in)) !=
      ERROR_SUCCESS) {
    binding->Disconnect();
    return RPC_S_CALL_FAILED_DNE;
  }
  wire::Frame reply;
  if (DWORD err = wire::ReadFrame(binding->fd, &reply); err != ERROR_SUCCESS) {
    binding->Disconnect();
    return err == RPC_S_PROTOCOL_ERROR ? RPC_S_PROTOCOL_ERROR : RPC_S_CALL_FAILED;
  }
  const RPC_STATUS status = ParseResponse(reply, call_id, out);
  if (status == RPC_S_PROTOCOL_ERROR) binding->Disconnect();
  return status;
}

// One asynchronous call: its own connection and a reader thread that waits
// for the response and signals the notification event.
class AsyncCall {
 public:
  ~AsyncCall() { Abort(); }

  RPC_STATUS Start(const std::shared_ptr<Binding>& binding, const InterfaceId& interface_id,
                   std::uint16_t procedure, const ContextHandle* context,
                   const std::vector<std::uint8_t>& in, void* event) {
    binding_ = binding;
    interface_ = interface_id;
    const std::vector<std::uint8_t> request = RequestBody(kCallId, procedure, context, in);
    {
      std::lock_guard lock(binding->mutex);
      for (auto it = binding->idle.begin(); it != binding->idle.end();) {
        if (!IdleConnectionAlive(it->first)) {
          ::close(it->first);  // the server went (or restarted) meanwhile
          it = binding->idle.erase(it);
        } else if (it->second == interface_id) {
          fd_ = it->first;
          binding->idle.erase(it);
          break;
        } else {
          ++it;
        }
      }
    }
    if (fd_ >= 0 && wire::WriteFrame(fd_, wire::kRequest, request) != ERROR_SUCCESS) {
      ::close(fd_);  // the server dropped the idle connection
      fd_ = -1;
    }
    if (fd_ < 0) {
      if (RPC_STATUS status = wire::Connect(binding->endpoint, &fd_); status != RPC_S_OK)
        return status;
      if (RPC_STATUS status = BindInterface(fd_, interface_id, binding->object); status != RPC_S_OK)
        return status;
      if (wire::WriteFrame(fd_, wire::kRequest, request) != ERROR_SUCCESS)
        return RPC_S_CALL_FAILED_DNE;
    }
    reader_ = std::thread([this, event] { ReadResponse(event); });
    return RPC_S_OK;
  }

  void Cancel(bool abort) {
    {
      std::lock_guard lock(mutex_);
      if (done_ || fd_ < 0) return;
      if (abort) cancelled_ = true;
    }
    wire::WriteFrame(fd_, wire::kCancel, Writer().U32(kCallId).take());
    if (abort) Abort();
  }

  RPC_STATUS Complete(std::vector<std::uint8_t>* out) {
    {
      std::lock_guard lock(mutex_);
      if (!done_) return RPC_S_ASYNC_CALL_PENDING;
    }
    if (reader_.joinable()) reader_.join();  // it has finished
    if (reusable_ && fd_ >= 0) {
      std::lock_guard lock(binding_->mutex);
      if (binding_->idle.size() < kMaxIdle) {
        binding_->idle.emplace_back(fd_, interface_);
        fd_ = -1;
      }
    }
    Abort();
    if (out) *out = std::move(result_);
    return status_;
  }

 private:
  static constexpr std::uint32_t kCallId = 1;
  static constexpr std::size_t kMaxIdle = 64;

  void ReadResponse(void* event) {
    wire::Frame reply;
    const DWORD err = wire::ReadFrame(fd_, &reply);
    std::vector<std::uint8_t> result;
    RPC_STATUS status = RPC_S_CALL_FAILED;
    if (err == ERROR_SUCCESS) {
      status = ParseResponse(reply, kCallId, &result);
    } else if (err == RPC_S_PROTOCOL_ERROR) {
      status = RPC_S_PROTOCOL_ERROR;
    }
    {
      std::lock_guard lock(mutex_);
      if (cancelled_) return;  // the cancel has answered already
      status_ = status;
      result_ = std::move(result);
      done_ = true;
      reusable_ = err == ERROR_SUCCESS && status != RPC_S_PROTOCOL_ERROR;
    }
    if (event) threading::SetEvent(event);
  }

  // Drops the connection and joins the reader; an unfinished call becomes
  // cancelled.
  void Abort() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    std::lock_guard lock(mutex_);
    if (!done_) {
      cancelled_ = true;
      done_ = true;
      status_ = RPC_S_CALL_CANCELLED;
    }
  }

  std::shared_ptr<Binding> binding_;
  InterfaceId interface_;
  bool reusable_ = false;
  int fd_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  bool done_ = false;
  bool cancelled_ = false;
  RPC_STATUS status_ = RPC_S_CALL_FAILED;
  std::vector<std::uint8_t> result_;
};

RPC_STATUS RpcAsyncInitializeHandle(RPC_ASYNC_STATE* state) {
  if (!state) return RPC_S_INVALID_ASYNC_HANDLE;
  state->Size = sizeof(RPC_ASYNC_STATE);
  state->call.reset();
  return RPC_S_OK;
}

RPC_STATUS RpcAsyncCallStart(RPC_ASYNC_STATE* state, const BindingHandle& binding,
                             const InterfaceId& interface_id, std::uint16_t procedure,
                             const ContextHandle* context, const std::vector<std::uint8_t>& in) {
  if (!state || state->Size != sizeof(RPC_ASYNC_STATE)) return RPC_S_INVALID_ASYNC_HANDLE;
  if (!binding) return RPC_S_INVALID_BINDING;
  if (state->call) return RPC_S_INVALID_ASYNC_CALL;
  auto call = std::make_shared<AsyncCall>();
  const RPC_STATUS status =
      call->Start(binding, interface_id, procedure, context, in, state->Event);
  if (status != RPC_S_OK) return status;
  state->call = std::move(call);
  return RPC_S_OK;
}

RPC_STATUS RpcAsyncCancelCall(RPC_ASYNC_STATE* state, bool abort) {
  if (!state || state->Size != sizeof(RPC_ASYNC_STATE)) return RPC_S_INVALID_ASYNC_HANDLE;
  if (!state->call) return RPC_S_INVALID_ASYNC_CALL;
  state->call->Cancel(abort);
  return RPC_S_OK;
}

RPC_STATUS RpcAsyncCompleteCall(RPC_ASYNC_STATE* state, std::vector<std::uint8_t>* out) {
  if (!state || state->Size != sizeof(RPC_ASYNC_STATE)) return RPC_S_INVALID_ASYNC_HANDLE;
  if (!state->call) return RPC_S_INVALID_ASYNC_CALL;
  const RPC_STATUS status = state->call->Complete(out);
  if (status != RPC_S_ASYNC_CALL_PENDING) state->call.reset();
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
