// The client end of the kernel host's control socket (see control_server.h
// for the requests): one request, one answer, over a connection that only
// the host root's owner makes and only to a host of that same owner.
#pragma once

#include <filesystem>
#include <string>

#include "platform/base/win_types.h"

namespace platform::kernel {

// <root>/run/kernel/control of the current host root.
std::filesystem::path ControlSocketPath();

// Sends the request (fields separated by tabs) and gives the host's answer.
// ERROR_SERVICE_NOT_ACTIVE when no kernel host listens, ERROR_ACCESS_DENIED
// when the one listening runs as another user, ERROR_TIMEOUT when it does not
// answer within timeout_ms, ERROR_BAD_PATHNAME for a path too long for a socket.
DWORD AskKernelHost(const std::string& request, std::string* answer, int timeout_ms = 20'000);

// The connections the host counts on this server port of its driver; -1 when
// no host answers or it has no such port.
long PortConnections(const std::string& port);

}  // namespace platform::kernel
