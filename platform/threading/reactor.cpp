/*
 * Runs one thread that blocks in epoll_wait and passes the events it sees to registered clients.
 * Add, Arm and Remove change the epoll set and the registration map under one mutex; the thread
 * takes the same mutex to turn ids into live clients, then calls them with it released. Stop sets
 * a flag and writes to an eventfd, which wakes the thread so that it can be joined.
 */
#include "platform/threading/reactor.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace platform::threading {

namespace {
constexpr int kBatch = 64;
// The wake descriptor's registration id; client ids start above it.
constexpr std::uint64_t kWakeId = 0;
}  // namespace

struct Reactor::Impl {
  struct Registration {
    int fd;
    std::weak_ptr<ReactorClient> client;
  };

  int epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::mutex mutex;
  std::unordered_map<std::uint64_t, Registration> registrations;
  // Ids count up and are not used twice, so a late event for a removed registration finds nothing,
  // even when its descriptor number now belongs to a newer one.
  std::uint64_t next_id = 1;
  bool stopping = false;
  std::thread thread;

  Impl() {
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.u64 = kWakeId;
    ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &wake);
    thread = std::thread([this] { Run(); });
  }

  void Stop() {
    {
      std::lock_guard lock(mutex);
      if (stopping) return;
      stopping = true;
    }
    // An eventfd takes an 8-byte value; adding 1 to its zero count makes it readable and ends
    // epoll_wait. The mutex is free again by now, because Run needs it to read the flag before the
    // join can finish.
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof(one));
    if (thread.joinable()) thread.join();
  }

  void Run() {
    epoll_event events[kBatch];
    std::vector<std::pair<std::shared_ptr<ReactorClient>, std::uint32_t>> ready;
    ready.reserve(kBatch);
    for (;;) {
      const int count = ::epoll_wait(epoll_fd, events, kBatch, -1);
      if (count < 0 && errno != EINTR) return;
      ready.clear();
      {
        std::lock_guard lock(mutex);
        if (stopping) return;
        for (int i = 0; i < count; ++i) {
          // epoll_event is packed: its id is copied out before a lookup takes
          // it by reference.
          const std::uint64_t id = events[i].data.u64;
          if (id == kWakeId) continue;
          auto it = registrations.find(id);
          if (it == registrations.end()) continue;
          const std::uint32_t seen = events[i].events;
          if (auto client = it->second.client.lock()) ready.emplace_back(std::move(client), seen);
        }
      }
      // Called without the mutex, so that OnReady can itself call Arm or Remove, which lock it.
      // The shared_ptr in ready keeps the client alive through the call.
      for (auto& [client, seen] : ready) client->OnReady(seen);
    }
  }
};

Reactor& Reactor::Get() {
  // Never destroyed (clients may still close descriptors while statics go),
  // but its thread is stopped and joined at exit.
  static Reactor* reactor = [] {
    auto* created = new Reactor();
    ::atexit([] { Reactor::Get().impl_->Stop(); });
    return created;
  }();
  return *reactor;
}

Reactor::Reactor() : impl_(std::make_unique<Impl>()) {}
Reactor::~Reactor() = default;

std::uint64_t Reactor::Add(int fd, std::weak_ptr<ReactorClient> client, std::uint32_t events) {
  std::lock_guard lock(impl_->mutex);
  if (impl_->stopping) {
    errno = ESHUTDOWN;
    return 0;
  }
  const std::uint64_t id = impl_->next_id++;
  epoll_event event{};
  event.events = events | EPOLLONESHOT;
  event.data.u64 = id;
  // The kernel may report the descriptor before the map holds its id. Run then waits for this
  // mutex and finds the entry once it is in.
  if (::epoll_ctl(impl_->epoll_fd, EPOLL_CTL_ADD, fd, &event) != 0) return 0;
  impl_->registrations.emplace(id, Impl::Registration{fd, std::move(client)});
  return id;
}

bool Reactor::Arm(std::uint64_t id, std::uint32_t events) {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->registrations.find(id);
  if (it == impl_->registrations.end()) return false;
  epoll_event event{};
  // A one-shot registration with no events stays silent until armed again.
  event.events = events | EPOLLONESHOT;
  event.data.u64 = id;
  return ::epoll_ctl(impl_->epoll_fd, EPOLL_CTL_MOD, it->second.fd, &event) == 0;
}

void Reactor::Remove(std::uint64_t id) {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->registrations.find(id);
  if (it == impl_->registrations.end()) return;
  ::epoll_ctl(impl_->epoll_fd, EPOLL_CTL_DEL, it->second.fd, nullptr);
  impl_->registrations.erase(it);
}

}  // namespace platform::threading
