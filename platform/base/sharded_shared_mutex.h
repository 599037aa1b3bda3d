// A reader-writer lock for structures read from many threads at once and
// changed seldom: each thread takes the shared side on a shard of its own (a
// lock on its own cache line), so readers on different threads touch no
// common memory; the exclusive side takes every shard, in order. Meets the
// Lockable and SharedLockable requirements (std::unique_lock,
// std::shared_lock, std::scoped_lock, with their try forms). Not recursive.
#pragma once

#include <array>
#include <cstddef>
#include <shared_mutex>

namespace platform {

class ShardedSharedMutex {
 public:
  static constexpr std::size_t kShards = 16;

  ShardedSharedMutex() = default;
  ShardedSharedMutex(const ShardedSharedMutex&) = delete;
  ShardedSharedMutex& operator=(const ShardedSharedMutex&) = delete;

  void lock() {
    for (auto& shard : shards_) {
      if (!Spin([&] { return shard.mutex.try_lock(); })) shard.mutex.lock();
    }
  }
  void unlock() {
    for (auto it = shards_.rbegin(); it != shards_.rend(); ++it) it->mutex.unlock();
  }
  bool try_lock() {
    for (std::size_t i = 0; i < kShards; ++i) {
      if (!shards_[i].mutex.try_lock()) {
        while (i > 0) shards_[--i].mutex.unlock();
        return false;
      }
    }
    return true;
  }
  bool try_lock_shared() { return shards_[ThreadShard()].mutex.try_lock_shared(); }
  void lock_shared() {
    std::shared_mutex& mutex = shards_[ThreadShard()].mutex;
    if (!Spin([&] { return mutex.try_lock_shared(); })) mutex.lock_shared();
  }
  void unlock_shared() { shards_[ThreadShard()].mutex.unlock_shared(); }

  // The calling thread's shard: threads get them in turn as they first ask,
  // so up to kShards threads each have one alone.
  static std::size_t ThreadShard();

 private:
  // Either side holds a shard for a short while (a look-up, a change of a
  // few nodes): a thread that finds it taken tries again for about as long
  // before it sleeps, since going to sleep and being woken costs far more.
  template <class Try>
  static bool Spin(Try attempt) {
    for (int i = 0; i < kSpins; ++i) {
      if (attempt()) return true;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    return false;
  }
  static constexpr int kSpins = 100;

  struct alignas(64) Shard {
    std::shared_mutex mutex;
  };
  std::array<Shard, kShards> shards_;
};

}  // namespace platform
