#include "platform/rpc/runtime.h"

#include <fcntl.h>
#include <poll.h>
#include <sanitizer/asan_interface.h>
#include <sys/epoll.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "platform/base/file_mode.h"
#include "platform/base/text.h"
#include "platform/rpc/endpoint_folder.h"
#include "platform/rpc/marshal.h"
#include "platform/rpc/runtime_internal.h"
#include "platform/rpc/test_control.h"
#include "platform/rpc/wire.h"
#include "platform/security/account.h"
#include "platform/security/security_descriptor.h"
#include "platform/security/thread_token.h"
#include "platform/threading/reactor.h"

namespace platform::rpc {

using namespace runtime_internal;

namespace {

std::atomic<int> g_write_timeout_ms{30'000};
// The error accept gives while tests make it fail (0: none).
std::atomic<int> g_accept_error{0};

// The largest BIND the runtime accepts (its fixed fields and the longest
// principal name), and with it the largest frame before a BIND is accepted:
// nothing is read in bulk for a peer no interface has admitted yet.
constexpr std::uint32_t kMaxBindBody = 16 + 2 + 2 + 16 + 16 + 4 + 1 + 1 + 4 + 2 * kMaxPrincipalName;
constexpr std::uint32_t kMaxBindFrame = 1 + kMaxBindBody;
// REQUEST's fixed fields: call id, procedure, context, flags.
constexpr std::size_t kRequestFixed = 4 + 2 + 16 + 1;
// A reader that answered a call waits this long, on so many connections at
// once, for the client's next call before it leaves the connection to the
// reactor: calls in a row then cost no wake-up through another thread. A
// client process with a thread pool calls on a dozen connections at once.
constexpr int kLingerMs = 10;
constexpr unsigned kMaxLingering = 16;
// A listener whose accept finds the descriptor table full waits before it
// tries again: the pending connection keeps it readable.
constexpr int kAcceptBackOffMs = 100;

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Whether an account is one of the service's own: its process's, or SYSTEM's.
bool IsOwnerAccount(std::uint32_t uid) {
  return uid == 0 || uid == ::geteuid();
}

bool IsNil(const GUID* guid) {
  return guid == nullptr || *guid == GUID_NULL;
}

bool IsZero(const ContextHandle& bytes) {
  std::uint64_t words[2];
  std::memcpy(words, bytes.data(), sizeof(words));
  return (words[0] | words[1]) == 0;
}

ContextHandle RandomContextBytes() {
  ContextHandle bytes{};
  while (IsZero(bytes)) {
    std::size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
      if (n > 0) got += static_cast<std::size_t>(n);
    }
  }
  return bytes;
}

// "DOMAIN\user" of a token's account.
std::wstring AccountOf(const security::Token& token) {
  security::Sid user;
  if (security::GetTokenUser(security::Token(token.object(), security::TOKEN_QUERY), &user) !=
      ERROR_SUCCESS)
    return std::wstring();
  std::wstring name, domain;
  if (security::LookupAccountSid(user, &name, &domain) != ERROR_SUCCESS)
    return security::ConvertSidToStringSid(user);
  return domain.empty() ? name : domain + L"\\" + name;
}

// The socket mode a security descriptor implies: anyone local may connect when
// the DACL lets everyone (or every user) in.
mode_t SocketModeFor(const security::SecurityDescriptor* descriptor) {
  if (descriptor == nullptr || !descriptor->dacl) return 0666;
  const security::Sid wide[] = {security::EveryoneSid(), security::AuthenticatedUsersSid(),
                                security::BuiltinUsersSid(), security::InteractiveSid()};
  for (const auto& ace : *descriptor->dacl) {
    if (ace.type != security::ACCESS_ALLOWED_ACE_TYPE || (ace.flags & security::INHERIT_ONLY_ACE))
      continue;
    for (const auto& sid : wide) {
      if (ace.sid == sid) return 0666;
    }
  }
  return 0600;
}

// Whether the socket file at the endpoint's path is still the one it bound (a
// test's host root may have gone and come back).
bool SocketFileIsOurs(const Endpoint& endpoint) {
  struct stat st {};
  return ::lstat(endpoint.path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
         st.st_ino == endpoint.inode;
}

// RESPONSE's fixed fields: call id, status, the context the client holds.
constexpr std::size_t kResponseHead = 4 + 4 + 16;
void ResponseHead(std::uint32_t call_id, RPC_STATUS status, const ContextHandle& context,
                  std::uint8_t head[kResponseHead]) {
  wire::StoreU32(call_id, head);
  wire::StoreU32(status, head + 4);
  std::memcpy(head + 8, context.data(), context.size());
}

// Room for calls. A call's block is mostly freed by another thread than the
// reader that made it (an asynchronous call is answered elsewhere, and the
// last reference goes with the answer), which sends each allocation down the
// allocator's slow path; a few freed blocks wait here for the next calls
// instead. Each slot holds one block or none; whoever exchanges a block out
// of it owns it. A waiting block is poisoned for the address sanitizer, so a
// call used after its end is still found.
template <class T>
struct CallAllocator {
  using value_type = T;
  CallAllocator() = default;
  template <class U>
  CallAllocator(const CallAllocator<U>&) {}  // NOLINT: rebinding, as allocators do
  T* allocate(std::size_t n) {
    if (n == 1) {
      for (auto& slot : slots) {
        if (slot.load(std::memory_order_relaxed) == nullptr) continue;
        if (void* block = slot.exchange(nullptr, std::memory_order_acquire)) {
          ASAN_UNPOISON_MEMORY_REGION(block, sizeof(T));
          return static_cast<T*>(block);
        }
      }
    }
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* block, std::size_t n) {
    if (n == 1) {
      ASAN_POISON_MEMORY_REGION(block, sizeof(T));
      for (auto& slot : slots) {
        void* expected = nullptr;
        if (slot.load(std::memory_order_relaxed) == nullptr &&
            slot.compare_exchange_strong(expected, block, std::memory_order_release,
                                         std::memory_order_relaxed))
          return;
      }
      ASAN_UNPOISON_MEMORY_REGION(block, sizeof(T));
    }
    ::operator delete(block);
  }
  bool operator==(const CallAllocator&) const { return true; }

  static inline std::atomic<void*> slots[8] = {};
};

CallList::iterator FindCall(CallList& calls, std::uint32_t call_id) {
  return std::find_if(calls.begin(), calls.end(),
                      [&](const auto& entry) { return entry.first == call_id; });
}

thread_local ServerCall* t_call = nullptr;
// The call this thread impersonates for, and the token it had before.
thread_local ServerCall* t_impersonating = nullptr;
thread_local security::Token t_saved_token;

void RevertThread() {
  if (t_impersonating == nullptr) return;
  security::SetThreadToken(t_saved_token ? &t_saved_token : nullptr);
  t_saved_token = security::Token();
  t_impersonating = nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Worker threads of the runtime. They block in reads of connections, so they
// are the runtime's own and never the process pool's.

void Workers::Post(std::function<void()> work) {
  std::unique_lock lock(mutex_);
  queue_.push_back(std::move(work));
  // A new thread only when the waiting work outnumbers the idle threads: a
  // running thread that comes back takes work too, and a woken one that finds
  // none waits on.
  if (queue_.size() <= idle_) {
    ready_.notify_one();
    return;
  }
  if (threads_ >= kMaxThreads) return;  // taken by the next thread that is free
  ++threads_;
  lock.unlock();
  try {
    std::thread([this] { Run(); }).detach();
  } catch (const std::system_error&) {
    // No thread now: a running one takes the work when it is free.
    lock.lock();
    --threads_;
  }
}

unsigned Workers::Threads() {
  std::lock_guard lock(mutex_);
  return threads_;
}

void Workers::Run() {
  std::unique_lock lock(mutex_);
  while (true) {
    if (!queue_.empty()) {
      auto work = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      work();
      work = nullptr;
      lock.lock();
      continue;
    }
    ++idle_;
    const bool woken =
        ready_.wait_for(lock, std::chrono::seconds(60), [this] { return !queue_.empty(); });
    --idle_;
    if (!woken) {
      --threads_;
      return;
    }
  }
}

AdmissionLimits DefaultAdmissionLimits() {
  rlimit files{};
  rlim_t count = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) count = files.rlim_cur;
  AdmissionLimits limits;
  limits.total = static_cast<unsigned>(std::clamp<rlim_t>(count / 2, 32, 8192));
  limits.others = limits.total * 3 / 4;
  limits.per_account = std::min(limits.others, 256u);
  limits.frame_bytes = 16u << 20;
  limits.bind_deadline_ms = 10'000;
  limits.frame_deadline_ms = 30'000;
  limits.idle_ms = 300'000;
  return limits;
}

// ---------------------------------------------------------------------------

Runtime& runtime_internal::TheRuntime() {
  // Never destroyed: detached workers may still run while the process exits.
  static Runtime* runtime = new Runtime;
  return *runtime;
}

void Runtime::WriteInfoLocked() {
  for (const auto& endpoint : endpoints) {
    if (endpoint->listen_fd < 0 || !SocketFileIsOurs(*endpoint)) continue;
    auto aside = endpoint->info_path;
    aside += ".new";
    {
      std::ofstream info(aside, std::ios::trunc);
      info << "pid=" << ::getpid() << "\n";
      info << "endpoint=" << WideToUtf8(endpoint->name) << "\n";
      for (const auto& i : interfaces) {
        if (!ReachableLocked(*i, *endpoint)) continue;
        info << "interface=" << FormatGuidA(i->id.uuid) << " " << i->id.major << "." << i->id.minor
             << "\n";
        for (const auto& [object, type] : object_types) {
          // Captured by an init-capture: clang 14 cannot capture a structured binding.
          const bool served =
              std::any_of(i->managers.begin(), i->managers.end(),
                          [&type = type](const auto& m) { return m->type == type; });
          if (!served) continue;
          info << "object=" << FormatGuidA(object) << " " << FormatGuidA(type) << " "
               << FormatGuidA(i->id.uuid) << " " << i->id.major << "." << i->id.minor << "\n";
        }
      }
    }
    std::error_code ec;
    std::filesystem::rename(aside, endpoint->info_path, ec);
  }
}

bool Runtime::ReachableLocked(const Interface& i, const Endpoint& endpoint) const {
  if (!i.registered) return false;
  if (i.scope == nullptr) return endpoint.runtime_use || !endpoint.legacy_scopes.empty();
  return std::find(endpoint.legacy_scopes.begin(), endpoint.legacy_scopes.end(), i.scope) !=
         endpoint.legacy_scopes.end();
}

std::shared_ptr<Endpoint> Runtime::FindEndpointLocked(const std::filesystem::path& path) {
  for (const auto& e : endpoints) {
    if (e->path == path && e->listen_fd >= 0 && SocketFileIsOurs(*e)) return e;
  }
  return nullptr;
}

RPC_STATUS Runtime::OpenEndpoint(std::wstring_view name, mode_t mode,
                                 std::shared_ptr<Endpoint>* result) {
  if (!wire::ValidEndpointName(name)) return RPC_S_INVALID_ENDPOINT_FORMAT;
  std::filesystem::path folder;
  if (!endpoints::ServerFolder(&folder)) return RPC_S_CANT_CREATE_ENDPOINT;
  // What a predecessor of ours that crashed left in the folder goes first,
  // once per folder.
  if (std::find(swept_folders.begin(), swept_folders.end(), folder) == swept_folders.end()) {
    endpoints::RemoveStaleEndpoints(folder);
    swept_folders.push_back(folder);
  }
  const std::filesystem::path path = folder / endpoints::FileName(name);
  if (auto existing = FindEndpointLocked(path)) {
    *result = existing;
    return RPC_S_OK;
  }
  int probe = -1;
  if (endpoints::ConnectPath(path, &probe)) {
    ::close(probe);
    return RPC_S_DUPLICATE_ENDPOINT;
  }
  ::unlink(path.c_str());  // left behind by a server that is gone
  const std::string text = path.string();
  if (text.size() >= sizeof(sockaddr_un::sun_path)) return RPC_S_INVALID_ENDPOINT_FORMAT;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return RPC_S_OUT_OF_RESOURCES;
  // The socket never exists with a wider mode than asked for.
  if (!BindUnixSocket(fd, path, mode) || ::listen(fd, 128) != 0) {
    const int err = errno;
    ::close(fd);
    return err == EADDRINUSE ? RPC_S_DUPLICATE_ENDPOINT : RPC_S_CANT_CREATE_ENDPOINT;
  }
  auto endpoint = std::make_shared<Endpoint>();
  struct stat st {};
  if (::lstat(text.c_str(), &st) == 0) endpoint->inode = st.st_ino;
  if (::pipe2(endpoint->stop_pipe, O_CLOEXEC) != 0) {
    ::close(fd);
    return RPC_S_OUT_OF_RESOURCES;
  }
  endpoint->name = std::wstring(name);
  endpoint->path = path;
  endpoint->info_path = path;
  endpoint->info_path += ".info";
  endpoint->listen_fd = fd;
  endpoint->acceptor = std::thread([this, raw = endpoint.get()] { AcceptLoop(raw); });
  endpoints.push_back(endpoint);
  *result = std::move(endpoint);
  return RPC_S_OK;
}

void Runtime::AcceptLoop(Endpoint* endpoint) {
  std::int64_t next_sweep = 0;
  while (true) {
    int tick;
    {
      std::lock_guard lock(mutex);
      tick = std::clamp(limits.bind_deadline_ms / 4, 10, 500);
    }
    const std::int64_t now = NowMs();
    if (now >= next_sweep) {
      SweepDeadlines(endpoint);
      next_sweep = now + tick;
    }
    pollfd fds[2] = {{endpoint->listen_fd, POLLIN, 0}, {endpoint->stop_pipe[0], POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(std::max<std::int64_t>(next_sweep - now, 1))) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const int injected = g_accept_error.load(std::memory_order_relaxed);
    if (injected != 0) errno = injected;
    const int client =
        injected != 0 ? -1 : ::accept4(endpoint->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        pollfd stop{endpoint->stop_pipe[0], POLLIN, 0};
        if (::poll(&stop, 1, kAcceptBackOffMs) > 0) return;
      }
      continue;
    }
    wire::PeerCredentials peer;
    if (!wire::GetPeerCredentials(client, &peer)) {
      ::close(client);
      continue;
    }
    auto connection = std::make_shared<Connection>(client);
    connection->peer = peer;
    connection->peer_known = true;
    connection->last_active_ms = NowMs();
    {
      std::lock_guard lock(mutex);
      connection->endpoint = FindEndpointByRawLocked(endpoint);
      if (!connection->endpoint) return;  // closing; the connection closes with it
      // Refused: closed before anything of it is read.
      if (!AdmitLocked(*connection)) continue;
      endpoint->connections.push_back(connection);
      ++endpoint->live;
    }
    workers.Post([this, connection] { ReadLoop(connection); });
  }
}

bool Runtime::AdmitLocked(Connection& c) {
  const bool owner = IsOwnerAccount(c.peer.uid);
  if (connections_total >= limits.total) return false;
  auto& load = accounts[c.peer.uid];
  if (!load) {
    load = std::make_shared<AccountLoad>();
    load->owner = owner;
    load->budget = limits.frame_bytes;
  }
  if (!owner &&
      (load->connections >= limits.per_account || connections_of_others >= limits.others)) {
    if (load->connections == 0) accounts.erase(c.peer.uid);
    return false;
  }
  ++connections_total;
  if (!owner) ++connections_of_others;
  ++load->connections;
  c.account = load;
  return true;
}

// Closes the endpoint's connections whose peers have sent nothing for their
// deadline; their readers then see the end.
void Runtime::SweepDeadlines(Endpoint* raw) {
  std::vector<std::shared_ptr<Connection>> late;
  const std::int64_t now = NowMs();
  {
    std::lock_guard lock(mutex);
    const auto endpoint = FindEndpointByRawLocked(raw);
    if (!endpoint) return;
    for (const auto& c : endpoint->connections) {
      const std::int64_t quiet = now - c->last_active_ms.load(std::memory_order_relaxed);
      if (quiet < std::min({limits.bind_deadline_ms, limits.frame_deadline_ms, limits.idle_ms}))
        continue;
      std::lock_guard connection_lock(c->mutex);
      if (c->closed || !c->calls.empty()) continue;
      bool due;
      if (c->in_frame.load()) {
        due = quiet >= limits.frame_deadline_ms;
      } else if (!c->bound.load()) {
        due = quiet >= limits.bind_deadline_ms;
      } else {
        // Another account's bound connection, idle, with nothing that would
        // run down with it.
        due = quiet >= limits.idle_ms && c->account && !c->account->owner;
        if (due && c->association) {
          std::lock_guard association_lock(c->association->mutex);
          due = c->association->contexts.empty();
        }
      }
      if (due) late.push_back(c);
    }
  }
  for (const auto& c : late) ::shutdown(c->fd, SHUT_RDWR);
}

std::shared_ptr<Endpoint> Runtime::FindEndpointByRawLocked(const Endpoint* raw) {
  for (const auto& e : endpoints) {
    if (e.get() == raw) return e;
  }
  return nullptr;
}

// Closes an endpoint nobody uses any more: no new connections, the ones it
// has are dropped, and it returns once they ended. Called without the mutex.
void Runtime::CloseEndpoint(const std::shared_ptr<Endpoint>& endpoint) {
  char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(endpoint->stop_pipe[1], &byte, 1);
  if (endpoint->acceptor.joinable()) endpoint->acceptor.join();
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(mutex);
    open = endpoint->connections;
  }
  for (const auto& c : open) ::shutdown(c->fd, SHUT_RDWR);
  open.clear();
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return endpoint->live == 0; });
    std::erase(endpoints, endpoint);
    ::close(endpoint->listen_fd);
    endpoint->listen_fd = -1;
  }
  ::close(endpoint->stop_pipe[0]);
  ::close(endpoint->stop_pipe[1]);
  // The files go only while they are ours: a newer server may hold the name.
  if (SocketFileIsOurs(*endpoint)) {
    std::error_code ec;
    std::filesystem::remove(endpoint->path, ec);
    std::filesystem::remove(endpoint->info_path, ec);
  }
}

// ---------------------------------------------------------------------------
// Associations and contexts.

std::shared_ptr<Association> Runtime::JoinAssociation(const ContextHandle& id,
                                                      const wire::PeerCredentials& peer) {
  std::lock_guard lock(mutex);
  const AssociationKey key{id, peer.pid, peer.uid};
  if (!IsZero(id)) {
    if (auto it = associations.find(key); it != associations.end()) {
      ++it->second->connections;
      return it->second;
    }
  }
  auto association = std::make_shared<Association>();
  association->key = key;
  association->connections = 1;
  // A connection without an association id is an association of its own.
  if (!IsZero(id)) associations.emplace(key, association);
  return association;
}

void Runtime::LeaveAssociation(const std::shared_ptr<Association>& association) {
  {
    std::lock_guard lock(mutex);
    if (--association->connections > 0) return;
    auto it = associations.find(association->key);
    if (it != associations.end() && it->second == association) associations.erase(it);
  }
  RundownContexts(*association, nullptr);
}

// Dooms the association's contexts (of one interface, or all); each runs down
// now, or when the last call using it ends.
void Runtime::RundownContexts(Association& association, const GUID* interface_uuid) {
  std::vector<std::pair<void*, ContextRundown>> now;
  {
    std::lock_guard lock(association.mutex);
    if (interface_uuid == nullptr) association.ended = true;
    for (auto it = association.contexts.begin(); it != association.contexts.end();) {
      ContextEntry& entry = it->second;
      if (interface_uuid != nullptr && entry.interface_uuid != *interface_uuid) {
        ++it;
        continue;
      }
      if (entry.users > 0) {
        entry.doomed = true;
        ++it;
        continue;
      }
      now.emplace_back(entry.object, entry.rundown);
      it = association.contexts.erase(it);
    }
  }
  for (auto& [object, rundown] : now) {
    if (rundown) rundown(object);
  }
}

// ---------------------------------------------------------------------------
// Connections.

Connection::~Connection() {
  if (watch_id != 0) threading::Reactor::Get().Remove(watch_id);
  ::close(fd);
  // Whoever waits for a connection to be gone (testing::ServeConnection)
  // looks again; it waits in steps, so a wake-up lost here costs one step.
  TheRuntime().changed.notify_all();
}

bool Connection::Send(std::uint8_t type, std::span<const std::uint8_t> head,
                      std::span<const std::uint8_t> data) {
  std::lock_guard lock(write_mutex);
  if (broken) return false;
  const DWORD err = wire::WriteFrameParts(fd, type, head, data,
                                          g_write_timeout_ms.load(std::memory_order_relaxed));
  if (err != ERROR_SUCCESS) {
    broken = true;
    ::shutdown(fd, SHUT_RDWR);  // the reader sees the end and runs the contexts down
    return false;
  }
  return true;
}

void Runtime::ReadLoop(const std::shared_ptr<Connection>& c) {
  if (!c->started) {
    c->started = true;
    if (!c->peer_known && !wire::GetPeerCredentials(c->fd, &c->peer)) return EndConnection(c);
    c->caller = security::Identity{c->peer.uid, c->peer.gid, {}, c->peer.pid};
    // Every other read of the reader passes MSG_DONTWAIT; the time-out bounds
    // only the lingering one.
    const timeval linger{0, kLingerMs * 1000};
    c->timed_reads = ::setsockopt(c->fd, SOL_SOCKET, SO_RCVTIMEO, &linger, sizeof(linger)) == 0;
    // The peer's process token carries a service's SID; a process we may not
    // read (or that is gone, or whose pid was reused) gets the plain token of
    // the socket's account.
    security::Token token;
    security::Identity seen;
    if (security::OpenProcessToken(c->peer.pid, security::TOKEN_ALL_ACCESS, &token) ==
            ERROR_SUCCESS &&
        security::GetTokenIdentity(token, &seen) == ERROR_SUCCESS && seen.uid == c->peer.uid) {
      c->token = token;
    } else {
      c->token = security::TokenFromIdentity(c->caller);
    }
    // The reactor watches the connection whenever nobody reads it.
    auto watch = MakeReadWatch(*this, c);
    c->watch_id = threading::Reactor::Get().Add(c->fd, watch, 0);
    if (c->watch_id == 0) return EndConnection(c);
    c->watch = std::move(watch);
  }
  wire::Frame frame;
  // Set once a call was answered here: its client sends the next one only
  // after reading the answer, so a read at once would mostly find nothing.
  // The reader waits first; one that waited in vain does not wait again.
  bool answered = false;
  bool may_linger = true;
  while (true) {
    if (answered) {
      answered = false;
      if (!c->reader.Buffered()) may_linger = Linger(*c);
    }
    wire::TrimKeptBuffer(&frame.body);
    const std::uint64_t before = c->reader.Received();
    const DWORD got = c->reader.ReadAvailable(c->fd, &frame, FrameLimit(*c));
    if (c->reader.Received() != before) c->last_active_ms.store(NowMs(), std::memory_order_relaxed);
    if (!ChargeFrameBytes(*c)) return EndConnection(c);
    if (got == ERROR_MORE_DATA) continue;
    if (got == ERROR_IO_PENDING) {
      c->in_frame.store(c->reader.InFrame());
      if (may_linger && Linger(*c)) continue;
      may_linger = true;
      if (!Park(c)) return EndConnection(c);
      return;  // a worker reads on once bytes come
    }
    may_linger = true;
    if (got != ERROR_SUCCESS) return EndConnection(c);
    if (frame.type == wire::kBind) {
      if (!HandleBind(c, frame)) return EndConnection(c);
    } else if (frame.type == wire::kRequest) {
      std::shared_ptr<ServerCall> call;
      if (!HandleRequest(c, frame, &call)) return EndConnection(c);
      if (call) {
        // This thread runs the call and then reads on; the stand-in has a
        // worker take the reading over when the call runs long. Bytes of a
        // next frame already buffered would wake no watch: a worker reads
        // them at once.
        if (c->reader.Buffered()) {
          workers.Post([this, c] { ReadLoop(c); });
          Dispatch(std::move(call), 0);
          return;
        }
        const std::uint64_t standing = stand_in.Enter(c);
        if (!Dispatch(std::move(call), standing)) return;  // a worker reads it now
        answered = true;
      }
    } else if (frame.type == wire::kCancel) {
      Reader r(frame.body);
      std::uint32_t call_id = 0;
      if (!r.U32(&call_id) || !r.AtEnd()) return EndConnection(c);
      std::shared_ptr<ServerCall> call;
      {
        std::lock_guard lock(c->mutex);
        if (auto it = FindCall(c->calls, call_id); it != c->calls.end()) call = it->second.lock();
      }
      // Released outside the lock: the last reference answers the call.
      if (call) call->cancelled = true;
    } else {
      return EndConnection(c);  // a frame we do not speak ends the connection
    }
  }
}

std::uint32_t Runtime::FrameLimit(const Connection& c) {
  // Only the reader changes the bind, so it reads it without the mutex.
  if (!c.bind) return kMaxBindFrame;
  const std::size_t rpc_size = c.bind->interface->max_rpc_size;
  if (rpc_size == 0 || rpc_size > wire::kMaxFrame) return wire::kMaxFrame;
  return std::max<std::uint32_t>(kMaxBindFrame,
                                 static_cast<std::uint32_t>(1 + kRequestFixed + rpc_size));
}

bool Runtime::ChargeFrameBytes(Connection& c) {
  if (!c.account || c.account->owner) return true;
  const std::size_t held = c.reader.Held();
  if (held == c.charged) return true;
  if (held < c.charged) {
    c.account->frame_bytes -= c.charged - held;
    c.charged = held;
    return true;
  }
  const std::size_t more = held - c.charged;
  c.charged = held;
  return c.account->frame_bytes.fetch_add(more) + more <= c.account->budget;
}

bool Runtime::Linger(Connection& c) {
  if (!c.bound.load(std::memory_order_relaxed)) return false;
  if (lingering.fetch_add(1) >= kMaxLingering) {
    --lingering;
    return false;
  }
  bool ready = false;
  if (c.timed_reads && !c.reader.InLargeFrame()) {
    // One read that waits at most the linger time, instead of a wait and then a read.
    const std::uint64_t before = c.reader.Received();
    ready = c.reader.Await(c.fd);
    if (c.reader.Received() != before) c.last_active_ms.store(NowMs(), std::memory_order_relaxed);
  } else {
    pollfd p{c.fd, POLLIN | POLLRDHUP, 0};
    int n;
    do {
      n = ::poll(&p, 1, kLingerMs);
    } while (n < 0 && errno == EINTR);
    ready = n > 0;
  }
  --lingering;
  return ready;
}

bool Runtime::Park(const std::shared_ptr<Connection>& c) {
  // Marked before it is armed: bytes that arrive at once find it watched.
  c->watched.store(true);
  if (threading::Reactor::Get().Arm(c->watch_id, EPOLLIN | EPOLLRDHUP)) return true;
  // Not watched: this reader keeps the reading, unless a stale wake-up of
  // the watch took it meanwhile.
  bool expected = true;
  return !c->watched.compare_exchange_strong(expected, false);
}

void Runtime::EndConnection(const std::shared_ptr<Connection>& c) {
  ::shutdown(c->fd, SHUT_RDWR);
  if (c->account && c->charged > 0) {
    c->account->frame_bytes -= c->charged;
    c->charged = 0;
  }
  std::vector<std::shared_ptr<ServerCall>> pending;
  {
    std::lock_guard lock(c->mutex);
    c->closed = true;
    for (auto& [id, weak] : c->calls) {
      if (auto call = weak.lock()) pending.push_back(std::move(call));
    }
  }
  for (const auto& call : pending) {
    call->cancelled = true;
    if (call->async) call->Finish(RPC_S_CALL_FAILED, {});
  }
  pending.clear();
  // The association's contexts run down once its last connection is gone,
  // each after the calls still using it.
  if (c->association) LeaveAssociation(c->association);
  {
    std::lock_guard lock(mutex);
    if (c->endpoint) {
      --c->endpoint->live;
      std::erase(c->endpoint->connections, c);
    }
    if (c->account) {
      --connections_total;
      if (!c->account->owner) --connections_of_others;
      if (--c->account->connections == 0) {
        auto it = accounts.find(c->peer.uid);
        if (it != accounts.end() && it->second == c->account) accounts.erase(it);
      }
    }
    changed.notify_all();
  }
}

// BIND: interface UUID, version, object UUID, association id, authentication
// service (0: none), level, impersonation level, principal name.
bool Runtime::HandleBind(const std::shared_ptr<Connection>& c, const wire::Frame& frame) {
  Reader r(frame.body);
  std::uint8_t uuid[16], object_bytes[16];
  ContextHandle association_id{};
  InterfaceId id;
  std::uint32_t service = 0;
  std::uint8_t level = 0, impersonation = 0;
  std::wstring principal;
  if (!r.Raw(uuid, 16) || !r.U16(&id.major) || !r.U16(&id.minor) || !r.Raw(object_bytes, 16) ||
      !r.Raw(association_id.data(), 16) || !r.U32(&service) || !r.U8(&level) ||
      !r.U8(&impersonation) || !r.WideString(&principal) || !r.AtEnd())
    return false;
  if (level > RPC_C_AUTHN_LEVEL_PKT_PRIVACY || principal.size() > kMaxPrincipalName) return false;
  if ((service == RPC_C_AUTHN_NONE) != (level == 0)) return false;
  // One association per connection: a connection that names another one
  // later is not one of our clients.
  if (c->association) {
    if (c->association->key.id != association_id) return false;
  } else {
    auto association = JoinAssociation(association_id, c->peer);
    std::lock_guard lock(c->mutex);
    c->association = std::move(association);
  }
  id.uuid = GuidFromBytes(uuid);
  const GUID object = GuidFromBytes(object_bytes);

  auto bind = std::make_shared<BindState>();
  bind->auth.present = service != RPC_C_AUTHN_NONE;
  bind->auth.service = service;
  bind->auth.level = level;
  bind->auth.principal = std::move(principal);
  RPC_STATUS status = RPC_S_OK;
  {
    std::lock_guard lock(mutex);
    std::shared_ptr<Interface> found;
    for (const auto& i : interfaces) {
      if (i->id == id && ReachableLocked(*i, *c->endpoint)) {
        // An endpoint's own (legacy) registrations come before the process's.
        if (!found || (found->scope == nullptr && i->scope != nullptr)) found = i;
      }
    }
    if (!found) {
      status = RPC_S_UNKNOWN_IF;
    } else if (found->scope == nullptr && !listening) {
      status = RPC_S_SERVER_UNAVAILABLE;
    } else {
      bind->interface = found;
      if (found->scope != nullptr) {
        bind->manager_type = GUID_NULL;  // an endpoint's own server ignores objects
      } else if (object == GUID_NULL) {
        bind->manager_type = GUID_NULL;
      } else {
        auto typed = std::find_if(object_types.begin(), object_types.end(),
                                  [&](const auto& entry) { return entry.first == object; });
        bind->manager_type = typed == object_types.end() ? GUID_NULL : typed->second;
      }
      const bool has_manager =
          std::any_of(found->managers.begin(), found->managers.end(),
                      [&](const auto& m) { return m->type == bind->manager_type; });
      if (!has_manager) {
        status = bind->manager_type == GUID_NULL ? RPC_S_UNKNOWN_IF : RPC_S_UNSUPPORTED_TYPE;
      } else if (bind->auth.present && found->scope == nullptr &&
                 std::find(auth_services.begin(), auth_services.end(), service) ==
                     auth_services.end()) {
        status = RPC_S_UNKNOWN_AUTHN_SERVICE;
      } else if (!bind->auth.present && (found->flags & RPC_IF_ALLOW_SECURE_ONLY)) {
        status = ERROR_ACCESS_DENIED;
      }
    }
  }
  if (status == RPC_S_OK && bind->interface->bind_check &&
      !bind->interface->bind_check(c->caller)) {
    status = ERROR_ACCESS_DENIED;
  }
  if (status != RPC_S_OK) {
    std::lock_guard lock(c->mutex);
    c->bind.reset();
    c->bound = false;
    // A connection that cannot take the answer is dropped by Send; its
    // reader then sees the end.
    c->Send(wire::kBindNak, Writer().U32(status).data());
    return true;
  }
  {
    std::lock_guard lock(c->mutex);
    c->bind = std::move(bind);
    c->bound = true;
  }
  c->Send(wire::kBindAck, {});
  return true;
}

// REQUEST: call id, procedure, context bytes, flags, parameters. Refusals are
// answered here; a call to run comes back in `result`.
bool Runtime::HandleRequest(const std::shared_ptr<Connection>& c, wire::Frame& frame,
                            std::shared_ptr<ServerCall>* result) {
  constexpr std::size_t kFixed = kRequestFixed;  // the flags byte carries nothing yet
  if (frame.body.size() < kFixed) return false;
  const std::uint8_t* p = frame.body.data();
  auto call = std::allocate_shared<ServerCall>(CallAllocator<ServerCall>());
  call->call_id = wire::LoadU32(p);
  call->procedure = wire::LoadU16(p + 4);
  std::memcpy(call->context_in.data(), p + 6, call->context_in.size());
  // Only this thread, the reader, changes the connection's bind (under the
  // mutex, for the others), so it reads it without.
  call->bind = c->bind;
  const std::shared_ptr<BindState>& bind = call->bind;
  // Two calls of one id at once end the connection, before any answer.
  auto in_progress = [&] {
    std::lock_guard lock(c->mutex);
    return FindCall(c->calls, call->call_id) != c->calls.end();
  };
  auto refuse = [&](RPC_STATUS status) {
    if (in_progress()) return false;
    std::uint8_t response[kResponseHead];
    ResponseHead(call->call_id, status, ContextHandle{}, response);
    c->Send(wire::kResponse, response);
    return true;
  };
  if (!bind) return refuse(RPC_S_UNKNOWN_IF);
  const auto& i = bind->interface;
  if (i->max_rpc_size != 0 && frame.body.size() - kFixed > i->max_rpc_size) return false;
  {
    std::lock_guard lock(mutex);
    if (!ReachableLocked(*i, *c->endpoint)) return refuse(RPC_S_UNKNOWN_IF);
    if (i->scope == nullptr && !listening) return refuse(RPC_S_SERVER_UNAVAILABLE);
    for (const auto& m : i->managers) {
      if (m->type == bind->manager_type) call->manager = m;
    }
    if (!call->manager) return refuse(RPC_S_UNKNOWN_IF);
    // Call limits: the interface's over all connections, and the process's.
    if (i->max_calls != 0 && i->active >= i->max_calls) return refuse(RPC_S_SERVER_TOO_BUSY);
    if (i->scope == nullptr && max_calls != 0 && active >= max_calls)
      return refuse(RPC_S_SERVER_TOO_BUSY);
    ++i->active;
    ++call->manager->active;
    if (i->scope == nullptr) ++active;
  }
  call->connection = c;
  // Copied out, so the frame keeps its buffer for the next one (a null
  // call's parameters cost no allocation).
  call->in.assign(frame.body.begin() + kFixed, frame.body.end());
  bool duplicate;
  {
    std::lock_guard lock(c->mutex);
    duplicate = FindCall(c->calls, call->call_id) != c->calls.end();
    if (!duplicate) {
      call->counted = true;
      call->async = static_cast<bool>(call->manager->epv.async_routines);
      if (c->closed) return false;
      c->calls.emplace_back(call->call_id, call);
    }
  }
  if (duplicate) {
    CallEnded(*i, *call->manager);  // counted, but never to run
    return false;
  }
  *result = std::move(call);
  return true;
}

// Runs a call's routine on this thread. When the stand-in holds this
// thread's place as the connection's reader (`standing`, from
// ReaderStandIn::Enter; 0 when a worker reads already), the reading comes back
// once the routine returned, before the answer goes out, so that the client's
// next call finds this thread reading; returns whether it did.
bool Runtime::Dispatch(std::shared_ptr<ServerCall> call, std::uint64_t standing) {
  Connection& c = *call->connection;
  BindState& bind = *call->bind;
  auto resume = [&] { return standing != 0 && stand_in.Leave(c, standing); };
  // The security callback, once per connection and bind.
  if (bind.interface->callback) {
    int decision = bind.callback_decision.load();
    if (decision == 0) {
      ServerCall* previous = t_call;
      t_call = call.get();
      RPC_STATUS verdict = ERROR_ACCESS_DENIED;
      try {
        verdict = bind.interface->callback(bind.interface->id, call.get());
      } catch (...) {
      }
      RevertThread();
      t_call = previous;
      decision = verdict == RPC_S_OK ? 1 : 2;
      bind.callback_decision = decision;
    }
    if (decision != 1) {
      const bool reading = resume();
      call->Finish(ERROR_ACCESS_DENIED, {});
      return reading;
    }
  }
  // The context the call names, when it is one of this association and interface.
  if (!IsZero(call->context_in) && c.association) {
    std::lock_guard lock(c.association->mutex);
    auto it = c.association->contexts.find(call->context_in);
    if (it != c.association->contexts.end() && !it->second.doomed && !it->second.closed &&
        it->second.interface_uuid == bind.interface->id.uuid) {
      ++it->second.users;
      call->context_found = true;
      call->context_object = it->second.object;
    }
  }
  CallContext context;
  context.procedure = call->procedure;
  context.context = call->context_in;
  context.caller = c.caller;
  context.token = c.token;
  context.binding = call.get();
  context.context_object = call->context_object;
  ServerCall* previous = t_call;
  t_call = call.get();
  if (call->async) {
    try {
      call->manager->epv.async_routines(context, call->in, call);
    } catch (...) {
      call->Finish(RPC_S_CALL_FAILED, {});
    }
    RevertThread();
    t_call = previous;
    return resume();  // an uncompleted call ends when its last reference goes
  }
  // The thread's result buffer keeps its room from call to call (up to a
  // bound), so a routine that assigns its result costs no allocation.
  thread_local std::vector<std::uint8_t> out;
  out.clear();
  RPC_STATUS status = RPC_S_CALL_FAILED;
  try {
    status = call->manager->epv.routines(context, call->in, &out);
  } catch (...) {
    status = RPC_S_CALL_FAILED;
  }
  RevertThread();
  t_call = previous;
  if (status != RPC_S_OK) out.clear();
  const bool reading = resume();
  call->Finish(status, out);
  wire::TrimKeptBuffer(&out);
  return reading;
}

// ---------------------------------------------------------------------------
// Calls.

ServerCall::~ServerCall() {
  // An asynchronous call nobody answered. Nobody else holds the call any
  // more, so `answered` is read without the lock.
  if (async && !answered) Finish(RPC_S_CALL_FAILED, {});
}

bool ServerCall::Finish(RPC_STATUS status, const std::vector<std::uint8_t>& reply) {
  {
    std::lock_guard lock(mutex);
    if (answered) return false;
    answered = true;
  }
  if (t_impersonating == this) RevertThread();
  Runtime& runtime = TheRuntime();
  ContextHandle out_context{};
  if (connection && connection->association)
    status = runtime.SettleContext(*this, status, &out_context);
  if (connection) {
    bool closed;
    {
      std::lock_guard lock(connection->mutex);
      auto& calls = connection->calls;
      if (auto it = FindCall(calls, call_id); it != calls.end()) {
        *it = std::move(calls.back());
        calls.pop_back();
      }
      closed = connection->closed;
    }
    // A connection is not idle while its calls run.
    connection->last_active_ms.store(NowMs(), std::memory_order_relaxed);
    if (!closed) {
      // Written by the thread that answers, straight from the reply's buffer.
      std::uint8_t head[kResponseHead];
      ResponseHead(call_id, status, out_context, head);
      connection->Send(wire::kResponse, head,
                       status == RPC_S_OK ? std::span<const std::uint8_t>(reply)
                                          : std::span<const std::uint8_t>());
    }
  }
  if (counted) runtime.CallEnded(*bind->interface, *manager);
  return true;
}

void Runtime::CallEnded(Interface& i, const Manager& m) {
  --i.active;
  --m.active;
  if (i.scope == nullptr) --active;
  // Seen by a waiter that counted itself before looking at the counts.
  if (call_waiters.load() > 0) {
    std::lock_guard lock(mutex);
    changed.notify_all();
  }
}

// Applies what the routine did to its context and releases the context's use;
// the status may become RPC_S_OUT_OF_RESOURCES. The out bytes name the context
// the client holds after the call.
RPC_STATUS Runtime::SettleContext(ServerCall& call, RPC_STATUS status, ContextHandle* out) {
  // A call that named no live context and made none leaves nothing to settle.
  if (!call.context_found && !call.set_context) return status;
  Association& association = *call.connection->association;
  std::vector<std::pair<void*, ContextRundown>> rundowns;
  {
    std::lock_guard lock(association.mutex);
    ContextEntry* entry = nullptr;
    auto it = association.contexts.end();
    if (call.context_found) {
      it = association.contexts.find(call.context_in);
      if (it != association.contexts.end()) entry = &it->second;
    }
    if (status != RPC_S_OK) {
      // A failed call changes no context; an object it made is freed.
      if (call.set_context && call.new_object != nullptr &&
          !(entry && entry->object == call.new_object) && call.new_rundown)
        rundowns.emplace_back(call.new_object, call.new_rundown);
      if (entry) *out = call.context_in;
    } else if (entry) {
      if (call.set_context && call.new_object == nullptr) {
        entry->closed = true;  // closed by the routine: no rundown
      } else {
        if (call.set_context) {
          entry->object = call.new_object;
          if (call.new_rundown) entry->rundown = call.new_rundown;
        }
        *out = call.context_in;
      }
    } else if (call.set_context && call.new_object != nullptr) {
      if (association.ended) {
        // The client is gone: nobody can name this context again.
        if (call.new_rundown) rundowns.emplace_back(call.new_object, call.new_rundown);
      } else if (association.contexts.size() >= kMaxContextsPerAssociation) {
        if (call.new_rundown) rundowns.emplace_back(call.new_object, call.new_rundown);
        status = RPC_S_OUT_OF_RESOURCES;
      } else {
        ContextHandle bytes = RandomContextBytes();
        while (association.contexts.contains(bytes)) bytes = RandomContextBytes();
        association.contexts.emplace(
            bytes, ContextEntry{call.new_object, call.new_rundown, call.bind->interface->id.uuid, 0,
                                false, false});
        *out = bytes;
      }
    }
    if (entry) {
      --entry->users;
      if (entry->closed && entry->users == 0) {
        association.contexts.erase(it);
      } else if (entry->doomed && entry->users == 0) {
        if (!entry->closed) rundowns.emplace_back(entry->object, entry->rundown);
        association.contexts.erase(it);
        *out = ContextHandle{};
      }
    }
  }
  for (auto& [object, rundown] : rundowns) {
    if (rundown) rundown(object);
  }
  return status;
}

// ---------------------------------------------------------------------------
// The API.

RPC_STATUS RpcServerUseProtseqEp(const wchar_t* protseq, unsigned /*max_calls*/,
                                 const wchar_t* endpoint,
                                 const security::SecurityDescriptor* descriptor) {
  if (protseq == nullptr || endpoint == nullptr) return ERROR_INVALID_PARAMETER;
  if (!EqualsNoCase(protseq, L"ncalrpc")) return RPC_S_PROTSEQ_NOT_SUPPORTED;
  Runtime& runtime = TheRuntime();
  std::lock_guard lock(runtime.mutex);
  std::shared_ptr<Endpoint> opened;
  const RPC_STATUS status = runtime.OpenEndpoint(endpoint, SocketModeFor(descriptor), &opened);
  if (status != RPC_S_OK) return status;
  opened->runtime_use = true;
  runtime.WriteInfoLocked();
  return RPC_S_OK;
}

RPC_STATUS Runtime::Register(const InterfaceId& interface_id, const GUID* manager_type,
                             const RPC_MGR_EPV& epv, unsigned flags, unsigned max_calls,
                             unsigned max_rpc_size, RPC_IF_CALLBACK_FN callback) {
  if (!epv.routines && !epv.async_routines) return ERROR_INVALID_PARAMETER;
  const GUID type = IsNil(manager_type) ? GUID_NULL : *manager_type;
  std::lock_guard lock(mutex);
  std::shared_ptr<Interface> target;
  for (const auto& i : interfaces) {
    if (i->id == interface_id && i->scope == nullptr && i->registered) target = i;
  }
  if (!target) {
    target = std::make_shared<Interface>();
    target->id = interface_id;
    target->flags = flags;
    target->max_calls = max_calls;
    target->max_rpc_size = max_rpc_size;
    target->callback = std::move(callback);
    interfaces.push_back(target);
  } else {
    for (const auto& m : target->managers) {
      if (m->type == type) return RPC_S_TYPE_ALREADY_REGISTERED;
    }
  }
  target->managers.push_back(std::make_shared<const Manager>(type, epv));
  WriteInfoLocked();
  return RPC_S_OK;
}

RPC_STATUS RpcServerRegisterIfEx(const InterfaceId& interface_id, const GUID* manager_type,
                                 const RPC_MGR_EPV& epv, unsigned flags, unsigned max_calls,
                                 RPC_IF_CALLBACK_FN callback) {
  return TheRuntime().Register(interface_id, manager_type, epv, flags, max_calls, 0,
                               std::move(callback));
}

RPC_STATUS RpcServerRegisterIf3(const InterfaceId& interface_id, const GUID* manager_type,
                                const RPC_MGR_EPV& epv, unsigned flags, unsigned max_calls,
                                unsigned max_rpc_size, RPC_IF_CALLBACK_FN callback) {
  return TheRuntime().Register(interface_id, manager_type, epv, flags, max_calls, max_rpc_size,
                               std::move(callback));
}

RPC_STATUS Runtime::Unregister(const InterfaceId* interface_id, const GUID* manager_type,
                               bool rundown_contexts, const void* scope) {
  std::vector<std::shared_ptr<Interface>> gone;
  std::vector<GUID> gone_types;
  bool any_interface = false;
  {
    std::lock_guard lock(mutex);
    for (auto it = interfaces.begin(); it != interfaces.end();) {
      Interface& i = **it;
      if (i.scope != scope || (interface_id != nullptr && !(i.id == *interface_id))) {
        ++it;
        continue;
      }
      any_interface = true;
      const std::size_t before = i.managers.size();
      if (manager_type == nullptr) {
        i.managers.clear();
      } else {
        std::erase_if(i.managers, [&](const auto& m) { return m->type == *manager_type; });
      }
      if (i.managers.size() == before) {
        ++it;
        continue;
      }
      gone.push_back(*it);
      if (i.managers.empty()) {
        i.registered = false;
        it = interfaces.erase(it);
      } else {
        ++it;
      }
    }
    if (!gone.empty()) WriteInfoLocked();
  }
  if (gone.empty()) return any_interface ? RPC_S_UNKNOWN_MGR_TYPE : RPC_S_UNKNOWN_IF;
  // Asynchronous calls of what went are over; synchronous ones finish.
  // References taken under the locks are released after them: a last one
  // answers its call or closes its connection.
  std::vector<std::shared_ptr<ServerCall>> calls;
  std::vector<std::shared_ptr<Connection>> connections;
  std::vector<std::shared_ptr<ServerCall>> pending;
  std::vector<std::shared_ptr<Association>> touched;
  {
    std::lock_guard lock(mutex);
    for (const auto& endpoint : endpoints) {
      connections.insert(connections.end(), endpoint->connections.begin(),
                         endpoint->connections.end());
    }
    for (const auto& c : connections) {
      std::lock_guard connection_lock(c->mutex);
      for (auto& [id, weak_call] : c->calls) {
        if (auto call = weak_call.lock()) calls.push_back(std::move(call));
      }
    }
    if (rundown_contexts) {
      for (const auto& [key, association] : associations) touched.push_back(association);
    }
  }
  for (const auto& call : calls) {
    if (!call->async) continue;
    for (const auto& i : gone) {
      const bool manager_gone = std::none_of(i->managers.begin(), i->managers.end(),
                                             [&](const auto& m) { return m == call->manager; });
      if (call->bind->interface == i && manager_gone) pending.push_back(call);
    }
  }
  for (const auto& call : pending) {
    call->cancelled = true;
    call->Finish(RPC_S_CALL_FAILED, {});
  }
  for (const auto& association : touched) {
    for (const auto& i : gone) {
      if (!i->registered) RundownContexts(*association, &i->id.uuid);
    }
  }
  return RPC_S_OK;
}

RPC_STATUS RpcServerUnregisterIfEx(const InterfaceId* interface_id, const GUID* manager_type,
                                   bool rundown_contexts) {
  return TheRuntime().Unregister(interface_id, manager_type, rundown_contexts, nullptr);
}

RPC_STATUS RpcServerUnregisterIf(const InterfaceId* interface_id, const GUID* manager_type,
                                 bool wait_for_calls) {
  Runtime& runtime = TheRuntime();
  std::vector<std::shared_ptr<const Manager>> managers;
  {
    std::lock_guard lock(runtime.mutex);
    for (const auto& i : runtime.interfaces) {
      if (i->scope != nullptr || (interface_id != nullptr && !(i->id == *interface_id))) continue;
      for (const auto& m : i->managers) {
        if (manager_type == nullptr || m->type == *manager_type) managers.push_back(m);
      }
    }
  }
  const RPC_STATUS status = runtime.Unregister(interface_id, manager_type, false, nullptr);
  if (status != RPC_S_OK || !wait_for_calls) return status;
  std::unique_lock lock(runtime.mutex);
  runtime.WaitForCalls(lock, [&] {
    return std::all_of(managers.begin(), managers.end(),
                       [](const auto& m) { return m->active == 0; });
  });
  return RPC_S_OK;
}

RPC_STATUS RpcObjectSetType(const GUID& object, const GUID* type) {
  if (object == GUID_NULL) return RPC_S_INVALID_OBJECT;
  Runtime& runtime = TheRuntime();
  std::lock_guard lock(runtime.mutex);
  auto& types = runtime.object_types;
  std::erase_if(types, [&](const auto& entry) { return entry.first == object; });
  if (!IsNil(type)) types.emplace_back(object, *type);
  runtime.WriteInfoLocked();
  return RPC_S_OK;
}

RPC_STATUS RpcServerRegisterAuthInfo(const wchar_t* /*principal*/, unsigned long service) {
  if (service != RPC_C_AUTHN_WINNT && service != RPC_C_AUTHN_GSS_KERBEROS &&
      service != RPC_C_AUTHN_GSS_NEGOTIATE)
    return RPC_S_UNKNOWN_AUTHN_SERVICE;
  Runtime& runtime = TheRuntime();
  std::lock_guard lock(runtime.mutex);
  auto& services = runtime.auth_services;
  if (std::find(services.begin(), services.end(), service) == services.end())
    services.push_back(service);
  return RPC_S_OK;
}

RPC_STATUS RpcServerInqDefaultPrincName(unsigned long service, std::wstring* principal) {
  if (principal == nullptr) return ERROR_INVALID_PARAMETER;
  if (service != RPC_C_AUTHN_WINNT && service != RPC_C_AUTHN_GSS_KERBEROS &&
      service != RPC_C_AUTHN_GSS_NEGOTIATE)
    return RPC_S_UNKNOWN_AUTHN_SERVICE;
  security::Token token;
  if (security::OpenCurrentProcessToken(security::TOKEN_QUERY, &token) != ERROR_SUCCESS)
    return RPC_S_OUT_OF_RESOURCES;
  *principal = AccountOf(token);
  return RPC_S_OK;
}

RPC_STATUS RpcServerListen(unsigned /*min_threads*/, unsigned max_calls, bool dont_wait) {
  Runtime& runtime = TheRuntime();
  {
    std::lock_guard lock(runtime.mutex);
    if (runtime.listening) return RPC_S_ALREADY_LISTENING;
    runtime.listening = true;
    runtime.listened = true;
    runtime.max_calls = max_calls;
  }
  return dont_wait ? RPC_S_OK : RpcMgmtWaitServerListen();
}

RPC_STATUS RpcMgmtStopServerListening(const BindingHandle& binding) {
  if (binding) return RPC_S_WRONG_KIND_OF_BINDING;
  Runtime& runtime = TheRuntime();
  std::lock_guard lock(runtime.mutex);
  if (!runtime.listening) return RPC_S_NOT_LISTENING;
  runtime.listening = false;
  runtime.changed.notify_all();
  return RPC_S_OK;
}

RPC_STATUS RpcMgmtWaitServerListen() {
  Runtime& runtime = TheRuntime();
  std::unique_lock lock(runtime.mutex);
  if (!runtime.listened) return RPC_S_NOT_LISTENING;
  runtime.WaitForCalls(lock, [&] { return !runtime.listening && runtime.active == 0; });
  runtime.listened = false;
  return RPC_S_OK;
}

namespace {
ServerCall* CallOf(ServerCall* binding) {
  return binding != nullptr ? binding : t_call;
}
}  // namespace

RPC_STATUS RpcBindingInqAuthClient(ServerCall* binding, std::wstring* privileges,
                                   std::wstring* principal, unsigned long* level,
                                   unsigned long* service, unsigned long* authz) {
  ServerCall* call = CallOf(binding);
  if (call == nullptr || !call->connection) return RPC_S_NO_CALL_ACTIVE;
  const AuthInfo& auth = call->bind->auth;
  if (!auth.present) return RPC_S_BINDING_HAS_NO_AUTH;
  if (privileges) *privileges = AccountOf(call->connection->token);
  if (principal) *principal = auth.principal;
  if (level) *level = auth.level;
  if (service) *service = auth.service;
  if (authz) *authz = RPC_C_AUTHZ_NONE;
  return RPC_S_OK;
}

RPC_STATUS RpcImpersonateClient(ServerCall* binding) {
  ServerCall* call = CallOf(binding);
  if (call == nullptr || !call->connection) return RPC_S_NO_CALL_ACTIVE;
  if (t_impersonating == nullptr) {
    security::Token current;
    if (security::OpenThreadToken(security::TOKEN_ALL_ACCESS, true, &current) == ERROR_SUCCESS)
      t_saved_token = current;
  }
  const DWORD err = security::SetThreadToken(&call->connection->token);
  if (err != ERROR_SUCCESS) return err;
  t_impersonating = call;
  return RPC_S_OK;
}

RPC_STATUS RpcRevertToSelfEx(ServerCall* binding) {
  ServerCall* call = CallOf(binding);
  if (call == nullptr) return RPC_S_NO_CALL_ACTIVE;
  RevertThread();
  return RPC_S_OK;
}

RPC_STATUS RpcRevertToSelf() {
  return RpcRevertToSelfEx(nullptr);
}

RPC_STATUS RpcContextSet(ServerCall* binding, void* object, ContextRundown rundown) {
  ServerCall* call = CallOf(binding);
  if (call == nullptr || !call->connection) return RPC_S_NO_CALL_ACTIVE;
  std::lock_guard lock(call->mutex);
  if (call->answered) return RPC_S_INVALID_ASYNC_CALL;
  call->set_context = true;
  call->new_object = object;
  call->new_rundown = rundown;
  return RPC_S_OK;
}

RPC_STATUS RpcAsyncCompleteCall(const ServerAsyncCall& call,
                                const std::vector<std::uint8_t>& reply) {
  if (!call || !call->async) return RPC_S_INVALID_ASYNC_HANDLE;
  return call->Finish(RPC_S_OK, reply) ? RPC_S_OK : RPC_S_INVALID_ASYNC_CALL;
}

RPC_STATUS RpcAsyncAbortCall(const ServerAsyncCall& call, RPC_STATUS status) {
  if (!call || !call->async) return RPC_S_INVALID_ASYNC_HANDLE;
  return call->Finish(status, {}) ? RPC_S_OK : RPC_S_INVALID_ASYNC_CALL;
}

RPC_STATUS RpcServerTestCancel(ServerCall* binding) {
  ServerCall* call = CallOf(binding);
  if (call == nullptr) return RPC_S_NO_CALL_ACTIVE;
  return call->cancelled ? RPC_S_OK : RPC_S_CALL_IN_PROGRESS;
}

RPC_STATUS RpcPipePush(ServerCall* binding, const void* elements, std::uint32_t count,
                       std::size_t element_size) {
  ServerCall* call = CallOf(binding);
  if (call == nullptr || !call->connection) return RPC_S_NO_CALL_ACTIVE;
  if (element_size == 0 || count > kMaxChunkBytes / element_size ||
      (count != 0 && elements == nullptr))
    return ERROR_INVALID_PARAMETER;
  const std::size_t size = count * element_size;
  Writer head(8);
  head.U32(call->call_id).U32(count);
  return call->connection->Send(wire::kChunk, head.data(),
                                {static_cast<const std::uint8_t*>(elements), size})
             ? RPC_S_OK
             : RPC_S_CALL_FAILED;
}

namespace testing {

void ResetRuntime() {
  Runtime& runtime = TheRuntime();
  std::vector<std::shared_ptr<Endpoint>> endpoints;
  {
    std::lock_guard lock(runtime.mutex);
    endpoints = runtime.endpoints;
    runtime.listening = false;
    runtime.listened = false;
    runtime.changed.notify_all();
  }
  RpcServerUnregisterIfEx(nullptr, nullptr, true);
  for (const auto& endpoint : endpoints) runtime.CloseEndpoint(endpoint);
  std::lock_guard lock(runtime.mutex);
  runtime.object_types.clear();
  runtime.auth_services.clear();
  runtime.max_calls = 0;
  runtime.limits = DefaultAdmissionLimits();
}

void FailAccepts(int error) {
  g_accept_error = error;
}

void SetAdmissionLimits(const AdmissionLimits& limits) {
  Runtime& runtime = TheRuntime();
  std::lock_guard lock(runtime.mutex);
  runtime.limits = limits;
}

unsigned WorkerThreads() {
  return TheRuntime().workers.Threads();
}

unsigned MaxWorkerThreads() {
  return Workers::kMaxThreads;
}

void SetResponseWriteTimeout(int milliseconds) {
  g_write_timeout_ms = milliseconds;
}

void ServeConnection(int fd) {
  Runtime& runtime = TheRuntime();
  auto endpoint = std::make_shared<Endpoint>();
  endpoint->name = L"socketpair";
  endpoint->runtime_use = true;
  auto connection = std::make_shared<Connection>(fd);
  connection->endpoint = endpoint;
  connection->last_active_ms = NowMs();
  {
    std::lock_guard lock(runtime.mutex);
    endpoint->connections.push_back(connection);
    ++endpoint->live;
  }
  runtime.workers.Post([&runtime, connection] { runtime.ReadLoop(connection); });
  std::weak_ptr<Connection> weak = connection;
  connection.reset();
  std::unique_lock lock(runtime.mutex);
  // Ended, and every call of it finished (the calls hold the connection).
  while (!(endpoint->live == 0 && weak.expired()))
    runtime.changed.wait_for(lock, std::chrono::milliseconds(20));
}

}  // namespace testing

}  // namespace platform::rpc
