// Windows-shaped socket addresses and the host's, converted at the boundary.
#pragma once

#include <sys/socket.h>

#include "platform/net/winsock.h"

namespace platform::net::detail {

// The host form of a Windows address; WSAEFAULT for a length too short for
// its family, WSAEAFNOSUPPORT for another family. 0 on success.
int ToHostAddress(const SOCKADDR* address, int length, sockaddr_storage* host,
                  socklen_t* host_length);
// Writes the Windows form of a host address; WSAEFAULT when *length is too
// small (with the size needed), WSAEAFNOSUPPORT for a family of neither kind.
int FromHostAddress(const sockaddr* host, socklen_t host_length, SOCKADDR* address, int* length);

}  // namespace platform::net::detail
