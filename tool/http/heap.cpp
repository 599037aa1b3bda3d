#include "tool/http/heap.h"

#include <cstdlib>
#include <cstring>

#include "platform/base/error.h"

namespace memory {

namespace {
// Each block carries its size in front, so the counts stay exact.
constexpr std::size_t kHeader = alignof(std::max_align_t);
}  // namespace

void* heap::allocate(std::size_t size) noexcept {
  if (size > static_cast<std::size_t>(-1) - kHeader) {
    platform::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  auto* block = static_cast<unsigned char*>(std::malloc(size + kHeader));
  if (!block) {
    platform::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  std::memcpy(block, &size, sizeof(size));
  bytes_.fetch_add(size, std::memory_order_relaxed);
  blocks_.fetch_add(1, std::memory_order_relaxed);
  return block + kHeader;
}

void heap::free(void* block) noexcept {
  if (!block) return;
  auto* start = static_cast<unsigned char*>(block) - kHeader;
  std::size_t size = 0;
  std::memcpy(&size, start, sizeof(size));
  bytes_.fetch_sub(size, std::memory_order_relaxed);
  blocks_.fetch_sub(1, std::memory_order_relaxed);
  std::free(start);
}

std::size_t heap::bytes_in_use() const {
  return bytes_.load();
}

std::size_t heap::blocks_in_use() const {
  return blocks_.load();
}

const std::shared_ptr<heap>& process_heap() {
  static const std::shared_ptr<heap> instance = std::make_shared<heap>();
  return instance;
}

}  // namespace memory
