#include "platform/kernel/pool.h"

#include <cstdlib>
#include <map>
#include <mutex>

namespace platform::kernel {
namespace {

struct PoolState {
  std::mutex mutex;
  std::map<ULONG, int64_t> outstanding;
  std::map<ULONG, int64_t> remaining;
  std::map<void*, ULONG> tags;
};

PoolState& State() {
  static PoolState state;
  return state;
}

}  // namespace

void* ExAllocatePoolWithTag(POOL_TYPE, size_t size, ULONG tag) {
  PoolState& s = State();
  std::lock_guard lock(s.mutex);
  auto limit = s.remaining.find(tag);
  if (limit != s.remaining.end()) {
    if (limit->second == 0) return nullptr;
    --limit->second;
  }
  void* p = std::malloc(size == 0 ? 1 : size);
  if (!p) return nullptr;
  ++s.outstanding[tag];
  s.tags[p] = tag;
  return p;
}

void ExFreePoolWithTag(void* pointer, ULONG tag) {
  if (!pointer) return;
  PoolState& s = State();
  {
    std::lock_guard lock(s.mutex);
    auto it = s.tags.find(pointer);
    // Freeing with another tag than the allocation's is a driver bug; a real
    // kernel bug-checks, the substitute aborts so tests see it.
    if (it == s.tags.end() || it->second != tag) std::abort();
    --s.outstanding[tag];
    s.tags.erase(it);
  }
  std::free(pointer);
}

int64_t PoolOutstandingForTesting(ULONG tag) {
  PoolState& s = State();
  std::lock_guard lock(s.mutex);
  auto it = s.outstanding.find(tag);
  return it == s.outstanding.end() ? 0 : it->second;
}

void PoolFailTagAfterForTesting(ULONG tag, int64_t successes) {
  PoolState& s = State();
  std::lock_guard lock(s.mutex);
  if (successes < 0) {
    s.remaining.erase(tag);
  } else {
    s.remaining[tag] = successes;
  }
}

void PoolResetForTesting() {
  PoolState& s = State();
  std::lock_guard lock(s.mutex);
  s.remaining.clear();
}

}  // namespace platform::kernel
