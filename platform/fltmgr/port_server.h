// Serves the kernel's communication ports to other processes: each server
// port is a SOCK_SEQPACKET socket <root>/run/fltmgr/<name>, owner-only unless
// the port's descriptor lets everyone in. The caller's pid and uid come from
// SO_PEERCRED; a caller appears as a process object on first contact, with a
// token for its uid, and each frame's thread id becomes a thread of it, so the
// filter's callbacks run in the caller's context. For the kernel host and tests.
#pragma once

#include <memory>

namespace platform::kernel {

class PortServer {
 public:
  // Serves the ports created from now on, until destroyed.
  PortServer();
  ~PortServer();
  PortServer(const PortServer&) = delete;
  PortServer& operator=(const PortServer&) = delete;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::kernel
