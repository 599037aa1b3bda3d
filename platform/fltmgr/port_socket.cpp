#include "platform/fltmgr/port_socket.h"

#include <sys/socket.h>

#include <cerrno>

#include "platform/base/host_root.h"
#include "platform/base/text.h"
#include "platform/fltmgr/port_frames.h"

namespace platform::kernel::frames {

std::filesystem::path SocketPathFor(std::u16string_view portName) {
  while (!portName.empty() && portName.front() == u'\\') portName.remove_prefix(1);
  std::string name = platform::WideToUtf8(platform::FromUtf16(portName));
  // A port name is one path component: separators would leave the folder.
  for (char& c : name) {
    if (c == '/' || c == '\\') c = '_';
  }
  // One character assigned, not a C string: GCC 12 at -O2 takes the inlined
  // copy of a literal for an overlapping one (-Wrestrict, a false positive).
  if (name.empty() || name == "." || name == "..") name.assign(1, '_');
  return platform::HostRoot() / "run" / "fltmgr" / name;
}

bool SendPacket(int fd, const std::vector<uint8_t>& packet) {
  ssize_t sent;
  do {
    sent = ::send(fd, packet.data(), packet.size(), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent == static_cast<ssize_t>(packet.size());
}

bool ReceivePacket(int fd, std::vector<uint8_t>* packet) {
  // The packet's size first, so a small frame does not cost a buffer of the limit.
  ssize_t size;
  do {
    size = ::recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC);
  } while (size < 0 && errno == EINTR);
  if (size <= 0 || static_cast<size_t>(size) > kHeaderSize + kMaxBody) return false;
  packet->resize(static_cast<size_t>(size));
  ssize_t got;
  do {
    got = ::recv(fd, packet->data(), packet->size(), 0);
  } while (got < 0 && errno == EINTR);
  if (got <= 0 || static_cast<size_t>(got) > kHeaderSize + kMaxBody) return false;
  packet->resize(static_cast<size_t>(got));
  return true;
}

}  // namespace platform::kernel::frames
