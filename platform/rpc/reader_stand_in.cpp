#include <sys/epoll.h>

#include <chrono>
#include <thread>

#include "platform/rpc/runtime_internal.h"
#include "platform/threading/reactor.h"

namespace platform::rpc::runtime_internal {

namespace {

// How often the stand-in looks at the busy readers: a call running about two
// ticks has its connection watched.
constexpr auto kTick = std::chrono::milliseconds(1);
// Ticks without a call running before the ticking thread waits to be
// needed, and how long it waits before it ends.
constexpr unsigned kQuietTicks = 1000;
constexpr auto kIdleEnd = std::chrono::seconds(60);

// Stands in for a connection's reader while that reader runs a call, and
// while nobody reads the connection at all: bytes or the peer's close that
// arrive have a worker take over reading.
class ReadWatch : public threading::ReactorClient {
 public:
  ReadWatch(Runtime& runtime, std::weak_ptr<Connection> connection)
      : runtime_(runtime), connection_(std::move(connection)) {}
  void OnReady(std::uint32_t) override {
    auto c = connection_.lock();
    if (!c) return;
    // Only while it stands in: a late wake-up finds it read already.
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

std::shared_ptr<threading::ReactorClient> MakeReadWatch(Runtime& runtime,
                                                        const std::shared_ptr<Connection>& c) {
  return std::make_shared<ReadWatch>(runtime, c);
}

// The reader's mark and the ticking thread's `parked_` are both sequentially
// consistent: a thread about to wait sees the mark, or the reader sees it
// waiting and wakes it.
std::uint64_t ReaderStandIn::Enter(const std::shared_ptr<Connection>& c) {
  if (!c->stand_in_lists) {
    c->stand_in_lists = true;
    std::lock_guard lock(mutex_);
    connections_.push_back(c);
  }
  const std::uint64_t since = tick_.load();
  c->busy_since.store(since);
  if (parked_.load()) {
    std::lock_guard lock(mutex_);
    parked_.store(false);
    if (!running_) {
      running_ = true;
      std::thread([this] { Run(); }).detach();
    } else {
      wake_.notify_one();
    }
  }
  return since;
}

bool ReaderStandIn::Leave(Connection& c, std::uint64_t standing) {
  if (c.busy_since.compare_exchange_strong(standing, 0)) return true;
  // A watch stands in (or stood in, and a worker reads now). It was armed under the mutex: taking
  // it waits for that to end. Disarmed first, so bytes that come from now on wake only this thread
  // (a client answered at once sends its next call before we are back); then whoever clears
  // `watched` reads on.
  { std::lock_guard lock(mutex_); }
  if (c.watch_id != 0) threading::Reactor::Get().Arm(c.watch_id, 0);
  bool expected = true;
  return c.watched.compare_exchange_strong(expected, false);
}

void ReaderStandIn::Run() {
  std::unique_lock lock(mutex_);
  unsigned quiet = 0;
  while (true) {
    wake_.wait_for(lock, kTick);
    tick_.fetch_add(1);
    if (SweepLocked()) {
      quiet = 0;
      continue;
    }
    if (++quiet < kQuietTicks) continue;
    parked_.store(true);
    if (!SweepLocked()) {
      const bool needed = wake_.wait_for(lock, kIdleEnd, [&] { return !parked_.load(); });
      if (!needed) {
        running_ = false;  // the next call starts a new thread
        return;
      }
    }
    parked_.store(false);
    quiet = 0;
  }
}

bool ReaderStandIn::SweepLocked() {
  const std::uint64_t now = tick_.load();
  bool any = false;
  for (std::size_t i = 0; i < connections_.size();) {
    std::shared_ptr<Connection> c = connections_[i].lock();
    if (!c) {
      connections_[i] = std::move(connections_.back());
      connections_.pop_back();
      continue;
    }
    ++i;
    std::uint64_t since = c->busy_since.load();
    if (since == 0 || since == kWatched) continue;
    any = true;
    if (now - since >= 2 && c->busy_since.compare_exchange_strong(since, kWatched)) WatchLocked(c);
  }
  return any;
}

void ReaderStandIn::WatchLocked(const std::shared_ptr<Connection>& c) {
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
