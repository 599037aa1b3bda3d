/*
 * Serves overlapped connects and reads on pipe instances, with one background thread doing the
 * waiting. A caller creates an instance, queues a connect and gets its completion once a client is
 * accepted; reads follow until a disconnect makes room for the next connect. The public functions
 * look up the handle, take the engine's mutex, then finish at once or queue the operation and wake
 * the thread. Under the same mutex the thread completes what it can and drops idle clients, then
 * polls with the mutex released. The engine's methods expect their caller to hold that mutex.
 */
#include "platform/ipc/pipe_instance.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/text.h"

namespace platform::ipc {

namespace {

using threading::OVERLAPPED;

class PipeInstance;

// How long a client of another account may hold an instance without sending
// anything before it is dropped.
std::atomic<int> g_idle_client_ms{10'000};

// The service's own accounts: its process's, and SYSTEM's.
bool IsOwnerAccount(std::uint32_t uid) {
  return uid == 0 || uid == ::geteuid();
}

// The listening socket of one pipe name and the instances waiting for a client.
struct PipeListener {
  // The pipe name in lower case, so that names differing only in case share one listener.
  std::wstring key;
  NamedPipeServer server;
  DWORD max_instances = PIPE_UNLIMITED_INSTANCES;
  DWORD instances = 0;
  // Raw pointers, oldest connect first. An instance must leave this queue before it is destroyed;
  // CancelLocked sees to that.
  std::deque<PipeInstance*> waiting;
  // The instances each other account holds: at most a quarter of them, so
  // that one account cannot keep every other one out.
  std::map<std::uint32_t, DWORD> held;
  // With 255 instances an account may hold 63, with 8 it may hold 2. With 3 the division gives 0,
  // and the lower bound of 1 still lets one client in.
  DWORD Share() const { return std::max<DWORD>(1, max_instances / 4); }
};

// One server end, kept alive by its handles. The engine holds plain pointers to it, which Detach
// removes when the last handle closes. A connect needs an empty connection and a read needs a
// valid one, so connect_op and read_op are not pending together.
class PipeInstance final : public KernelObject, public threading::CompletionSource {
 public:
  void AssociateCompletionPort(std::shared_ptr<threading::CompletionPort> port,
                               ULONG_PTR key) override;
  void OnLastHandleClosed() override;

  // Everything below is guarded by the I/O engine's mutex.
  std::shared_ptr<PipeListener> listener;
  bool overlapped_mode = false;
  std::shared_ptr<threading::CompletionPort> port;
  ULONG_PTR port_key = 0;
  PipeConnection connection;
  // Its client: the account, and whether it is one of the service's own or
  // has sent anything yet (an idle client of another account is dropped).
  std::uint32_t client_uid = 0;
  bool client_counted = false;  // in the listener's `held`
  bool client_heard = true;
  std::chrono::steady_clock::time_point connected_at;
  // Set exactly while the instance is in the listener's waiting queue; read_op likewise matches
  // membership in reading_. The caller's OVERLAPPED and read buffer must stay alive until the
  // completion.
  OVERLAPPED* connect_op = nullptr;
  OVERLAPPED* read_op = nullptr;
  void* read_buffer = nullptr;
  DWORD read_size = 0;
};

// The one I/O thread of the process's pipe instances: it polls the listening
// sockets with waiting instances and the connections with pending reads, and
// completes those operations. It runs while any instance exists.
class PipeIoEngine {
 public:
  // Allocated and not freed, because the detached I/O thread may still use the mutex and the maps
  // while static objects are being destroyed.
  static PipeIoEngine& Get() {
    static PipeIoEngine* engine = new PipeIoEngine();  // lives to the process's end
    return *engine;
  }

  std::mutex mutex;

  // Finds or creates the listener of the name and counts one more instance on it. Only the
  // instance that creates the listener has its max_instances and access used; later ones are
  // measured against the first one's limit. On failure nothing is counted and the map is
  // unchanged.
  std::shared_ptr<PipeListener> Attach(std::wstring_view name, DWORD max_instances,
                                       PipeAccess access, DWORD* error) {
    std::wstring key = ToLower(name);
    std::shared_ptr<PipeListener> listener;
    // The map holds weak pointers, so the instances alone own a listener; an expired entry is
    // treated as absent and overwritten.
    if (auto it = listeners_.find(key); it != listeners_.end()) listener = it->second.lock();
    if (!listener) {
      listener = std::make_shared<PipeListener>();
      listener->key = key;
      listener->max_instances = max_instances;
      listener->server = NamedPipeServer::Create(name, access, error, kBacklog);
      if (!listener->server.valid()) return nullptr;
      listeners_[key] = listener;
    }
    if (listener->instances >= listener->max_instances) {
      *error = ERROR_PIPE_BUSY;
      return nullptr;
    }
    ++listener->instances;
    ++instance_count_;
    StartThreadLocked();
    *error = ERROR_SUCCESS;
    return listener;
  }

  // The instance's client is gone: the room it held goes back to its account.
  void ReleaseClientLocked(PipeInstance* instance) {
    if (instance->client_counted && instance->listener) {
      auto it = instance->listener->held.find(instance->client_uid);
      // An account's entry goes when its count reaches zero, so the map holds just the accounts
      // that have clients now.
      if (it != instance->listener->held.end() && --it->second == 0)
        instance->listener->held.erase(it);
    }
    instance->client_counted = false;
    instance->client_heard = true;
    connected_.erase(instance);
  }

  // Takes the instance out of every engine structure before it can be destroyed. The client is
  // released while the listener is still set, since its count lives there. The last instance of a
  // name also closes the listening socket, so the name can be created again. The wake lets the
  // thread rebuild its poll set, or end when no instance is left.
  void Detach(PipeInstance* instance) {
    CancelLocked(instance, ERROR_OPERATION_ABORTED);
    ReleaseClientLocked(instance);
    instance->connection.Close();
    if (auto& listener = instance->listener) {
      --listener->instances;
      if (listener->instances == 0) {
        listeners_.erase(listener->key);
        listener->server.Close();
      }
      listener.reset();
      --instance_count_;
    }
    Wake();
  }

  // The result is stored in the OVERLAPPED before the packet is posted, so whoever dequeues it
  // finds the fields filled in. Without a port these fields are the only signal.
  void Complete(PipeInstance* instance, OVERLAPPED* op, DWORD bytes, DWORD error) {
    op->Internal = error;
    op->InternalHigh = bytes;
    if (instance->port) instance->port->Post(bytes, instance->port_key, op, error);
  }

  // Each pointer is cleared as its operation completes, so an operation cannot complete twice. The
  // connection itself stays open.
  void CancelLocked(PipeInstance* instance, DWORD error) {
    if (instance->connect_op) {
      if (instance->listener) std::erase(instance->listener->waiting, instance);
      Complete(instance, std::exchange(instance->connect_op, nullptr), 0, error);
    }
    if (instance->read_op) {
      reading_.erase(instance);
      Complete(instance, std::exchange(instance->read_op, nullptr), 0, error);
    }
  }

  void QueueConnect(PipeInstance* instance, OVERLAPPED* op) {
    instance->connect_op = op;
    instance->listener->waiting.push_back(instance);
    Wake();
  }

  void QueueRead(PipeInstance* instance, OVERLAPPED* op, void* buffer, DWORD size) {
    instance->read_op = op;
    instance->read_buffer = buffer;
    instance->read_size = size;
    reading_.insert(instance);
    Wake();
  }

 private:
  static constexpr int kBacklog = 128;

  PipeIoEngine() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  // The eventfd keeps its count, so a wake sent after the thread released the mutex but before it
  // entered poll still makes that poll return at once.
  void Wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof(one));
  }

  // The new thread blocks on the mutex until the caller lets go, and by then the instance is
  // counted. If the last instance goes and another arrives before the thread looks, running_ is
  // still true and the same thread carries on.
  void StartThreadLocked() {
    if (running_) return;
    running_ = true;
    const std::uint64_t generation = ++generation_;
    std::thread([this, generation] { Run(generation); }).detach();
  }

  void Run(std::uint64_t generation) {
    std::vector<pollfd> fds;
    int timeout = -1;
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (generation != generation_) return;
        if (instance_count_ == 0) {
          running_ = false;
          return;
        }
        // Work is tried before the poll set is built, so what was queued since the last pass is
        // either finished here or watched below. Idle clients come second, so that the time-out
        // covers clients accepted in this pass.
        Progress();
        timeout = DropIdleClientsLocked();
        fds.clear();
        fds.push_back(pollfd{wake_fd_, POLLIN, 0});
        for (auto& [key, weak] : listeners_) {
          auto listener = weak.lock();
          // A listening socket is polled only while an instance waits. Otherwise a client in the
          // backlog would keep it readable and the loop would spin.
          if (listener && !listener->waiting.empty() && listener->server.valid()) {
            fds.push_back(pollfd{listener->server.native_fd(), POLLIN, 0});
          }
        }
        for (PipeInstance* instance : reading_) {
          if (instance->connection.valid()) {
            fds.push_back(pollfd{instance->connection.native_fd(), POLLIN, 0});
          }
        }
      }
      ::poll(fds.data(), fds.size(), timeout);
      // One read resets the counter however many wakes were added. The descriptor is non-blocking,
      // so this also returns when a socket or the time-out ended the poll. The poll results are
      // not examined: Progress tries each pending operation again.
      std::uint64_t drained = 0;
      [[maybe_unused]] ssize_t n = ::read(wake_fd_, &drained, sizeof(drained));
    }
  }

  // Completes every operation that can complete now; called under the mutex.
  void Progress() {
    for (auto& [key, weak] : listeners_) {
      auto listener = weak.lock();
      if (!listener) continue;
      // Stops when no instance waits or no client is in the backlog. A client refused below is
      // closed as its connection goes out of scope, and the instance keeps its place at the front.
      while (!listener->waiting.empty()) {
        DWORD error = ERROR_SUCCESS;
        PipeConnection connection = listener->server.Accept(0, &error);
        if (!connection.valid()) break;
        PeerCredentials peer;
        if (connection.GetPeerCredentials(&peer) != ERROR_SUCCESS) continue;
        const bool owner = IsOwnerAccount(peer.uid);
        // An account over its share is refused: the client sees the pipe break.
        if (!owner) {
          const auto held = listener->held.find(peer.uid);
          if (held != listener->held.end() && held->second >= listener->Share()) continue;
        }
        PipeInstance* instance = listener->waiting.front();
        listener->waiting.pop_front();
        instance->connection = std::move(connection);
        instance->client_uid = peer.uid;
        instance->client_counted = !owner;
        instance->client_heard = owner;
        instance->connected_at = std::chrono::steady_clock::now();
        if (!owner) {
          ++listener->held[peer.uid];
          connected_.insert(instance);
        }
        Complete(instance, std::exchange(instance->connect_op, nullptr), 0, ERROR_SUCCESS);
      }
    }
    for (auto it = reading_.begin(); it != reading_.end();) {
      PipeInstance* instance = *it;
      std::size_t read = 0;
      const DWORD error =
          instance->connection.valid()
              ? instance->connection.Read(instance->read_buffer, instance->read_size, &read, 0)
              : ERROR_PIPE_NOT_CONNECTED;
      // Nothing has arrived, so the read stays queued. Any other result, including an error or a
      // partial message, completes it.
      if (error == ERROR_SEM_TIMEOUT) {
        ++it;
        continue;
      }
      if (read > 0) instance->client_heard = true;
      it = reading_.erase(it);
      Complete(instance, std::exchange(instance->read_op, nullptr), static_cast<DWORD>(read),
               error);
    }
  }

  // Ends the connections of other accounts' clients that have sent nothing
  // for their deadline (their readers then see the pipe broken); the time
  // until the next deadline in milliseconds, -1 when none is due.
  int DropIdleClientsLocked() {
    const auto deadline = std::chrono::milliseconds(g_idle_client_ms.load());
    const auto now = std::chrono::steady_clock::now();
    int next = -1;
    for (PipeInstance* instance : connected_) {
      if (instance->client_heard || !instance->connection.valid()) continue;
      const auto due = instance->connected_at + deadline;
      // The socket is shut down but not closed: the connection stays valid and its reader sees an
      // end, not an unconnected pipe. Marking the client as heard keeps it from being dropped
      // again; its share is given back on disconnect or close.
      if (due <= now) {
        ::shutdown(instance->connection.native_fd(), SHUT_RDWR);
        instance->client_heard = true;
        continue;
      }
      // Rounded up, so that poll does not return just before the deadline and spin with a zero
      // time-out. With a ten second deadline, clients connected 4 and 9.5 seconds ago have 6000
      // and 500 ms left, and 500 is returned.
      const int left =
          static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(due - now).count());
      if (next < 0 || left < next) next = left;
    }
    return next;
  }

  int wake_fd_;
  bool running_ = false;
  std::uint64_t generation_ = 0;
  std::size_t instance_count_ = 0;
  std::map<std::wstring, std::weak_ptr<PipeListener>> listeners_;
  std::set<PipeInstance*> reading_;
  std::set<PipeInstance*> connected_;  // with a client of another account
};

// The port is looked up when an operation completes, so this also applies to one already pending.
// Earlier completions are not posted afterwards.
void PipeInstance::AssociateCompletionPort(std::shared_ptr<threading::CompletionPort> new_port,
                                           ULONG_PTR key) {
  std::lock_guard lock(PipeIoEngine::Get().mutex);
  port = std::move(new_port);
  port_key = key;
}

void PipeInstance::OnLastHandleClosed() {
  auto& engine = PipeIoEngine::Get();
  std::lock_guard lock(engine.mutex);
  engine.Detach(this);
}

}  // namespace

HANDLE CreateNamedPipeW(std::wstring_view name, DWORD open_mode, DWORD pipe_mode,
                        DWORD max_instances, DWORD, DWORD, DWORD, PipeAccess access) {
  // Keeps the two direction bits: 0x40000001 (overlapped, inbound) gives 1 and passes, while 2 and
  // 3 are refused.
  const DWORD access_bits = open_mode & 3;
  const bool message_mode = (pipe_mode & PIPE_TYPE_MESSAGE) != 0;
  if (access_bits != PIPE_ACCESS_INBOUND || !message_mode || max_instances == 0 ||
      max_instances > PIPE_UNLIMITED_INSTANCES) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  auto& engine = PipeIoEngine::Get();
  auto instance = std::make_shared<PipeInstance>();
  instance->overlapped_mode = (open_mode & FILE_FLAG_OVERLAPPED) != 0;
  DWORD error = ERROR_SUCCESS;
  {
    std::lock_guard lock(engine.mutex);
    instance->listener = engine.Attach(name, max_instances, access, &error);
  }
  if (!instance->listener) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  return InsertHandle(instance);
}

// Success shows as FALSE with ERROR_IO_PENDING, even when a client is already in the backlog,
// because the I/O thread does the accepting.
BOOL ConnectNamedPipe(HANDLE pipe, OVERLAPPED* overlapped) {
  auto instance = ReferenceHandleAs<PipeInstance>(pipe);
  if (!instance) return FailCall(ERROR_INVALID_HANDLE);
  if (!instance->overlapped_mode || !overlapped) return FailCall(ERROR_INVALID_PARAMETER);
  auto& engine = PipeIoEngine::Get();
  std::lock_guard lock(engine.mutex);
  // Another thread may have closed the last handle after the lookup above; Detach has then cleared
  // the listener.
  if (!instance->listener) return FailCall(ERROR_INVALID_HANDLE);
  if (instance->connection.valid()) return FailCall(ERROR_PIPE_CONNECTED);
  if (instance->connect_op) return FailCall(ERROR_INVALID_FUNCTION);
  engine.QueueConnect(instance.get(), overlapped);
  return FailCall(ERROR_IO_PENDING);
}

BOOL ReadPipe(HANDLE pipe, void* buffer, DWORD size, DWORD* read, OVERLAPPED* overlapped) {
  if (read) *read = 0;
  auto instance = ReferenceHandleAs<PipeInstance>(pipe);
  if (!instance) return FailCall(ERROR_INVALID_HANDLE);
  if (!instance->overlapped_mode || !overlapped) return FailCall(ERROR_INVALID_PARAMETER);
  auto& engine = PipeIoEngine::Get();
  std::lock_guard lock(engine.mutex);
  if (!instance->connection.valid()) return FailCall(ERROR_PIPE_LISTENING);
  if (instance->read_op) return FailCall(ERROR_INVALID_FUNCTION);
  std::size_t done = 0;
  // Tried at once with no wait. This also serves the rest of a long message, which is held in the
  // connection where poll cannot see it.
  const DWORD error = instance->connection.Read(buffer, size, &done, 0);
  if (done > 0) instance->client_heard = true;
  if (error == ERROR_SEM_TIMEOUT) {
    engine.QueueRead(instance.get(), overlapped, buffer, size);
    return FailCall(ERROR_IO_PENDING);
  }
  // From here a completion is queued whatever the result. A 10-byte message read into 4 bytes
  // returns FALSE with ERROR_MORE_DATA and still posts a packet with 4 bytes, so the OVERLAPPED
  // must be kept until it is dequeued.
  engine.Complete(instance.get(), overlapped, static_cast<DWORD>(done), error);
  if (read) *read = static_cast<DWORD>(done);
  return error == ERROR_SUCCESS ? 1 : FailCall(error);
}

BOOL DisconnectNamedPipe(HANDLE pipe) {
  auto instance = ReferenceHandleAs<PipeInstance>(pipe);
  if (!instance) return FailCall(ERROR_INVALID_HANDLE);
  auto& engine = PipeIoEngine::Get();
  std::lock_guard lock(engine.mutex);
  // The read is completed before the connection closes, so no queued read is left without a
  // socket. A connect still waiting for a client is not cancelled.
  if (instance->read_op) engine.CancelLocked(instance.get(), ERROR_PIPE_NOT_CONNECTED);
  engine.ReleaseClientLocked(instance.get());
  instance->connection.Close();
  return 1;
}

BOOL CancelIo(HANDLE pipe) {
  auto instance = ReferenceHandleAs<PipeInstance>(pipe);
  if (!instance) return FailCall(ERROR_INVALID_HANDLE);
  auto& engine = PipeIoEngine::Get();
  std::lock_guard lock(engine.mutex);
  // The client stays connected, so a new read can follow a cancelled one.
  engine.CancelLocked(instance.get(), ERROR_OPERATION_ABORTED);
  return 1;
}

BOOL GetNamedPipeClientProcessId(HANDLE pipe, ULONG* process_id) {
  auto instance = ReferenceHandleAs<PipeInstance>(pipe);
  if (!instance) return FailCall(ERROR_INVALID_HANDLE);
  std::lock_guard lock(PipeIoEngine::Get().mutex);
  PeerCredentials peer;
  if (!instance->connection.valid()) return FailCall(ERROR_PIPE_NOT_CONNECTED);
  if (DWORD e = instance->connection.GetPeerCredentials(&peer)) return FailCall(e);
  *process_id = peer.pid;
  return 1;
}

BOOL FlushPipeBuffers(HANDLE pipe) {
  return ReferenceHandleAs<PipeInstance>(pipe) ? 1 : FailCall(ERROR_INVALID_HANDLE);
}

namespace testing {

// Takes effect at the I/O thread's next pass; a poll already waiting keeps its old time-out. Set
// it before the client connects.
void SetIdleClientDeadline(int milliseconds) {
  g_idle_client_ms = milliseconds;
}

}  // namespace testing

}  // namespace platform::ipc
