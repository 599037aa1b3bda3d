// The process's one epoll thread for descriptors whose readiness completes
// overlapped operations (socket receives, connects, network events). A client
// registers its descriptor with the events it waits for; each registration is
// one-shot, so the client says again what it waits for after each call (level
// readiness that nobody asked for never spins the thread).
#pragma once

#include <cstdint>
#include <memory>

namespace platform::threading {

class ReactorClient {
 public:
  virtual ~ReactorClient() = default;
  // On the reactor thread, with the epoll events seen (EPOLLIN, EPOLLOUT,
  // EPOLLRDHUP, EPOLLHUP, EPOLLERR). The registration is disarmed until the
  // client calls Reactor::Arm again.
  virtual void OnReady(std::uint32_t events) = 0;
};

class Reactor {
 public:
  // Started on first use; stopped and joined when the process exits.
  static Reactor& Get();

  // Registers `fd` for `client` (held weakly: a client that is gone is
  // skipped) and arms it for `events` (0: registered, not armed). Returns a
  // registration id, 0 when the descriptor cannot be watched (errno set) or
  // the process is exiting.
  std::uint64_t Add(int fd, std::weak_ptr<ReactorClient> client, std::uint32_t events);
  // Re-arms a registration for `events`; 0 disarms it.
  bool Arm(std::uint64_t id, std::uint32_t events);
  // Ends a registration before its descriptor is closed. A call to the client
  // that is already under way on the reactor thread may still finish.
  void Remove(std::uint64_t id);

  Reactor(const Reactor&) = delete;
  Reactor& operator=(const Reactor&) = delete;

 private:
  struct Impl;
  Reactor();
  ~Reactor();
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::threading
