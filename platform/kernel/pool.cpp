#include "platform/kernel/pool.h"

#include "platform/kernel/kernel_state.h"

#include <cstdlib>
#include <map>
#include <mutex>

namespace platform::kernel {
namespace {

struct PoolState {
  std::mutex mutex;
  std::map<ULONG, int64_t> outstanding;
  std::map<ULONG, int64_t> remaining;
  std::map<ULONG, int64_t> failOrdinal;  // counts down to the one that fails
  std::map<void*, ULONG> tags;
};

PoolState& State() {
  static PoolState state;
  return state;
}

}  // namespace

void* ExAllocatePoolWithTag(POOL_TYPE type, size_t size, ULONG tag) {
  if (type == PagedPool && CurrentContext().irql > APC_LEVEL) {
    KeBugCheckEx(BAD_POOL_CALLER, 0x08, CurrentContext().irql, type, tag);
  }
  PoolState& s = State();
  std::lock_guard lock(s.mutex);
  auto single = s.failOrdinal.find(tag);
  if (single != s.failOrdinal.end() && --single->second == 0) {
    s.failOrdinal.erase(single);
    return nullptr;
  }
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
    std::unique_lock lock(s.mutex);
    auto it = s.tags.find(pointer);
    if (it == s.tags.end()) {
      lock.unlock();
      KeBugCheckEx(BAD_POOL_CALLER, 0x07, 0, reinterpret_cast<ULONG_PTR>(pointer), tag);
    }
    if (it->second != tag) {
      ULONG_PTR held = it->second;
      lock.unlock();
      KeBugCheckEx(BAD_POOL_CALLER, 0x0A, reinterpret_cast<ULONG_PTR>(pointer), held, tag);
    }
    --s.outstanding[tag];
    s.tags.erase(it);
  }
  std::free(pointer);
}

void ExFreePool(void* pointer) {
  if (!pointer) return;
  ULONG tag = 0;
  {
    PoolState& s = State();
    std::lock_guard lock(s.mutex);
    auto it = s.tags.find(pointer);
    if (it != s.tags.end()) tag = it->second;
  }
  ExFreePoolWithTag(pointer, tag);
}

int64_t PoolOutstandingTotalForTesting() {
  PoolState& s = State();
  std::lock_guard lock(s.mutex);
  return static_cast<int64_t>(s.tags.size());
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

void PoolFailTagOrdinalForTesting(ULONG tag, int64_t ordinal) {
  PoolState& s = State();
  std::lock_guard lock(s.mutex);
  if (ordinal <= 0) {
    s.failOrdinal.erase(tag);
  } else {
    s.failOrdinal[tag] = ordinal;
  }
}

void PoolResetForTesting() {
  PoolState& s = State();
  std::lock_guard lock(s.mutex);
  s.remaining.clear();
  s.failOrdinal.clear();
}

}  // namespace platform::kernel
