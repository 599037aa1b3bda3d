#include "platform/base/sharded_shared_mutex.h"

#include <atomic>

namespace platform {

std::size_t ShardedSharedMutex::ThreadShard() {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t shard = next.fetch_add(1, std::memory_order_relaxed) % kShards;
  return shard;
}

}  // namespace platform
