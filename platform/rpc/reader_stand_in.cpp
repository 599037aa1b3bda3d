#include <sys/epoll.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/rpc/runtime_internal.h"
#include "platform/threading/reactor.h"

namespace platform::rpc::runtime_internal {

namespace {

// How often the stand-in looks at the busy readers: a call running about two
// ticks has its connection watched.
constexpr auto kTick = std::chrono::milliseconds(1);
// Ticks without a busy reader before the ticking thread waits to be needed,
// and how long it waits before it ends.
constexpr unsigned kQuietTicks = 1000;
constexpr auto kIdleEnd = std::chrono::seconds(60);

// Stands in for a connection's reader while that reader runs a call: bytes
// or the peer's close that arrive meanwhile have a worker take over reading.
class ReadWatch : public threading::ReactorClient {
 public:
  ReadWatch(Runtime& runtime, std::weak_ptr<Connection> connection)
      : runtime_(runtime), connection_(std::move(connection)) {}
  void OnReady(std::uint32_t) override {
    auto c = connection_.lock();
    if (!c) return;
    // Only while its reader runs a call: a late wake-up finds it read already.
    bool expected = true;
    if (c->watched.compare_exchange_strong(expected, false)) {
      runtime_.workers.Post([&runtime = runtime_, c] { runtime.ReadLoop(c); });
    }
  }

 private:
  Runtime& runtime_;
  const std::weak_ptr<Connection> connection_;
};

}  // namespace

void ReaderStandIn::Enter(const std::shared_ptr<Connection>& c) {
  std::lock_guard lock(mutex_);
  busy_.push_back({c, tick_});
  c->busy = true;
  if (!running_) {
    running_ = true;
    std::thread([this] { Run(); }).detach();
  } else if (parked_) {
    wake_.notify_one();
  }
}

bool ReaderStandIn::Leave(Connection& c) {
  {
    std::lock_guard lock(mutex_);
    if (c.busy) {
      c.busy = false;
      auto it = std::find_if(busy_.begin(), busy_.end(),
                             [&](const Busy& b) { return b.connection.get() == &c; });
      // The reader holds the connection too: the last reference never goes here.
      *it = std::move(busy_.back());
      busy_.pop_back();
      return true;
    }
  }
  // A watch stands in. Disarmed first, so bytes that come from now on wake
  // only this thread (a client answered at once sends its next call before
  // we are back); then whoever clears `watched` reads on.
  if (c.watch_id != 0) threading::Reactor::Get().Arm(c.watch_id, 0);
  bool expected = true;
  return c.watched.compare_exchange_strong(expected, false);
}

void ReaderStandIn::Run() {
  std::unique_lock lock(mutex_);
  unsigned quiet = 0;
  while (true) {
    if (!busy_.empty()) {
      quiet = 0;
    } else if (++quiet >= kQuietTicks) {
      parked_ = true;
      const bool needed = wake_.wait_for(lock, kIdleEnd, [&] { return !busy_.empty(); });
      parked_ = false;
      quiet = 0;
      if (!needed) {
        running_ = false;
        return;
      }
    }
    wake_.wait_for(lock, kTick);
    ++tick_;
    for (std::size_t i = 0; i < busy_.size();) {
      if (tick_ - busy_[i].since < 2) {
        ++i;
        continue;
      }
      WatchLocked(busy_[i].connection);
      busy_[i] = std::move(busy_.back());
      busy_.pop_back();
    }
  }
}

void ReaderStandIn::WatchLocked(const std::shared_ptr<Connection>& c) {
  c->busy = false;
  threading::Reactor& reactor = threading::Reactor::Get();
  if (c->watch_id == 0) {
    auto watch = std::make_shared<ReadWatch>(runtime_, c);
    c->watch_id = reactor.Add(c->fd, watch, 0);
    if (c->watch_id != 0) c->watch = std::move(watch);
  }
  // Marked before it is armed: bytes that arrive at once find it watched.
  c->watched.store(true);
  if (c->watch_id != 0 && reactor.Arm(c->watch_id, EPOLLIN | EPOLLRDHUP)) return;
  // No watch: a worker reads on at once (unless a stale wake-up of the
  // watch took the reading meanwhile).
  bool expected = true;
  if (c->watched.compare_exchange_strong(expected, false))
    runtime_.workers.Post([&runtime = runtime_, c] { runtime.ReadLoop(c); });
}

}  // namespace platform::rpc::runtime_internal
