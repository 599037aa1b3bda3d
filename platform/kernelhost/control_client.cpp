/*
 * Sends one request to the kernel host over a fresh AF_UNIX connection and hands back its single
 * answer. AskKernelHost connects, compares the peer's uid, sends, waits and receives in that
 * order; a failed step skips the rest and only sets the return code. PortConnections builds on it
 * and turns the text answer into a number.
 */
#include "platform/kernelhost/control_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <exception>

#include "platform/base/host_root.h"

namespace platform::kernel {

std::filesystem::path ControlSocketPath() {
  return platform::HostRunDir() / "kernel" / "control";
}

DWORD AskKernelHost(const std::string& request, std::string* answer, int timeout_ms) {
  const std::string path = ControlSocketPath().string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path needs room for its closing zero as well: with the 108 bytes sun_path has on Linux,
  // 107 characters is the longest that passes.
  if (path.size() >= sizeof address.sun_path) return ERROR_BAD_PATHNAME;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return ERROR_NOT_ENOUGH_MEMORY;
  DWORD rc = ERROR_SUCCESS;
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    rc = errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_SERVICE_NOT_ACTIVE;
  } else if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
             peer.uid != ::geteuid()) {
    // Machine state is asked of and told to the owner's own host only.
    rc = ERROR_ACCESS_DENIED;
  } else if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
             static_cast<ssize_t>(request.size())) {
    rc = ERROR_SERVICE_NOT_ACTIVE;
  } else {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) {
      rc = ERROR_TIMEOUT;
    } else {
      char buffer[4096];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      // 0 means the host closed the connection without answering; *answer is then left as it was.
      if (n <= 0)
        rc = ERROR_SERVICE_NOT_ACTIVE;
      else
        answer->assign(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return rc;
}

long PortConnections(const std::string& port) {
  std::string answer;
  if (AskKernelHost("port-connections\t" + port, &answer) != ERROR_SUCCESS) return -1;
  const std::string field = "ok\tconnections=";
  // An error answer lacks this prefix and becomes -1, while "connections=3" after the ok field
  // gives 3.
  if (answer.rfind(field, 0) != 0) return -1;
  try {
    return std::stol(answer.substr(field.size()));
  } catch (const std::exception&) {
    return -1;
  }
}

}  // namespace platform::kernel
