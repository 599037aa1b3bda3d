// ControlService: the control goes to the service's dispatcher over its socket,
// after the caller's handle rights and the socket's owner are checked.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/base/host_root.h"
#include "platform/scm/control_wire.h"
#include "platform/scm/service_database.h"
#include "platform/scm/service_start.h"
#include "platform/scm/service_store.h"

namespace platform::scm {

namespace detail {

namespace {

// The kernel host runs no dispatcher: STOP is SIGTERM to its process.
DWORD StopKernelHost(std::wstring_view name, const StatusRecord& run, ServiceStatus* status) {
  switch (SignalServiceProcess(run.pid, run.process_start, SIGTERM,
                               static_cast<int>(ServiceTimeoutMs()))) {
    case SignalOutcome::kNotThatProcess:
      return ERROR_SERVICE_NOT_ACTIVE;
    case SignalOutcome::kSignalled:
      return ERROR_SERVICE_REQUEST_TIMEOUT;
    case SignalOutcome::kEnded:
      break;
  }
  StatusRecord stopped;
  stopped.status.dwServiceType = run.status.dwServiceType;
  stopped.status.dwCurrentState = SERVICE_STOPPED;
  *status = stopped.status;
  ServiceLock lock(name);
  if (!lock.held()) return ERROR_SERVICE_DATABASE_LOCKED;
  return WriteStatusRecord(name, stopped);
}

// Connects a socket of the type to the local socket at path and checks that
// the process answering there is pid. kRefused keeps the connect's errno.
enum class Connect { kDone, kBadPath, kNoSocket, kRefused, kNotThatProcess };
Connect ConnectToProcess(const std::string& path, int type, DWORD pid, int* fd) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return Connect::kBadPath;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  *fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (*fd < 0) return Connect::kNoSocket;
  if (::connect(*fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    ::close(*fd);
    errno = error;
    return Connect::kRefused;
  }
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(*fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
      static_cast<DWORD>(peer.pid) != pid) {
    ::close(*fd);
    return Connect::kNotThatProcess;
  }
  return Connect::kDone;
}

// The kernel host's control socket (the host program binds it before it
// reports its driver started): SOCK_SEQPACKET, one request per packet, each
// answered "ok" or "error" with tab-separated fields.
std::filesystem::path KernelHostControlPath() {
  return HostRunDir() / "kernel" / "control";
}

// INTERROGATE of a driver asks its kernel host, which answers while its
// kernel runs: "counts" is the host's cheapest request and changes nothing.
// The peer must be the host process the status file names.
// A host that does not answer in the control time-out gives 1053, a host that
// is gone reads stopped; a caller that may not reach the host's owner-only
// socket gets the state of the host's process as the status file names it.
DWORD InterrogateKernelHost(std::wstring_view name, const StatusRecord& run,
                            ServiceStatus* status) {
  int fd = -1;
  switch (ConnectToProcess(KernelHostControlPath().string(), SOCK_SEQPACKET, run.pid, &fd)) {
    case Connect::kDone:
      break;
    case Connect::kBadPath:
      return ERROR_BAD_PATHNAME;
    case Connect::kNoSocket:
      return ERROR_NOT_ENOUGH_MEMORY;
    case Connect::kRefused:
      if (errno == EACCES || errno == EPERM) return ERROR_SUCCESS;
      return EffectiveStatus(name).status.dwCurrentState == SERVICE_STOPPED
                 ? ERROR_SERVICE_NOT_ACTIVE
                 : ERROR_SERVICE_REQUEST_TIMEOUT;
    case Connect::kNotThatProcess:
      // Only the driver's own host answers for it.
      return ERROR_ACCESS_DENIED;
  }
  constexpr char kRequest[] = "counts";
  char answer[512];
  bool answered = ::send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) ==
                  static_cast<ssize_t>(sizeof kRequest - 1);
  if (answered) {
    pollfd p{fd, POLLIN, 0};
    int polled;
    while ((polled = ::poll(&p, 1, static_cast<int>(ServiceTimeoutMs()))) < 0 && errno == EINTR) {
    }
    const ssize_t n = polled > 0 ? ::recv(fd, answer, sizeof answer, MSG_DONTWAIT) : -1;
    // Any answer, "ok" or "error", shows the host's kernel at work.
    answered = n > 0;
  }
  ::close(fd);
  if (answered) return ERROR_SUCCESS;
  const StatusRecord now = EffectiveStatus(name);
  if (now.status.dwCurrentState == SERVICE_STOPPED) {
    *status = now.status;
    return ERROR_SERVICE_NOT_ACTIVE;
  }
  return ERROR_SERVICE_REQUEST_TIMEOUT;
}

}  // namespace

DWORD SendControl(std::wstring_view name, DWORD control, ServiceStatus* status, DWORD event_type,
                  const std::vector<BYTE>& event_data) {
  auto record = ReadService(name);
  if (!record) return ERROR_SERVICE_DOES_NOT_EXIST;
  StatusRecord run = EffectiveStatus(record->name);
  *status = run.status;
  status->dwServiceType = record->config.dwServiceType;
  if (run.status.dwCurrentState == SERVICE_STOPPED) return ERROR_SERVICE_NOT_ACTIVE;
  if (run.pid == 0) return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  if (record->config.dwServiceType & SERVICE_DRIVER) {
    if (control == SERVICE_CONTROL_INTERROGATE)
      return InterrogateKernelHost(record->name, run, status);
    if (control != SERVICE_CONTROL_STOP && control != SERVICE_CONTROL_SHUTDOWN)
      return ERROR_INVALID_SERVICE_CONTROL;
    return StopKernelHost(record->name, run, status);
  }

  int fd = -1;
  switch (ConnectToProcess(ControlSocketPath(record->name).string(), SOCK_STREAM, run.pid, &fd)) {
    case Connect::kDone:
      break;
    case Connect::kBadPath:
      return ERROR_BAD_PATHNAME;
    case Connect::kNoSocket:
      return ERROR_NOT_ENOUGH_MEMORY;
    case Connect::kRefused: {
      // Started but not yet listening, or gone between the status read and now.
      // A stopping service removes its socket and writes STOPPED under the
      // service's lock: once the lock is ours, a removed socket reads stopped.
      ServiceLock lock(record->name);
      if (!lock.held()) return ERROR_SERVICE_DATABASE_LOCKED;
      return EffectiveStatus(record->name).status.dwCurrentState == SERVICE_STOPPED
                 ? ERROR_SERVICE_NOT_ACTIVE
                 : ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    }
    case Connect::kNotThatProcess:
      // Only the service's own process may answer: a socket left by someone
      // else under the service's name gets no control. While a start hands
      // over, the status may still name the starter.
      return run.status.dwCurrentState == SERVICE_START_PENDING ? ERROR_SERVICE_CANNOT_ACCEPT_CTRL
                                                                : ERROR_ACCESS_DENIED;
  }
  std::vector<BYTE> request = EncodeRequest({control, event_type, event_data});
  BYTE reply[kReplySize];
  if (!WriteFully(fd, request.data(), request.size())) {
    ::close(fd);
    return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  }
  bool answered = ReadFully(fd, reply, sizeof reply, static_cast<int>(ServiceTimeoutMs()));
  ::close(fd);
  if (!answered) {
    // The dispatcher closes without answering only when its process ends.
    return EffectiveStatus(record->name).status.dwCurrentState == SERVICE_STOPPED
               ? ERROR_SERVICE_NOT_ACTIVE
               : ERROR_SERVICE_REQUEST_TIMEOUT;
  }
  DWORD code = 0;
  DecodeReply(reply, &code, status);
  return code;
}

}  // namespace detail

DWORD ControlService(const ScService& service, DWORD control, ServiceStatus* status) {
  if (DWORD code = detail::TakeInjectedFailure(testing::ScmCall::kControlService); code != 0)
    return code;
  if (!service.valid()) return ERROR_INVALID_HANDLE;
  DWORD access = detail::AccessForControl(control);
  // Shutdown and the device, power and session controls come from the system only.
  if (access == 0) return ERROR_INVALID_PARAMETER;
  if (!(service.access & access)) return ERROR_ACCESS_DENIED;
  ServiceStatus latest;
  DWORD rc = detail::SendControl(service.name, control, &latest);
  if (status != nullptr) *status = latest;
  return rc;
}

}  // namespace platform::scm
