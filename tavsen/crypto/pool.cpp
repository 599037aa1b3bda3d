/*
 * Serves allocations from paged pool under one tag, which the free routine and the test failure
 * limit share.
 */
#include "tavsen/crypto/pool.h"

#include "platform/kernel/pool.h"

namespace tavsen {
namespace {

constexpr ULONG kCryptoTag = platform::kernel::PoolTag("SMAv");

}  // namespace

void* TavsenAllocatePool(size_t size) {
  return platform::kernel::ExAllocatePoolWithTag(platform::kernel::PagedPool, size, kCryptoTag);
}

void TavsenFreePool(void* pointer) {
  // Null is ignored, so cleanup code can free fields that were never filled.
  if (pointer) platform::kernel::ExFreePoolWithTag(pointer, kCryptoTag);
}

void TavsenPoolFailAfterForTesting(int64_t successes) {
  platform::kernel::PoolFailTagAfterForTesting(kCryptoTag, successes);
}

}  // namespace tavsen
