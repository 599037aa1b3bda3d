#include "component/ozu/memory.h"

#include <cstdlib>

namespace ozu::memory {

void* Allocate(IAllocator* allocator, std::size_t size) {
  if (allocator == nullptr) return std::malloc(size == 0 ? 1 : size);
  void* block = nullptr;
  if (Failed(allocator->Alloc(size, &block))) return nullptr;
  return block;
}

void Deallocate(IAllocator* allocator, void* block) {
  if (block == nullptr) return;
  if (allocator == nullptr) {
    std::free(block);
    return;
  }
  allocator->Free(block);
}

}  // namespace ozu::memory
