// The runtime's own objects, shared by the runtime and the endpoint-bound
// Server layer. Internal to platform/rpc.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/rpc/runtime.h"
#include "platform/rpc/wire.h"
#include "platform/threading/reactor.h"

namespace platform::rpc {

struct Identity;

namespace runtime_internal {

// Threads that are started when no idle one is there, up to kMaxThreads,
// and end after a minute without work. Connections come to them when they
// are readable, so idle connections hold no thread; beyond the bound, work
// waits for a thread to come back.
class Workers {
 public:
  static constexpr unsigned kMaxThreads = 128;
  void Post(std::function<void()> work);
  unsigned Threads();

 private:
  void Run();
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  unsigned idle_ = 0;     // threads waiting for work
  unsigned threads_ = 0;  // threads started and not ended
};

// The connections of one account, and the bytes their unfinished frames hold.
struct AccountLoad {
  bool owner = false;
  std::size_t budget = 0;    // of frame bytes; owners have none
  unsigned connections = 0;  // runtime mutex
  std::atomic<std::size_t> frame_bytes{0};
};

struct Manager {
  Manager(const GUID& manager_type, RPC_MGR_EPV entry_points)
      : type(manager_type), epv(std::move(entry_points)) {}
  GUID type{};
  RPC_MGR_EPV epv;
  // Calls not yet answered: counted under the runtime mutex, counted off
  // without it (see Runtime::WaitForCalls).
  mutable std::atomic<unsigned> active{0};
};

struct Interface {
  InterfaceId id;
  std::vector<std::shared_ptr<const Manager>> managers;  // runtime mutex
  unsigned flags = 0;
  unsigned max_calls = 0;  // 0: no limit of its own
  std::size_t max_rpc_size = 0;
  RPC_IF_CALLBACK_FN callback;
  // An endpoint-bound Server's registration: reachable only on the endpoints
  // that Server listens on, every object reaches its one manager, and the
  // caller is checked at BIND.
  const void* scope = nullptr;
  std::function<bool(const security::Identity&)> bind_check;
  std::atomic<unsigned> active{0};  // calls in progress (as Manager::active)
  bool registered = true;           // runtime mutex
};

struct AuthInfo {
  bool present = false;
  std::uint32_t service = 0;
  std::uint32_t level = 0;
  std::wstring principal;
};

// What one BIND of a connection chose; calls keep the one they started under.
struct BindState {
  std::shared_ptr<Interface> interface;
  GUID manager_type{};
  AuthInfo auth;
  std::atomic<int> callback_decision{0};  // 0 not asked, 1 allowed, 2 refused
};

struct ContextEntry {
  void* object = nullptr;
  ContextRundown rundown = nullptr;
  GUID interface_uuid{};
  unsigned users = 0;   // calls using it now
  bool doomed = false;  // runs down when the last user ends
  bool closed = false;  // closed by a routine: goes without a rundown
};

struct AssociationKey {
  ContextHandle id{};
  std::uint32_t pid = 0;
  std::uint32_t uid = 0;
  bool operator<(const AssociationKey& other) const {
    return std::tie(id, pid, uid) < std::tie(other.id, other.pid, other.uid);
  }
};

// The connections of one client binding handle, and the contexts they share.
struct Association {
  AssociationKey key;
  unsigned connections = 0;  // runtime mutex
  std::mutex mutex;
  std::map<ContextHandle, ContextEntry> contexts;
  // Its last connection is gone and its contexts have run down (mutex); a
  // context a call still running makes now runs down as the call ends.
  bool ended = false;
};

struct Endpoint;

// The calls of a connection not yet answered, by call id. A connection has
// few at once, so a flat list that keeps its room costs a call no allocation.
using CallList = std::vector<std::pair<std::uint32_t, std::weak_ptr<ServerCall>>>;

struct Connection {
  explicit Connection(int socket) : fd(socket) {}
  ~Connection();
  // Writes one frame of `head` then `data`; a peer that does not take it in
  // time loses its connection.
  bool Send(std::uint8_t type, std::span<const std::uint8_t> head,
            std::span<const std::uint8_t> data = {});

  const int fd;
  std::shared_ptr<Endpoint> endpoint;
  bool started = false;     // reader role only
  bool peer_known = false;  // the acceptor read the credentials
  // The socket's receive time-out is the linger time: a reader that lingers
  // waits in its read (reader role only).
  bool timed_reads = false;
  wire::PeerCredentials peer;
  std::shared_ptr<AccountLoad> account;  // null for a connection served without admission
  std::size_t charged = 0;               // frame bytes charged to the account (reader role)
  // What the deadline sweep looks at: the last time bytes came or a call
  // ended, whether a BIND was accepted, whether a frame is half read.
  std::atomic<std::int64_t> last_active_ms{0};
  std::atomic<bool> bound{false};
  std::atomic<bool> in_frame{false};
  security::Identity caller;
  security::Token token;
  std::shared_ptr<Association> association;  // set by the reader under mutex
  wire::FrameReader reader;                  // reader role only
  // Set while nobody reads the connection because its reader runs a call and
  // its watch on the reactor stands in; whoever clears it reads on.
  std::atomic<bool> watched{false};
  // While its reader runs a call: the stand-in's tick when the call began,
  // or ReaderStandIn::kWatched once the watch stands in; 0 otherwise. Ticks
  // only grow, so a reader whose place was taken never finds its own mark
  // left by a later reader.
  std::atomic<std::uint64_t> busy_since{0};
  bool stand_in_lists = false;  // reader role only
  // Its registration on the reactor (0: never watched) and the client the
  // reactor holds weakly.
  std::uint64_t watch_id = 0;
  std::shared_ptr<threading::ReactorClient> watch;
  std::mutex write_mutex;
  bool broken = false;  // write_mutex
  std::mutex mutex;
  std::shared_ptr<BindState> bind;  // set by the reader under mutex; the reader reads it without
  CallList calls;                   // mutex
  bool closed = false;              // mutex
};

struct Endpoint {
  std::wstring name;
  std::filesystem::path path;
  std::filesystem::path info_path;
  ino_t inode = 0;  // of the socket file we bound
  int listen_fd = -1;
  int stop_pipe[2] = {-1, -1};
  std::thread acceptor;
  bool runtime_use = false;                // RpcServerUseProtseqEp named it
  std::vector<const void*> legacy_scopes;  // the Servers listening on it
  // Held until they end: a connection nobody reads waits on the reactor.
  std::vector<std::shared_ptr<Connection>> connections;
  unsigned live = 0;  // connections not yet ended (runtime mutex)
};

class Runtime;

// Stands in as the reader of connections whose reader runs a call. A call
// that ends within about a tick costs its connection only a lock: its reader
// then reads on. One that runs longer has the process's reactor watch its
// connection from the next tick on, so that a CANCEL, the next call or the
// peer's close arriving meanwhile are read at once by a worker. (A watch
// armed and disarmed around every call cost two system calls per call, and
// an asynchronous routine answered before its reader was back handed every
// next call to another thread.)
class ReaderStandIn {
 public:
  static constexpr std::uint64_t kWatched = ~std::uint64_t{0};

  explicit ReaderStandIn(Runtime& runtime) : runtime_(runtime) {}
  // The connection's reader is about to run a call; what it gives goes to
  // Leave. Lock-free but for a connection's first call and the first call
  // after a quiet spell.
  std::uint64_t Enter(const std::shared_ptr<Connection>& c);
  // The call is over: true when the reader reads on, false when a worker
  // took the reading over meanwhile (that worker may run a call of its own
  // by now, so only the mark this reader left tells that nobody took over).
  bool Leave(Connection& c, std::uint64_t standing);

 private:
  void Run();
  // Arms the watch of each connection whose call runs long; whether any
  // reader runs a call.
  bool SweepLocked();
  // Has the reactor watch the connection, or a worker read it when it cannot.
  void WatchLocked(const std::shared_ptr<Connection>& c);

  Runtime& runtime_;
  std::mutex mutex_;
  std::condition_variable wake_;
  // The connections whose readers ran calls (mutex_).
  std::vector<std::weak_ptr<Connection>> connections_;
  std::atomic<std::uint64_t> tick_{1};
  bool running_ = false;  // the ticking thread runs (mutex_)
  // The ticking thread waits for a call (or has ended); Enter wakes it.
  std::atomic<bool> parked_{true};
};

class Runtime {
 public:
  RPC_STATUS OpenEndpoint(std::wstring_view name, mode_t mode, std::shared_ptr<Endpoint>* result);
  void CloseEndpoint(const std::shared_ptr<Endpoint>& endpoint);
  RPC_STATUS Register(const InterfaceId& interface_id, const GUID* manager_type,
                      const RPC_MGR_EPV& epv, unsigned flags, unsigned max_calls,
                      unsigned max_rpc_size, RPC_IF_CALLBACK_FN callback);
  RPC_STATUS Unregister(const InterfaceId* interface_id, const GUID* manager_type,
                        bool rundown_contexts, const void* scope);
  void WriteInfoLocked();
  bool ReachableLocked(const Interface& i, const Endpoint& endpoint) const;
  void ReadLoop(const std::shared_ptr<Connection>& c);
  RPC_STATUS SettleContext(ServerCall& call, RPC_STATUS status, ContextHandle* out);
  // Waits, holding `lock` on the mutex, until `done` holds; calls that end
  // meanwhile wake it. A call that ends takes the mutex only while someone
  // waits so, so the thread that answers a call never contends with the
  // reader of the next one.
  template <class Done>
  void WaitForCalls(std::unique_lock<std::mutex>& lock, Done done) {
    ++call_waiters;
    changed.wait(lock, done);
    --call_waiters;
  }
  // Counts a call off its interface, manager and process.
  void CallEnded(Interface& i, const Manager& m);

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::shared_ptr<Endpoint>> endpoints;
  std::vector<std::filesystem::path> swept_folders;  // of stale endpoints
  std::vector<std::shared_ptr<Interface>> interfaces;
  std::vector<std::pair<GUID, GUID>> object_types;  // object, manager type
  std::vector<unsigned long> auth_services;
  std::map<AssociationKey, std::shared_ptr<Association>> associations;
  std::atomic<unsigned> call_waiters{0};
  bool listening = false;
  bool listened = false;  // since the last RpcMgmtWaitServerListen
  unsigned max_calls = 0;
  std::atomic<unsigned> active{0};  // calls of the process's interfaces (as Manager::active)
  // Admission (mutex).
  AdmissionLimits limits = DefaultAdmissionLimits();
  std::map<std::uint32_t, std::shared_ptr<AccountLoad>> accounts;
  unsigned connections_total = 0;
  unsigned connections_of_others = 0;
  // Readers waiting a moment on a bound connection for its next call.
  std::atomic<unsigned> lingering{0};
  Workers workers;
  ReaderStandIn stand_in{*this};

 private:
  std::shared_ptr<Endpoint> FindEndpointLocked(const std::filesystem::path& path);
  std::shared_ptr<Endpoint> FindEndpointByRawLocked(const Endpoint* raw);
  void AcceptLoop(Endpoint* endpoint);
  bool AdmitLocked(Connection& c);
  void SweepDeadlines(Endpoint* raw);
  // Whether the next call's bytes came while this reader waited a moment.
  bool Linger(Connection& c);
  // Leaves the connection to the reactor until it is readable; false when it
  // cannot be watched.
  bool Park(const std::shared_ptr<Connection>& c);
  bool ChargeFrameBytes(Connection& c);
  // The longest frame the connection may send now: a BIND's before its
  // interface is known, then the interface's max_rpc_size.
  static std::uint32_t FrameLimit(const Connection& c);
  void EndConnection(const std::shared_ptr<Connection>& c);
  bool HandleBind(const std::shared_ptr<Connection>& c, const wire::Frame& frame);
  bool HandleRequest(const std::shared_ptr<Connection>& c, wire::Frame& frame,
                     std::shared_ptr<ServerCall>* result);
  bool Dispatch(std::shared_ptr<ServerCall> call, std::uint64_t standing);
  std::shared_ptr<Association> JoinAssociation(const ContextHandle& id,
                                               const wire::PeerCredentials& peer);
  void LeaveAssociation(const std::shared_ptr<Association>& association);
  void RundownContexts(Association& association, const GUID* interface_uuid);
};

Runtime& TheRuntime();

// The reactor's client that hands a connection nobody reads to a worker once
// it is readable.
std::shared_ptr<threading::ReactorClient> MakeReadWatch(Runtime& runtime,
                                                        const std::shared_ptr<Connection>& c);

}  // namespace runtime_internal

class ServerCall {
 public:
  ~ServerCall();
  // Answers the call once: false when it was answered already.
  bool Finish(RPC_STATUS status, const std::vector<std::uint8_t>& reply);

  std::shared_ptr<runtime_internal::Connection> connection;
  std::shared_ptr<runtime_internal::BindState> bind;
  std::shared_ptr<const runtime_internal::Manager> manager;
  std::uint32_t call_id = 0;
  std::uint16_t procedure = 0;
  std::vector<std::uint8_t> in;
  ContextHandle context_in{};
  bool context_found = false;
  void* context_object = nullptr;
  bool counted = false;
  bool async = false;
  std::atomic<bool> cancelled{false};
  std::mutex mutex;
  bool answered = false;       // mutex
  bool set_context = false;    // mutex
  void* new_object = nullptr;  // mutex
  ContextRundown new_rundown = nullptr;
};

}  // namespace platform::rpc
