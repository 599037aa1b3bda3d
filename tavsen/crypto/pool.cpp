#include "tavsen/crypto/pool.h"

#include <atomic>
#include <cstdlib>

namespace tavsen {
namespace {

std::atomic<int64_t> g_remaining{-1};

}  // namespace

void* TavsenAllocatePool(size_t size) {
  int64_t remaining = g_remaining.load(std::memory_order_relaxed);
  while (remaining >= 0) {
    if (remaining == 0) return nullptr;
    if (g_remaining.compare_exchange_weak(remaining, remaining - 1)) break;
  }
  return std::malloc(size == 0 ? 1 : size);
}

void TavsenFreePool(void* pointer) {
  std::free(pointer);
}

void TavsenPoolFailAfterForTesting(int64_t successes) {
  g_remaining.store(successes < 0 ? -1 : successes);
}

}  // namespace tavsen
