#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/base/os_identity.h"
#include "platform/base/text.h"
#include "platform/rpc/endpoint_folder.h"
#include "platform/rpc/marshal.h"
#include "platform/rpc/rpc.h"
#include "platform/rpc/wire.h"
#include "platform/security/sid.h"
#include "platform/threading/sync.h"

namespace platform::rpc {

struct ClientAuth {
  bool present = false;
  std::uint32_t service = 0;
  std::uint8_t level = 0;
  std::uint8_t impersonation = 0;
  std::wstring principal;
  bool operator==(const ClientAuth&) const = default;
};

// One connection of a binding: bound to the interface of its latest BIND.
struct ClientConnection {
  int fd = -1;
  std::optional<InterfaceId> bound;
  ClientAuth auth;                  // what its BIND carried
  endpoints::ServerAccount server;  // the account it was connected to
  wire::FrameReader reader;
  wire::Frame reply;  // kept, so a call's answer reuses its buffer
  ~ClientConnection() {
    if (fd >= 0) ::close(fd);
  }
};

class Binding {
 public:
  std::wstring endpoint;
  GUID object{};
  // Names the binding's association to the server: its connections share
  // the contexts made on any of them.
  ContextHandle association{};
  std::mutex mutex;
  ClientAuth auth;  // mutex
  // The account that must serve the endpoint (RpcBindingSetAuthInfoEx).
  endpoints::ServerAccount server;  // mutex
  // Connections not in use, kept bound for the next calls: a new connection
  // costs the server a thread and the caller's token.
  std::vector<std::unique_ptr<ClientConnection>> idle;  // mutex
  std::uint32_t next_call = 1;                          // mutex
};

namespace {

// The largest chunk a server pushes.
constexpr std::size_t kMaxChunkBytesOnWire = 64 * 1024;

bool IsLocalAddress(std::wstring_view address) {
  return address.empty() || EqualsNoCase(address, L"localhost") || address == L"." ||
         EqualsNoCase(address, GetComputerName());
}

// BIND on a connection: RPC_S_OK, the BIND_NAK status, RPC_S_SERVER_UNAVAILABLE
// when the connection broke, RPC_S_PROTOCOL_ERROR for an unexpected answer.
RPC_STATUS BindInterface(ClientConnection& c, const InterfaceId& interface_id,
                         const GUID& object_uuid, const ContextHandle& association,
                         const ClientAuth& auth) {
  Writer bind;
  auto uuid = GuidToBytes(interface_id.uuid);
  auto object = GuidToBytes(object_uuid);
  bind.Raw(uuid.data(), uuid.size())
      .U16(interface_id.major)
      .U16(interface_id.minor)
      .Raw(object.data(), 16)
      .Raw(association.data(), association.size())
      .U32(auth.present ? auth.service : 0)
      .U8(auth.present ? auth.level : 0)
      .U8(auth.impersonation)
      .WideString(auth.principal);
  wire::Frame reply;
  if (wire::WriteFrame(c.fd, wire::kBind, bind.data()) != ERROR_SUCCESS ||
      c.reader.Read(c.fd, &reply) != ERROR_SUCCESS) {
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

// REQUEST: call id, procedure, context bytes, flags, then the parameters
// straight from the caller's buffer.
DWORD SendRequest(int fd, std::uint32_t call_id, std::uint16_t procedure,
                  const ContextHandle* context, const std::vector<std::uint8_t>& in) {
  std::uint8_t head[4 + 2 + 16 + 1] = {};
  wire::StoreU32(call_id, head);
  wire::StoreU16(procedure, head + 4);
  if (context) std::copy(context->begin(), context->end(), head + 6);
  return wire::WriteFrameParts(fd, wire::kRequest, head, in);
}

// The RESPONSE of a call: call id, status, the context the client holds
// afterwards, result bytes. Its status, or RPC_S_PROTOCOL_ERROR.
RPC_STATUS ParseResponse(const wire::Frame& reply, std::uint32_t call_id, ContextHandle* context,
                         std::vector<std::uint8_t>* out) {
  constexpr std::size_t kFixed = 4 + 4 + 16;
  const std::uint8_t* p = reply.body.data();
  if (reply.type != wire::kResponse || reply.body.size() < kFixed || wire::LoadU32(p) != call_id)
    return RPC_S_PROTOCOL_ERROR;
  if (context) std::copy(p + 8, p + kFixed, context->begin());
  if (out) out->assign(reply.body.begin() + kFixed, reply.body.end());
  return wire::LoadU32(p + 4);
}

constexpr std::size_t kMaxIdle = 64;

// A connection of the binding bound to the interface: an idle one when there
// is one, else a new one. Each call in flight has one of its own, so calls
// from several threads run at once. `*kept` says whether it served before:
// a kept connection the server has closed meanwhile is found out by its
// first write, which then fails at once without sending anything (a Unix
// stream refuses bytes for a closed peer), and the caller drops it and asks
// again; looking before each call would cost a system call per call.
RPC_STATUS Acquire(Binding& binding, const InterfaceId& interface_id,
                   std::unique_ptr<ClientConnection>* result, std::uint32_t* call_id, bool* kept) {
  while (true) {
    std::unique_ptr<ClientConnection> c;
    // The binding's authentication, copied only when the connection must
    // bind (again) with it.
    bool bind = true;
    ClientAuth auth;
    endpoints::ServerAccount server;
    {
      std::lock_guard lock(binding.mutex);
      server = binding.server;
      *call_id = binding.next_call++;
      // The most recently used connection bound to the interface, else any;
      // one connected to another account than the binding names now goes.
      auto& idle = binding.idle;
      while (!idle.empty()) {
        auto best = std::find_if(idle.rbegin(), idle.rend(),
                                 [&](const auto& held) { return held->bound == interface_id; });
        auto at = best == idle.rend() ? idle.end() - 1 : std::next(best).base();
        std::unique_ptr<ClientConnection> taken = std::move(*at);
        idle.erase(at);
        if (taken->server == server) {
          c = std::move(taken);
          bind = c->bound != interface_id || !(c->auth == binding.auth);
          break;
        }
      }
      if (bind) auth = binding.auth;
    }
    *kept = c != nullptr;
    if (!c) {
      c = std::make_unique<ClientConnection>();
      if (RPC_STATUS status = endpoints::Connect(binding.endpoint, server, &c->fd);
          status != RPC_S_OK) {
        c->fd = -1;
        return status;
      }
      c->server = server;
    }
    if (bind) {
      c->bound.reset();
      const RPC_STATUS status =
          BindInterface(*c, interface_id, binding.object, binding.association, auth);
      if (status == RPC_S_SERVER_UNAVAILABLE && *kept) continue;  // closed by the server
      if (status != RPC_S_OK) {
        // A refused bind keeps the connection; a broken one does not.
        if (status != RPC_S_SERVER_UNAVAILABLE && status != RPC_S_PROTOCOL_ERROR) {
          std::lock_guard lock(binding.mutex);
          if (binding.idle.size() < kMaxIdle) binding.idle.push_back(std::move(c));
        }
        return status;
      }
      c->bound = interface_id;
      c->auth = auth;
    }
    *result = std::move(c);
    return RPC_S_OK;
  }
}

// Acquires a connection and sends the call's REQUEST on it: RPC_S_OK, the
// status of Acquire, or RPC_S_CALL_FAILED_DNE when a new connection broke.
RPC_STATUS StartCall(Binding& binding, const InterfaceId& interface_id, std::uint16_t procedure,
                     const ContextHandle* context, const std::vector<std::uint8_t>& in,
                     std::unique_ptr<ClientConnection>* result, std::uint32_t* call_id) {
  while (true) {
    bool kept = false;
    if (RPC_STATUS status = Acquire(binding, interface_id, result, call_id, &kept);
        status != RPC_S_OK)
      return status;
    if (SendRequest((*result)->fd, *call_id, procedure, context, in) == ERROR_SUCCESS)
      return RPC_S_OK;
    result->reset();
    if (!kept) return RPC_S_CALL_FAILED_DNE;
  }
}

void Release(Binding& binding, std::unique_ptr<ClientConnection> c) {
  std::lock_guard lock(binding.mutex);
  if (binding.idle.size() < kMaxIdle) binding.idle.push_back(std::move(c));
}

// Reads the frames of one call up to its RESPONSE, handing CHUNK frames to the
// pipe. `*usable` says whether the connection may serve further calls.
RPC_STATUS ReadResult(ClientConnection& c, std::uint32_t call_id, ContextHandle* context,
                      std::vector<std::uint8_t>* out, const OutPipe* pipe, bool* usable) {
  *usable = false;
  bool pipe_ended = false;
  wire::Frame& reply = c.reply;
  while (true) {
    if (DWORD err = c.reader.Read(c.fd, &reply); err != ERROR_SUCCESS)
      return err == RPC_S_PROTOCOL_ERROR ? RPC_S_PROTOCOL_ERROR : RPC_S_CALL_FAILED;
    if (reply.type != wire::kChunk) break;
    Reader r(reply.body);
    std::uint32_t got_id = 0, count = 0;
    if (!r.U32(&got_id) || !r.U32(&count) || got_id != call_id ||
        r.remaining() > kMaxChunkBytesOnWire)
      return RPC_S_PROTOCOL_ERROR;
    // A chunk of this call that its pipe cannot take (none expected, after the
    // end, not a whole number of elements, a count that disagrees) is what the
    // stub refuses as bad stub data; the connection is left all the same.
    if (pipe == nullptr || pipe_ended || pipe->element_size == 0 ||
        r.remaining() / pipe->element_size != count || r.remaining() % pipe->element_size != 0)
      return RPC_X_BAD_STUB_DATA;
    pipe_ended = count == 0;
    if (pipe->push) pipe->push(count == 0 ? nullptr : reply.body.data() + 8, count);
  }
  const RPC_STATUS status = ParseResponse(reply, call_id, context, out);
  wire::TrimKeptBuffer(&reply.body);
  *usable = status != RPC_S_PROTOCOL_ERROR;
  return status;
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
  bool has_endpoint = false;  // a bracket opens
  bool unterminated = false;  // and does not close at the end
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
  while (std::all_of(result->association.begin(), result->association.end(),
                     [](std::uint8_t b) { return b == 0; })) {
    if (::getrandom(result->association.data(), result->association.size(), 0) < 0)
      return RPC_S_OUT_OF_RESOURCES;
  }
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
  const std::wstring object = binding->object == GUID_NULL
                                  ? std::wstring()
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

RPC_STATUS RpcCallEx(const BindingHandle& binding, const InterfaceId& interface_id,
                     std::uint16_t procedure, ContextHandle* context,
                     const std::vector<std::uint8_t>& in, std::vector<std::uint8_t>* out,
                     const OutPipe* pipe) {
  if (!binding) return RPC_S_INVALID_BINDING;
  std::unique_ptr<ClientConnection> c;
  std::uint32_t call_id = 0;
  if (RPC_STATUS status = StartCall(*binding, interface_id, procedure, context, in, &c, &call_id);
      status != RPC_S_OK)
    return status;
  bool usable = false;
  const RPC_STATUS status = ReadResult(*c, call_id, context, out, pipe, &usable);
  if (usable) Release(*binding, std::move(c));
  return status;
}

RPC_STATUS RpcCall(const BindingHandle& binding, const InterfaceId& interface_id,
                   std::uint16_t procedure, const ContextHandle* context,
                   const std::vector<std::uint8_t>& in, std::vector<std::uint8_t>* out) {
  ContextHandle held{};
  if (context) held = *context;
  return RpcCallEx(binding, interface_id, procedure, &held, in, out);
}

RPC_STATUS RpcSsDestroyClientContext(ContextHandle* context) {
  if (context == nullptr) return ERROR_INVALID_PARAMETER;
  context->fill(0);
  return RPC_S_OK;
}

RPC_STATUS RpcBindingSetAuthInfoEx(const BindingHandle& binding, const wchar_t* principal,
                                   unsigned long level, unsigned long service, const void* identity,
                                   unsigned long /*authz*/, const RPC_SECURITY_QOS* qos) {
  if (!binding) return RPC_S_INVALID_BINDING;
  if (identity != nullptr) return ERROR_INVALID_PARAMETER;
  if (level > RPC_C_AUTHN_LEVEL_PKT_PRIVACY) return RPC_S_UNKNOWN_AUTHN_LEVEL;
  ClientAuth auth;
  endpoints::ServerAccount server;
  if (qos && qos->Version >= 3 && qos->Sid) {
    server = security::UidFromSid(*qos->Sid);
    if (!server) return ERROR_INVALID_PARAMETER;
  }
  if (service != RPC_C_AUTHN_NONE && level != RPC_C_AUTHN_LEVEL_NONE) {
    if (service == RPC_C_AUTHN_DEFAULT) service = RPC_C_AUTHN_WINNT;
    if (service > 0xFFFF) return RPC_S_UNKNOWN_AUTHN_SERVICE;
    auth.present = true;
    auth.service = static_cast<std::uint32_t>(service);
    auth.level = static_cast<std::uint8_t>(
        level == RPC_C_AUTHN_LEVEL_DEFAULT ? RPC_C_AUTHN_LEVEL_PKT_PRIVACY : level);
    if (principal) auth.principal = principal;
    if (auth.principal.size() > kMaxPrincipalName) return ERROR_INVALID_PARAMETER;
    if (qos) auth.impersonation = static_cast<std::uint8_t>(qos->ImpersonationType & 0xFF);
  }
  std::lock_guard lock(binding->mutex);
  binding->auth = std::move(auth);
  binding->server = server;
  return RPC_S_OK;
}

void SetBindingServerAccount(const BindingHandle& binding, std::uint32_t uid) {
  std::lock_guard lock(binding->mutex);
  binding->server = uid;
}

// One asynchronous call: a connection of the binding and a reader thread that
// waits for the response and signals the notification event.
class AsyncCall {
 public:
  ~AsyncCall() { Abort(); }

  RPC_STATUS Start(const std::shared_ptr<Binding>& binding, const InterfaceId& interface_id,
                   std::uint16_t procedure, const ContextHandle* context,
                   const std::vector<std::uint8_t>& in, void* event) {
    binding_ = binding;
    if (RPC_STATUS status =
            StartCall(*binding, interface_id, procedure, context, in, &connection_, &call_id_);
        status != RPC_S_OK)
      return status;
    fd_ = connection_->fd;
    reader_ = std::thread([this, event] { ReadResponse(event); });
    return RPC_S_OK;
  }

  void Cancel(bool abort) {
    {
      std::lock_guard lock(mutex_);
      if (done_ || fd_ < 0) return;
      if (abort) cancelled_ = true;
    }
    wire::WriteFrame(fd_, wire::kCancel, Writer().U32(call_id_).take());
    if (abort) Abort();
  }

  RPC_STATUS Complete(std::vector<std::uint8_t>* out) {
    {
      std::lock_guard lock(mutex_);
      if (!done_) return RPC_S_ASYNC_CALL_PENDING;
    }
    if (reader_.joinable()) reader_.join();  // it has finished
    if (reusable_ && connection_) {
      fd_ = -1;
      Release(*binding_, std::move(connection_));
    }
    Abort();
    if (out) *out = std::move(result_);
    return status_;
  }

 private:
  void ReadResponse(void* event) {
    std::vector<std::uint8_t> result;
    bool usable = false;
    const RPC_STATUS status =
        ReadResult(*connection_, call_id_, nullptr, &result, nullptr, &usable);
    {
      std::lock_guard lock(mutex_);
      if (cancelled_) return;  // the cancel has answered already
      status_ = status;
      result_ = std::move(result);
      done_ = true;
      reusable_ = usable;
    }
    if (event) threading::SetEvent(event);
  }

  // Drops the connection and joins the reader; an unfinished call becomes
  // cancelled.
  void Abort() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    connection_.reset();
    fd_ = -1;
    std::lock_guard lock(mutex_);
    if (!done_) {
      cancelled_ = true;
      done_ = true;
      status_ = RPC_S_CALL_CANCELLED;
    }
  }

  std::shared_ptr<Binding> binding_;
  std::unique_ptr<ClientConnection> connection_;
  std::uint32_t call_id_ = 0;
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
  // Whoever listens at root's endpoint of the name, of whatever account: the
  // caller judges the holder.
  int fd = -1;
  if (!endpoints::ConnectPath(wire::EndpointPath(endpoint), &fd)) return RPC_S_SERVER_UNAVAILABLE;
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
