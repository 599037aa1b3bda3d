// Local RPC (ncalrpc) over Unix stream sockets below the host root: string
// bindings, binding handles and client calls. An endpoint name is the socket
// <root>/run/rpc/<endpoint> of a root (LocalSystem) server, or
// <root>/run/rpc-users/<uid>/<endpoint> of another account's, which only a
// client naming that account reaches. Statuses are the RPC_S_* codes Windows
// returns.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/guid.h"
#include "platform/base/win_types.h"

namespace platform::security {
struct Sid;
}

namespace platform::rpc {

using RPC_STATUS = DWORD;
inline constexpr RPC_STATUS RPC_S_OK = 0;
inline constexpr RPC_STATUS RPC_S_INVALID_STRING_BINDING = 1700;
inline constexpr RPC_STATUS RPC_S_WRONG_KIND_OF_BINDING = 1701;
inline constexpr RPC_STATUS RPC_S_INVALID_STRING_UUID = 1705;
inline constexpr RPC_STATUS RPC_S_INVALID_ENDPOINT_FORMAT = 1706;
inline constexpr RPC_STATUS RPC_S_INVALID_NET_ADDR = 1707;
inline constexpr RPC_STATUS RPC_S_CANT_CREATE_ENDPOINT = 1720;
inline constexpr RPC_STATUS RPC_S_DUPLICATE_ENDPOINT = 1740;

struct InterfaceId {
  GUID uuid{};
  std::uint16_t major = 0;
  std::uint16_t minor = 0;
  bool operator==(const InterfaceId&) const = default;
};

using ContextHandle = std::array<std::uint8_t, 16>;

// RpcStringBindingComposeW: "uuid@protseq:address[endpoint,options]". Null
// parts are left out.
RPC_STATUS RpcStringBindingCompose(const wchar_t* object_uuid, const wchar_t* protseq,
                                   const wchar_t* network_address, const wchar_t* endpoint,
                                   const wchar_t* options, std::wstring* string_binding);
// RpcStringFreeW: wipes and empties the string.
RPC_STATUS RpcStringFree(std::wstring* string_binding);

class Binding;
using BindingHandle = std::shared_ptr<Binding>;

// RpcBindingFromStringBindingW. Only "ncalrpc" on this computer is supported
// (RPC_S_PROTSEQ_NOT_SUPPORTED otherwise); nothing is connected yet, as on
// Windows: the first call finds out whether a server listens.
RPC_STATUS RpcBindingFromStringBinding(std::wstring_view string_binding, BindingHandle* binding);
// RpcStringBindingParseW: the parts of a string binding as written (any may
// be null). RPC_S_INVALID_STRING_BINDING for broken separators,
// RPC_S_INVALID_STRING_UUID for an object part that is no UUID.
RPC_STATUS RpcStringBindingParse(std::wstring_view string_binding, std::wstring* object_uuid,
                                 std::wstring* protseq, std::wstring* network_address,
                                 std::wstring* endpoint, std::wstring* options);
// RpcBindingToStringBindingW: "[uuid@]ncalrpc:[endpoint]".
RPC_STATUS RpcBindingToStringBinding(const BindingHandle& binding, std::wstring* string_binding);
// RpcBindingFree: closes the connection and empties the handle.
RPC_STATUS RpcBindingFree(BindingHandle* binding);

// Authentication on a binding (RpcBindingSetAuthInfoExW). The level and the
// service travel with each BIND; the caller's identity itself always comes
// from the socket's peer credentials, and the level is a label that the
// private Unix socket honours (the bytes never leave the host).
inline constexpr unsigned long RPC_C_AUTHN_LEVEL_DEFAULT = 0;
inline constexpr unsigned long RPC_C_AUTHN_LEVEL_NONE = 1;
inline constexpr unsigned long RPC_C_AUTHN_LEVEL_CONNECT = 2;
inline constexpr unsigned long RPC_C_AUTHN_LEVEL_CALL = 3;
inline constexpr unsigned long RPC_C_AUTHN_LEVEL_PKT = 4;
inline constexpr unsigned long RPC_C_AUTHN_LEVEL_PKT_INTEGRITY = 5;
inline constexpr unsigned long RPC_C_AUTHN_LEVEL_PKT_PRIVACY = 6;
inline constexpr unsigned long RPC_C_AUTHN_NONE = 0;
inline constexpr unsigned long RPC_C_AUTHN_GSS_NEGOTIATE = 9;
inline constexpr unsigned long RPC_C_AUTHN_WINNT = 10;
inline constexpr unsigned long RPC_C_AUTHN_GSS_KERBEROS = 16;
inline constexpr unsigned long RPC_C_AUTHN_DEFAULT = 0xFFFFFFFF;
inline constexpr unsigned long RPC_C_AUTHZ_NONE = 0;
inline constexpr unsigned long RPC_C_IMP_LEVEL_DEFAULT = 0;
inline constexpr unsigned long RPC_C_IMP_LEVEL_IDENTIFY = 2;
inline constexpr unsigned long RPC_C_IMP_LEVEL_IMPERSONATE = 3;
inline constexpr unsigned long RPC_C_QOS_CAPABILITIES_DEFAULT = 0;
inline constexpr unsigned long RPC_C_QOS_IDENTITY_DYNAMIC = 1;
inline constexpr RPC_STATUS RPC_S_UNKNOWN_AUTHN_SERVICE = 1747;
inline constexpr RPC_STATUS RPC_S_UNKNOWN_AUTHN_LEVEL = 1748;

struct RPC_SECURITY_QOS {
  unsigned long Version = 1;
  unsigned long Capabilities = RPC_C_QOS_CAPABILITIES_DEFAULT;
  unsigned long IdentityTracking = 0;
  unsigned long ImpersonationType = RPC_C_IMP_LEVEL_DEFAULT;
  // Version 3 on (RPC_SECURITY_QOS_V3): the account the server must run as;
  // null for none. The caller keeps it alive for the call that sets it.
  const security::Sid* Sid = nullptr;
};
// Principal names of up to this many characters.
inline constexpr std::size_t kMaxPrincipalName = 256;

// `identity` must be null (the caller's own credentials; nothing else exists
// here). Service RPC_C_AUTHN_NONE removes the authentication information;
// the default level is packet privacy and the default service WinNT.
// RPC_S_UNKNOWN_AUTHN_LEVEL for a level above 6, ERROR_INVALID_PARAMETER for
// a principal name over kMaxPrincipalName characters or an identity.
// Connections bound before keep what they had until they bind again.
//
// The server a binding reaches: root's (LocalSystem's) endpoint of the name
// (or the caller's own in a host root its account owns), unless a version 3
// quality of service names the server's account by its SID: then only that
// account's endpoint, looked for after root's, and only when both its socket
// file and the process listening on it are that account's (a server of
// another account is RPC_S_SERVER_UNAVAILABLE). A SID of no host account is
// ERROR_INVALID_PARAMETER. Each call replaces what an earlier one named.
RPC_STATUS RpcBindingSetAuthInfoEx(const BindingHandle& binding, const wchar_t* principal,
                                   unsigned long level, unsigned long service, const void* identity,
                                   unsigned long authz, const RPC_SECURITY_QOS* qos);

// One call: connects and binds the interface on first use, sends the request
// and waits for the response. Returns RPC_S_SERVER_UNAVAILABLE when no server
// listens, the BIND_NAK status for a refused bind (RPC_S_UNKNOWN_IF, ERROR_ACCESS_DENIED), the
// server's status for a failed call, RPC_S_CALL_FAILED when the connection breaks.
RPC_STATUS RpcCall(const BindingHandle& binding, const InterfaceId& interface_id,
                   std::uint16_t procedure, const ContextHandle* context,
                   const std::vector<std::uint8_t>& in, std::vector<std::uint8_t>* out);

// An out pipe's receiver: each chunk the routine pushed, with its element
// count, in order; a last call with count 0 ends the pipe.
struct OutPipe {
  std::size_t element_size = 1;
  std::function<void(const std::uint8_t* elements, std::uint32_t count)> push;
};

// RpcCall with a context handle in and out and an optional out pipe. A chunk
// the pipe cannot take (none expected, after the empty chunk, not a whole
// number of elements) fails the call with RPC_X_BAD_STUB_DATA. The
// context is sent as it stands (all zero for none) and replaced by what the
// server left: a new context, the same one, or zeros once the routine closed
// it. Calls from several threads on one binding run at once, each on a
// connection of the binding's association, and share its contexts.
RPC_STATUS RpcCallEx(const BindingHandle& binding, const InterfaceId& interface_id,
                     std::uint16_t procedure, ContextHandle* context,
                     const std::vector<std::uint8_t>& in, std::vector<std::uint8_t>* out,
                     const OutPipe* pipe = nullptr);

// RpcSsDestroyClientContext: forgets a context locally, telling the server
// nothing (its rundown runs when the association ends).
RPC_STATUS RpcSsDestroyClientContext(ContextHandle* context);

// Asynchronous calls (RpcAsyncInitializeHandle, the call's start,
// RpcAsyncCancelCall, RpcAsyncCompleteCall). Each call runs on a connection of
// its own, so cancelling it never disturbs other calls on the binding; the
// notification event (an event of platform/threading) is set when the
// response arrives.
inline constexpr RPC_STATUS RPC_S_ASYNC_CALL_PENDING = 997;  // ERROR_IO_PENDING
inline constexpr RPC_STATUS RPC_S_INVALID_ASYNC_HANDLE = 1914;
inline constexpr RPC_STATUS RPC_S_INVALID_ASYNC_CALL = 1915;

class AsyncCall;
struct RPC_ASYNC_STATE {
  std::uint32_t Size = 0;           // set by RpcAsyncInitializeHandle
  void* Event = nullptr;            // the notification event; the caller owns it
  std::shared_ptr<AsyncCall> call;  // the call in flight
};
// RPC_S_INVALID_ASYNC_HANDLE for a null state.
RPC_STATUS RpcAsyncInitializeHandle(RPC_ASYNC_STATE* state);
// Connects, binds and sends the request, then returns; the response completes
// the call in the background. Errors as RpcCall's, returned at once.
// RPC_S_INVALID_ASYNC_CALL when the state already holds a call.
RPC_STATUS RpcAsyncCallStart(RPC_ASYNC_STATE* state, const BindingHandle& binding,
                             const InterfaceId& interface_id, std::uint16_t procedure,
                             const ContextHandle* context, const std::vector<std::uint8_t>& in);
// Sends CANCEL for the call. An abortive cancel also drops the call's
// connection, so the call ends at once with RPC_S_CALL_CANCELLED whatever the
// server does; a non-abortive one leaves the call to complete.
RPC_STATUS RpcAsyncCancelCall(RPC_ASYNC_STATE* state, bool abort);
// RPC_S_ASYNC_CALL_PENDING while no response came; otherwise the call's status
// (as RpcCall's) with the result bytes, and the state is free for a new call.
RPC_STATUS RpcAsyncCompleteCall(RPC_ASYNC_STATE* state, std::vector<std::uint8_t>* out);

// The endpoint a binding names, and the object UUID it carries (GUID_NULL for none).
std::wstring BindingEndpoint(const BindingHandle& binding);
GUID BindingObject(const BindingHandle& binding);

// Who holds an endpoint: the process that listens on its socket, from the
// socket's peer credentials. RPC_S_SERVER_UNAVAILABLE when nobody listens.
struct EndpointHolder {
  std::uint32_t pid = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
};
RPC_STATUS QueryEndpointHolder(std::wstring_view endpoint, EndpointHolder* holder);

}  // namespace platform::rpc
