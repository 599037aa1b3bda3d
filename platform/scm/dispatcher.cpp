#include "platform/scm/dispatcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/file_mode.h"
#include "platform/base/text.h"
#include "platform/scm/control_wire.h"
#include "platform/scm/service_store.h"
#include "platform/security/token.h"

namespace platform::scm {

namespace {

// One service run by a dispatcher of this process.
struct ServiceEntry {
  std::wstring name;
  DWORD service_type = SERVICE_WIN32_OWN_PROCESS;
  std::mutex mutex;
  LPHANDLER_FUNCTION_EX handler_ex = nullptr;
  LPHANDLER_FUNCTION handler = nullptr;
  void* context = nullptr;
  ServiceStatus status;
  int wake[2] = {-1, -1};  // SetServiceStatus(STOPPED) wakes the dispatcher
  bool socket_removed = false;
};

// Removes the service's control socket from its path once; under the entry's
// lock. A stopping service does this before STOPPED is written: a process
// started once the status reads STOPPED binds the same path, which the old
// process must no longer touch.
void RemoveControlSocket(ServiceEntry& entry) {
  if (entry.socket_removed) return;
  ::unlink(detail::ControlSocketPath(entry.name).c_str());
  entry.socket_removed = true;
}

std::mutex& EntriesMutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}
std::map<std::wstring, std::shared_ptr<ServiceEntry>>& Entries() {
  static auto* entries = new std::map<std::wstring, std::shared_ptr<ServiceEntry>>();
  return *entries;
}

thread_local ServiceEntry* current_entry = nullptr;

// SIGTERM and SIGINT arrive here; the handler only writes to a pipe.
std::atomic<int> signal_pipe_write{-1};

void OnStopSignal(int) {
  int fd = signal_pipe_write.load();
  if (fd >= 0) {
    char byte = 's';
    [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
  }
}

// The entry of a live handle, kept alive for the caller: another thread of the
// service may still report while the dispatcher ends and lets go of it.
std::shared_ptr<ServiceEntry> FromHandle(SERVICE_STATUS_HANDLE handle) {
  auto* wanted = reinterpret_cast<ServiceEntry*>(handle);
  std::lock_guard lock(EntriesMutex());
  for (auto& [_, entry] : Entries()) {
    if (entry.get() == wanted) return entry;
  }
  return nullptr;
}

bool IsPending(DWORD state) {
  return state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING ||
         state == SERVICE_CONTINUE_PENDING || state == SERVICE_PAUSE_PENDING;
}

// The accepted-controls bit each control needs.
struct ControlAcceptance {
  DWORD control;
  DWORD accept;
};
constexpr ControlAcceptance kAcceptance[] = {
    {SERVICE_CONTROL_STOP, SERVICE_ACCEPT_STOP},
    {SERVICE_CONTROL_PAUSE, SERVICE_ACCEPT_PAUSE_CONTINUE},
    {SERVICE_CONTROL_CONTINUE, SERVICE_ACCEPT_PAUSE_CONTINUE},
    {SERVICE_CONTROL_SHUTDOWN, SERVICE_ACCEPT_SHUTDOWN},
    {SERVICE_CONTROL_PRESHUTDOWN, SERVICE_ACCEPT_PRESHUTDOWN},
    {SERVICE_CONTROL_PARAMCHANGE, SERVICE_ACCEPT_PARAMCHANGE},
    {SERVICE_CONTROL_SESSIONCHANGE, SERVICE_ACCEPT_SESSIONCHANGE},
    {SERVICE_CONTROL_POWEREVENT, SERVICE_ACCEPT_POWEREVENT},
    {SERVICE_CONTROL_HARDWAREPROFILECHANGE, SERVICE_ACCEPT_HARDWAREPROFILECHANGE},
};

bool Accepts(const ServiceStatus& status, DWORD control) {
  for (const auto& entry : kAcceptance) {
    if (entry.control == control) return (status.dwControlsAccepted & entry.accept) != 0;
  }
  // Interrogate always; device events go to services that asked for device
  // notifications; user controls always reach the handler.
  return control == SERVICE_CONTROL_INTERROGATE || control == SERVICE_CONTROL_DEVICEEVENT ||
         (control >= 128 && control <= 255);
}

// Runs the handler for one control and gives the code the caller sees.
DWORD Deliver(ServiceEntry& entry, DWORD control, DWORD event_type = 0,
              void* event_data = nullptr) {
  LPHANDLER_FUNCTION_EX handler_ex;
  LPHANDLER_FUNCTION handler;
  void* context;
  {
    std::lock_guard lock(entry.mutex);
    if (control != SERVICE_CONTROL_INTERROGATE && IsPending(entry.status.dwCurrentState))
      return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    if (entry.status.dwCurrentState == SERVICE_STOPPED) return ERROR_SERVICE_NOT_ACTIVE;
    if (!Accepts(entry.status, control)) return ERROR_INVALID_SERVICE_CONTROL;
    handler_ex = entry.handler_ex;
    handler = entry.handler;
    context = entry.context;
  }
  if (handler_ex != nullptr) {
    DWORD rc = handler_ex(control, event_type, event_data, context);
    if (rc == ERROR_CALL_NOT_IMPLEMENTED) return ERROR_INVALID_SERVICE_CONTROL;
    return control == SERVICE_CONTROL_INTERROGATE ? ERROR_SUCCESS : rc;
  }
  if (handler != nullptr) {
    handler(control);
    return ERROR_SUCCESS;
  }
  return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
}

// A caller's connection until its request has arrived. Its account is known
// from the moment it connected; each gets a few seconds for its request, and
// a slow or silent one holds up nobody else.
struct PendingControl {
  int fd = -1;
  ucred peer{};
  std::vector<BYTE> received;
  std::chrono::steady_clock::time_point deadline;
};

constexpr auto kRequestTime = std::chrono::seconds(5);
// Connections one account may have waiting at once; more are refused at once,
// so no account can take the slots of the others.
constexpr std::size_t kPendingPerAccount = 4;
constexpr std::size_t kPendingTotal = 64;

constexpr DWORD kServiceControlRights =
    SERVICE_STOP | SERVICE_PAUSE_CONTINUE | SERVICE_INTERROGATE | SERVICE_USER_DEFINED_CONTROL;

security::Token PeerToken(const ucred& peer) {
  security::Identity identity;
  identity.uid = peer.uid;
  identity.gid = peer.gid;
  identity.pid = static_cast<std::uint32_t>(peer.pid);
  return security::TokenFromIdentity(identity);
}

// LocalSystem and the service's own account send the system's controls.
bool IsSystemPeer(const ucred& peer) {
  return peer.uid == 0 || peer.uid == ::geteuid();
}

// Whether the caller may send any control at all: one that may not is
// answered before a byte of its request is read.
bool MayControl(const ServiceEntry& entry, const ucred& peer) {
  if (IsSystemPeer(peer)) return true;
  const security::Token token = PeerToken(peer);
  for (DWORD right = 1; right <= kServiceControlRights; right <<= 1) {
    if ((kServiceControlRights & right) &&
        detail::CheckServiceAccess(entry.name, token, right) == ERROR_SUCCESS)
      return true;
  }
  return false;
}

void Answer(int fd, DWORD code, const ServiceStatus& status) {
  auto reply = detail::EncodeReply(code, status);
  // The reply fits the socket's buffer; a caller that cannot take it loses it.
  [[maybe_unused]] ssize_t n = ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// One request: the caller's rights for the control, the handler and the answer.
void ServeRequest(ServiceEntry& entry, const PendingControl& caller,
                  detail::ControlRequest& request) {
  const DWORD control = request.control;
  DWORD code;
  const DWORD access = detail::AccessForControl(control);
  if (access != 0) {
    code = detail::CheckServiceAccess(entry.name, PeerToken(caller.peer), access);
  } else if (control == SERVICE_CONTROL_SHUTDOWN || control == SERVICE_CONTROL_PRESHUTDOWN ||
             control == SERVICE_CONTROL_SESSIONCHANGE || control == SERVICE_CONTROL_POWEREVENT ||
             control == SERVICE_CONTROL_DEVICEEVENT ||
             control == SERVICE_CONTROL_HARDWAREPROFILECHANGE) {
    // Controls of the system itself: only LocalSystem or the service's own account.
    code = IsSystemPeer(caller.peer) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
  } else {
    code = ERROR_INVALID_SERVICE_CONTROL;
  }
  if (code == ERROR_SUCCESS) {
    code = Deliver(entry, control, request.event_type,
                   request.event_data.empty() ? nullptr : request.event_data.data());
  }
  ServiceStatus status;
  {
    std::lock_guard lock(entry.mutex);
    status = entry.status;
  }
  Answer(caller.fd, code, status);
}

// Takes a new connection: its account first, then a slot to wait for its request in.
void AcceptControl(ServiceEntry& entry, int listen_fd, std::vector<PendingControl>* pending) {
  const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return;
  PendingControl caller;
  caller.fd = fd;
  socklen_t length = sizeof caller.peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &caller.peer, &length) != 0) {
    ::close(fd);
    return;
  }
  if (!MayControl(entry, caller.peer)) {
    Answer(fd, ERROR_ACCESS_DENIED, ServiceStatus{});
    ::close(fd);
    return;
  }
  std::size_t same_account = 0;
  for (const auto& other : *pending) same_account += other.peer.uid == caller.peer.uid;
  if (same_account >= kPendingPerAccount || pending->size() >= kPendingTotal) {
    Answer(fd, ERROR_SERVICE_CANNOT_ACCEPT_CTRL, ServiceStatus{});
    ::close(fd);
    return;
  }
  caller.deadline = std::chrono::steady_clock::now() + kRequestTime;
  pending->push_back(std::move(caller));
}

// Reads what a waiting caller sent; true when its connection is done with
// (served, malformed, closed).
bool ReadControl(ServiceEntry& entry, PendingControl& caller) {
  BYTE buffer[4096];
  const std::size_t have = caller.received.size();
  std::size_t want = detail::kRequestHeaderSize > have ? detail::kRequestHeaderSize - have : 0;
  detail::ControlRequest request;
  if (want == 0) {
    if (detail::ParseRequest(caller.received.data(), have, &request) ==
        detail::RequestParse::kMalformed)
      return true;
    want = detail::kMaxRequestSize - have;
  }
  const ssize_t n = ::recv(caller.fd, buffer, std::min(want, sizeof buffer), 0);
  if (n < 0) return errno != EAGAIN && errno != EINTR;
  if (n == 0) return true;
  caller.received.insert(caller.received.end(), buffer, buffer + n);
  switch (detail::ParseRequest(caller.received.data(), caller.received.size(), &request)) {
    case detail::RequestParse::kNeedMore:
      return false;
    case detail::RequestParse::kMalformed:
      return true;
    case detail::RequestParse::kDone:
      ServeRequest(entry, caller, request);
      return true;
  }
  return true;
}

// Milliseconds until the first waiting caller's time is up; -1 when none waits.
int NextDeadlineMs(const std::vector<PendingControl>& pending) {
  if (pending.empty()) return -1;
  auto first = pending.front().deadline;
  for (const auto& caller : pending) first = std::min(first, caller.deadline);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        first - std::chrono::steady_clock::now())
                        .count();
  return static_cast<int>(std::clamp<long long>(left + 1, 0, 60000));
}

int BindControlSocket(const std::wstring& name) {
  const std::filesystem::path path = detail::ControlSocketPath(name);
  if (!detail::CreateScmRunDir()) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  ::unlink(path.c_str());
  // Every local caller may connect; each is checked against the descriptor
  // when it connects, before a byte of its request is read.
  if (!BindUnixSocket(fd, path, 0666) || ::listen(fd, 16) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

class SignalScope {
 public:
  explicit SignalScope(bool take) {
    if (!take || ::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return;
    signal_pipe_write = pipe_[1];
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, &old_term_);
    ::sigaction(SIGINT, &action, &old_int_);
    taken_ = true;
  }
  ~SignalScope() {
    if (!taken_) return;
    ::sigaction(SIGTERM, &old_term_, nullptr);
    ::sigaction(SIGINT, &old_int_, nullptr);
    signal_pipe_write = -1;
    ::close(pipe_[0]);
    ::close(pipe_[1]);
  }
  int read_fd() const { return taken_ ? pipe_[0] : -1; }

 private:
  bool taken_ = false;
  int pipe_[2] = {-1, -1};
  struct sigaction old_term_ {};
  struct sigaction old_int_ {};
};

}  // namespace

namespace detail {

DWORD RunDispatcher(const std::wstring& name, LPSERVICE_MAIN_FUNCTIONW main, int ready_fd,
                    bool take_signals, bool console) {
  auto entry = std::make_shared<ServiceEntry>();
  entry->name = name;
  if (auto record = ReadService(name)) {
    entry->name = record->name;
    entry->service_type = record->config.dwServiceType & SERVICE_WIN32;
  }
  entry->status.dwServiceType = entry->service_type;
  entry->status.dwCurrentState = SERVICE_START_PENDING;
  if (::pipe2(entry->wake, O_CLOEXEC | O_NONBLOCK) != 0) return Win32FromErrno(errno);
  std::vector<std::wstring> arguments;
  if (ready_fd >= 0 && !ReadArguments(ready_fd, static_cast<int>(ServiceTimeoutMs()), &arguments))
    arguments.clear();
  arguments.insert(arguments.begin(), entry->name);

  int listen_fd = BindControlSocket(entry->name);
  if (listen_fd < 0) {
    DWORD rc = Win32FromErrno(errno);
    ::close(entry->wake[0]);
    ::close(entry->wake[1]);
    return rc == ERROR_SUCCESS ? ERROR_FAILED_SERVICE_CONTROLLER_CONNECT : rc;
  }
  {
    std::lock_guard lock(EntriesMutex());
    Entries()[ToLower(entry->name)] = entry;
  }
  SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(entry.get()), entry->status);
  SignalScope signals(take_signals);

  std::thread main_thread([entry, main, arguments]() mutable {
    current_entry = entry.get();
    std::vector<wchar_t*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    main(static_cast<DWORD>(arguments.size()), argv.data());
    current_entry = nullptr;
  });
  if (ready_fd >= 0) {
    WriteFully(ready_fd, kReady, sizeof kReady - 1);
    ::close(ready_fd);
  }

  bool stop_wanted = false;  // console: a signal not yet delivered
  auto deliver_stop = [&] {
    DWORD rc = Deliver(*entry, SERVICE_CONTROL_STOP);
    if (console && rc == ERROR_INVALID_SERVICE_CONTROL)
      rc = Deliver(*entry, SERVICE_CONTROL_SHUTDOWN);
    // A pending service takes no control yet: try again at its next status.
    stop_wanted =
        console && (rc == ERROR_SERVICE_CANNOT_ACCEPT_CTRL || rc == ERROR_INVALID_SERVICE_CONTROL);
  };
  std::vector<PendingControl> pending;
  std::vector<pollfd> fds;
  for (;;) {
    fds.assign(
        {{listen_fd, POLLIN, 0}, {entry->wake[0], POLLIN, 0}, {signals.read_fd(), POLLIN, 0}});
    for (const auto& caller : pending) fds.push_back({caller.fd, POLLIN, 0});
    int rc = ::poll(fds.data(), fds.size(), NextDeadlineMs(pending));
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) {
      char drain[16];
      while (::read(entry->wake[0], drain, sizeof drain) > 0) {
      }
      {
        std::lock_guard lock(entry->mutex);
        if (entry->status.dwCurrentState == SERVICE_STOPPED) break;
      }
      if (stop_wanted) deliver_stop();
    }
    if (fds[2].revents) {
      char drain[16];
      while (::read(signals.read_fd(), drain, sizeof drain) > 0) {
      }
      deliver_stop();
    }
    // Waiting callers first: their slots come before new ones are handed out.
    const auto now = std::chrono::steady_clock::now();
    std::vector<PendingControl> still;
    for (std::size_t i = 0; i < pending.size(); ++i) {
      PendingControl& caller = pending[i];
      // A caller that trickles its request gets no more time than a silent one.
      const bool done =
          (fds[3 + i].revents != 0 && ReadControl(*entry, caller)) || now >= caller.deadline;
      if (done) {
        ::close(caller.fd);
      } else {
        still.push_back(std::move(caller));
      }
    }
    pending = std::move(still);
    if (fds[0].revents & POLLIN) AcceptControl(*entry, listen_fd, &pending);
  }
  for (const auto& caller : pending) ::close(caller.fd);
  ::close(listen_fd);
  {
    std::lock_guard lock(entry->mutex);
    RemoveControlSocket(*entry);
  }
  main_thread.join();
  {
    std::lock_guard lock(EntriesMutex());
    Entries().erase(ToLower(entry->name));
  }
  {
    std::lock_guard lock(entry->mutex);
    ::close(entry->wake[0]);
    ::close(entry->wake[1]);
    entry->wake[0] = entry->wake[1] = -1;
  }
  return ERROR_SUCCESS;
}

}  // namespace detail

DWORD StartServiceCtrlDispatcher(const SERVICE_TABLE_ENTRYW* table) {
  const char* started = std::getenv("VELTA_SCM_SERVICE");
  if (started == nullptr || *started == 0) return ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
  if (table == nullptr || table[0].lpServiceName == nullptr) return ERROR_INVALID_PARAMETER;
  std::wstring name = Utf8ToWide(started);
  const SERVICE_TABLE_ENTRYW* chosen = nullptr;
  std::size_t count = 0;
  for (const SERVICE_TABLE_ENTRYW* e = table; e->lpServiceName != nullptr; ++e, ++count) {
    if (EqualsNoCase(e->lpServiceName, name)) chosen = e;
  }
  // An own-process service's single entry runs whatever its name, as on Windows.
  if (chosen == nullptr && count == 1) chosen = table;
  if (chosen == nullptr || chosen->lpServiceProc == nullptr) return ERROR_SERVICE_NOT_IN_EXE;
  // fd 3 is the starter's end only when it is a socket.
  int ready_fd = -1;
  struct stat info {};
  if (::fstat(3, &info) == 0 && S_ISSOCK(info.st_mode)) {
    ready_fd = 3;
    ::fcntl(ready_fd, F_SETFD, FD_CLOEXEC);
  }
  return detail::RunDispatcher(name, chosen->lpServiceProc, ready_fd, true);
}

DWORD StartConsoleServiceCtrlDispatcher(const SERVICE_TABLE_ENTRYW* table) {
  if (table == nullptr || table[0].lpServiceName == nullptr || table[0].lpServiceProc == nullptr)
    return ERROR_INVALID_PARAMETER;
  return detail::RunDispatcher(table[0].lpServiceName, table[0].lpServiceProc, -1, true, true);
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerEx(const wchar_t* service_name,
                                                   LPHANDLER_FUNCTION_EX handler, void* context) {
  std::shared_ptr<ServiceEntry> entry;
  {
    std::lock_guard lock(EntriesMutex());
    if (service_name != nullptr) {
      auto it = Entries().find(ToLower(service_name));
      if (it != Entries().end()) entry = it->second;
    }
    // An own-process service may register under any name from its main thread.
    if (!entry && current_entry != nullptr &&
        current_entry->service_type == SERVICE_WIN32_OWN_PROCESS) {
      for (auto& [_, candidate] : Entries()) {
        if (candidate.get() == current_entry) entry = candidate;
      }
    }
  }
  if (!entry || handler == nullptr) {
    SetLastError(handler == nullptr ? ERROR_INVALID_PARAMETER : ERROR_SERVICE_NOT_IN_EXE);
    return nullptr;
  }
  std::lock_guard lock(entry->mutex);
  entry->handler_ex = handler;
  entry->handler = nullptr;
  entry->context = context;
  return reinterpret_cast<SERVICE_STATUS_HANDLE>(entry.get());
}

namespace {
// RegisterServiceCtrlHandlerW's handler has no context; the plain handler is
// called through this adapter with the entry as context.
DWORD PlainHandlerAdapter(DWORD control, DWORD, void*, void* context) {
  auto* entry = static_cast<ServiceEntry*>(context);
  LPHANDLER_FUNCTION handler;
  {
    std::lock_guard lock(entry->mutex);
    handler = entry->handler;
  }
  if (handler != nullptr) handler(control);
  return ERROR_SUCCESS;
}
}  // namespace

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandler(const wchar_t* service_name,
                                                 LPHANDLER_FUNCTION handler) {
  if (handler == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  SERVICE_STATUS_HANDLE handle =
      RegisterServiceCtrlHandlerEx(service_name, PlainHandlerAdapter, nullptr);
  if (handle == nullptr) return nullptr;
  auto* entry = reinterpret_cast<ServiceEntry*>(handle);
  std::lock_guard lock(entry->mutex);
  entry->handler = handler;
  entry->context = entry;
  return handle;
}

DWORD SetServiceStatus(SERVICE_STATUS_HANDLE handle, const ServiceStatus& status) {
  const std::shared_ptr<ServiceEntry> entry = FromHandle(handle);
  if (entry == nullptr) return ERROR_INVALID_HANDLE;
  if (status.dwCurrentState < SERVICE_STOPPED || status.dwCurrentState > SERVICE_PAUSED)
    return ERROR_INVALID_DATA;
  static const std::uint64_t own_start = detail::ProcessStartTime(static_cast<DWORD>(::getpid()));
  detail::StatusRecord record;
  record.status = status;
  record.pid = static_cast<DWORD>(::getpid());
  record.process_start = own_start;
  DWORD rc;
  {
    // The dispatcher's copy changes with the file, under one lock: a client that
    // read the new state from the file never meets the old one in the dispatcher
    // (a control refused as pending after the file said running).
    std::lock_guard lock(entry->mutex);
    entry->status = status;
    detail::ServiceLock file_lock(entry->name);
    if (status.dwCurrentState == SERVICE_STOPPED) RemoveControlSocket(*entry);
    rc = file_lock.held() ? detail::WriteStatusRecord(entry->name, record)
                          : ERROR_SERVICE_DATABASE_LOCKED;
    // Every status wakes the dispatcher: it ends at STOPPED and retries a kept
    // console stop at the others. Under the lock: an ending dispatcher closes
    // the pipe under it too, so the byte never goes to a descriptor reused
    // meanwhile.
    if (entry->wake[1] >= 0) {
      char byte = 'w';
      [[maybe_unused]] ssize_t n = ::write(entry->wake[1], &byte, 1);
    }
  }
  return rc;
}

}  // namespace platform::scm
