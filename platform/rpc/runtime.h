// The server side of the local RPC runtime, one per process as on Windows:
// endpoints (protocol sequence "ncalrpc" only), interfaces with their manager
// entry-point vectors chosen by the object UUID of a BIND, security callbacks,
// authentication information, impersonation, context handles with their
// rundown, asynchronous calls with cancel, call limits and out pipes. Every
// interface registered here is reachable on every endpoint of the process.
//
// Calls run on the runtime's own bounded pool of threads: a connection is
// read by a worker when it is readable (the process's reactor watches it
// otherwise), the thread that read a request runs its routine while another
// takes over reading the connection, so a routine never holds up the calls
// behind it. Responses are written in completion order, tagged with their
// call id. Connections are admitted per account (AdmissionLimits), frames are
// bounded before a BIND and by the interface's max_rpc_size after, and a
// connection that sends nothing for its deadline is closed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/guid.h"
#include "platform/rpc/rpc.h"
#include "platform/security/token.h"

namespace platform::security {
struct SecurityDescriptor;
}

namespace platform::rpc {

inline constexpr RPC_STATUS RPC_S_INVALID_RPC_PROTSEQ = 1704;
inline constexpr RPC_STATUS RPC_S_ALREADY_REGISTERED = 1711;
inline constexpr RPC_STATUS RPC_S_TYPE_ALREADY_REGISTERED = 1712;
inline constexpr RPC_STATUS RPC_S_NOT_LISTENING = 1715;
inline constexpr RPC_STATUS RPC_S_UNKNOWN_MGR_TYPE = 1716;
inline constexpr RPC_STATUS RPC_S_NO_CALL_ACTIVE = 1725;
inline constexpr RPC_STATUS RPC_S_UNSUPPORTED_TYPE = 1732;
inline constexpr RPC_STATUS RPC_S_BINDING_HAS_NO_AUTH = 1746;
inline constexpr RPC_STATUS RPC_S_INVALID_AUTH_IDENTITY = 1749;
inline constexpr RPC_STATUS RPC_S_CALL_IN_PROGRESS = 1791;
inline constexpr RPC_STATUS RPC_S_INVALID_OBJECT = 1900;
inline constexpr RPC_STATUS RPC_X_BAD_STUB_DATA = 1783;

// Interface registration flags.
inline constexpr unsigned RPC_IF_AUTOLISTEN = 0x0001;
inline constexpr unsigned RPC_IF_ALLOW_SECURE_ONLY = 0x0008;
inline constexpr unsigned RPC_IF_ALLOW_CALLBACKS_WITH_NO_AUTH = 0x0010;
inline constexpr unsigned RPC_C_LISTEN_MAX_CALLS_DEFAULT = 1234;
inline constexpr unsigned RPC_C_PROTSEQ_MAX_REQS_DEFAULT = 10;

// At most this many live contexts per client association: a local client
// cannot exhaust the service by creating contexts.
inline constexpr std::size_t kMaxContextsPerAssociation = 4096;
// A pushed chunk carries at most this many bytes.
inline constexpr std::size_t kMaxChunkBytes = 64 * 1024;

// What the runtime admits of the process's clients. The owner's accounts
// (the process's own and SYSTEM's) are the service's own clients: the others
// together never take the room kept for them, and only the others' frames
// are weighed.
struct AdmissionLimits {
  unsigned total = 0;        // connections of all accounts at once
  unsigned others = 0;       // of all other accounts together
  unsigned per_account = 0;  // of one other account
  // Bytes one other account's connections may hold of frames not yet whole.
  std::size_t frame_bytes = 0;
  // A connection that sends nothing for this long is closed: before its
  // first BIND is accepted, in the middle of a frame, and (another account's,
  // bound, with no call and no context) between calls.
  int bind_deadline_ms = 0;
  int frame_deadline_ms = 0;
  int idle_ms = 0;
};
// The limits of a process with the descriptor limit it runs with: half of
// its descriptors at most go to connections.
AdmissionLimits DefaultAdmissionLimits();

// One call in progress: the server binding handle routines receive.
class ServerCall;
// The call of an asynchronous routine; it may be kept and completed from any
// thread. A call nobody completes is aborted with RPC_S_CALL_FAILED once the
// last reference goes.
using ServerAsyncCall = std::shared_ptr<ServerCall>;

struct CallContext {
  std::uint16_t procedure = 0;
  ContextHandle context{};  // the context bytes as the client sent them
  security::Identity caller;
  security::Token token;  // the caller's token (uid 0 is LocalSystem)
  // The call's binding (RpcImpersonateClient, RpcBindingInqAuthClient, ...);
  // valid while the routine runs.
  ServerCall* binding = nullptr;
  // The object of the context the call names: one a routine of this
  // interface made on this association, or null (no context, or bytes that
  // name no live one).
  void* context_object = nullptr;
};

// A synchronous routine: the call's status (0 or a fault code) and its result bytes.
using Dispatcher = std::function<RPC_STATUS(
    const CallContext& call, const std::vector<std::uint8_t>& in, std::vector<std::uint8_t>* out)>;
// An asynchronous routine: it answers later through RpcAsyncCompleteCall or
// RpcAsyncAbortCall on `async`.
using AsyncDispatcher = std::function<void(
    const CallContext& call, const std::vector<std::uint8_t>& in, ServerAsyncCall async)>;

// A manager entry-point vector: synchronous or asynchronous routines.
struct RPC_MGR_EPV {
  Dispatcher routines;
  AsyncDispatcher async_routines;  // when set, every procedure is asynchronous
};

// Called with the call's binding before the first call of a connection (and
// again after a re-bind); non-zero refuses the call with ERROR_ACCESS_DENIED.
using RPC_IF_CALLBACK_FN =
    std::function<RPC_STATUS(const InterfaceId& interface_id, ServerCall* binding)>;

// RpcServerUseProtseqEpW: "ncalrpc" only (RPC_S_PROTSEQ_NOT_SUPPORTED
// otherwise). `max_calls` is accepted as Windows does (only TCP uses it).
// Without a security descriptor every local account may connect (socket mode
// 0666); otherwise the mode its DACL implies: 0666 when it allows Everyone,
// Authenticated Users, Users or Interactive, else 0600. The endpoint is
// created here and serves once the runtime listens; the same endpoint again
// in this process is RPC_S_OK; RPC_S_DUPLICATE_ENDPOINT when another live
// process holds it (a socket left by a dead one is replaced).
RPC_STATUS RpcServerUseProtseqEp(const wchar_t* protseq, unsigned max_calls,
                                 const wchar_t* endpoint,
                                 const security::SecurityDescriptor* descriptor);

// RpcServerRegisterIfEx / RpcServerRegisterIf3: the interface with one more
// manager. `manager_type` null (or nil) is the manager of nil objects and of
// objects without a type. The interface's flags, call limit, largest request
// and callback come from its first registration. RPC_S_TYPE_ALREADY_REGISTERED
// when the type has a manager already. `max_calls` counts the interface's
// calls over all connections (RPC_C_LISTEN_MAX_CALLS_DEFAULT: 1234); one more
// is refused with RPC_S_SERVER_TOO_BUSY. `max_rpc_size` bounds a request's
// parameter bytes (0: the frame limit); a larger request ends its connection.
RPC_STATUS RpcServerRegisterIfEx(const InterfaceId& interface_id, const GUID* manager_type,
                                 const RPC_MGR_EPV& epv, unsigned flags, unsigned max_calls,
                                 RPC_IF_CALLBACK_FN callback);
RPC_STATUS RpcServerRegisterIf3(const InterfaceId& interface_id, const GUID* manager_type,
                                const RPC_MGR_EPV& epv, unsigned flags, unsigned max_calls,
                                unsigned max_rpc_size, RPC_IF_CALLBACK_FN callback);

// RpcServerUnregisterIfEx: `interface_id` null is every interface, a null
// manager type every manager of it. Later binds and calls get RPC_S_UNKNOWN_IF;
// synchronous calls in progress finish, asynchronous ones not yet completed
// are aborted with RPC_S_CALL_FAILED; with `rundown_contexts` the contexts
// made through the interface run down (each after the calls using it ended),
// otherwise when their association ends. RPC_S_UNKNOWN_IF / RPC_S_UNKNOWN_MGR_TYPE
// when nothing matches.
RPC_STATUS RpcServerUnregisterIfEx(const InterfaceId* interface_id, const GUID* manager_type,
                                   bool rundown_contexts);

// RpcServerUnregisterIf: as RpcServerUnregisterIfEx without running contexts
// down; with `wait_for_calls` it returns once the calls of what went were
// answered (never from one of those calls).
RPC_STATUS RpcServerUnregisterIf(const InterfaceId* interface_id, const GUID* manager_type,
                                 bool wait_for_calls);

// RpcObjectSetType: the object's manager type; a null or nil type removes it.
// RPC_S_INVALID_OBJECT for the nil object.
RPC_STATUS RpcObjectSetType(const GUID& object, const GUID* type);

// RpcServerRegisterAuthInfoW: binds asking another service are refused with
// RPC_S_UNKNOWN_AUTHN_SERVICE. WinNT, Kerberos and Negotiate are known; the
// key function of Windows does not exist here.
RPC_STATUS RpcServerRegisterAuthInfo(const wchar_t* principal, unsigned long service);
// RpcServerInqDefaultPrincNameW: the process account, "DOMAIN\user".
RPC_STATUS RpcServerInqDefaultPrincName(unsigned long service, std::wstring* principal);

// RpcServerListen: RPC_S_ALREADY_LISTENING when listening; `max_calls` bounds
// the calls of the whole process at once. Without `dont_wait` it returns when
// listening stops (RpcMgmtWaitServerListen).
RPC_STATUS RpcServerListen(unsigned min_threads, unsigned max_calls, bool dont_wait);
// RpcMgmtStopServerListening (null binding only): later binds and calls are
// refused with RPC_S_SERVER_UNAVAILABLE; calls in progress finish.
// RPC_S_NOT_LISTENING when not listening.
RPC_STATUS RpcMgmtStopServerListening(const BindingHandle& binding);
// RpcMgmtWaitServerListen: returns once listening stopped and the calls in
// progress ended; RPC_S_NOT_LISTENING when not listening.
RPC_STATUS RpcMgmtWaitServerListen();

// RpcBindingInqAuthClientW. `binding` null is the thread's current call.
// `privileges` gets the caller's account ("DOMAIN\user"). RPC_S_NO_CALL_ACTIVE
// outside a call, RPC_S_BINDING_HAS_NO_AUTH when the client bound without
// authentication information. Any output may be null.
RPC_STATUS RpcBindingInqAuthClient(ServerCall* binding, std::wstring* privileges,
                                   std::wstring* principal, unsigned long* level,
                                   unsigned long* service, unsigned long* authz);

// RpcImpersonateClient: the caller's token on the calling thread (file opens
// through platform/fs then run as the caller). `binding` null is the thread's
// current call; RPC_S_NO_CALL_ACTIVE outside one. The runtime reverts when
// the routine returns or throws, and when the call completes.
RPC_STATUS RpcImpersonateClient(ServerCall* binding);
// RpcRevertToSelfEx / RpcRevertToSelf: the thread's own token again.
RPC_STATUS RpcRevertToSelfEx(ServerCall* binding);
RPC_STATUS RpcRevertToSelf();

// Context handles of a routine: the object a call creates (with the rundown
// that frees it when the client's association ends without closing it), a
// new object for the context the call named, or null to close that context
// (no rundown). Applied when the call succeeds; on a fault a new object runs
// down at once. RPC_S_OUT_OF_RESOURCES when the association holds
// kMaxContextsPerAssociation contexts already (the object runs down).
using ContextRundown = void (*)(void* object);
RPC_STATUS RpcContextSet(ServerCall* binding, void* object, ContextRundown rundown);

// Asynchronous calls: once each; a second answer, or one after the call was
// aborted, is RPC_S_INVALID_ASYNC_CALL.
RPC_STATUS RpcAsyncCompleteCall(const ServerAsyncCall& call,
                                const std::vector<std::uint8_t>& reply);
RPC_STATUS RpcAsyncAbortCall(const ServerAsyncCall& call, RPC_STATUS status);
// RpcServerTestCancel: RPC_S_CALL_IN_PROGRESS until the client cancels the call
// (or its connection drops), then 0. `binding` null is the thread's call.
RPC_STATUS RpcServerTestCancel(ServerCall* binding);

// Out pipes: pushes one chunk of `count` elements of `element_size` bytes to
// the client at once, keeping the chunk's boundary; count 0 ends the pipe.
// ERROR_INVALID_PARAMETER for a chunk over kMaxChunkBytes, RPC_S_CALL_FAILED
// when the connection is gone.
RPC_STATUS RpcPipePush(ServerCall* binding, const void* elements, std::uint32_t count,
                       std::size_t element_size);

namespace testing {
// Ends every endpoint, registration, association and listening state of the
// process, as a process exit would (each remaining context runs down); for
// tests that start from a clean runtime.
void ResetRuntime();
// Time a response may take to leave before its connection is dropped
// (30 s unless set).
void SetResponseWriteTimeout(int milliseconds);
// Serves one connected socket as a connection of the runtime (the fuzz
// target's socketpair) and returns when it ended and its calls finished.
void ServeConnection(int fd);
// Replaces the admission limits (ResetRuntime restores the defaults).
void SetAdmissionLimits(const AdmissionLimits& limits);
// Threads of the runtime's worker pool now, and the most it starts.
unsigned WorkerThreads();
unsigned MaxWorkerThreads();
}  // namespace testing

}  // namespace platform::rpc
