#include "platform/security/returned_blocks.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace platform::security {

void* ReturnedBlocks::Allocate(std::size_t size) {
  size = std::max<std::size_t>(size, 1);
  void* block = ::operator new(size, std::nothrow);
  if (!block) return nullptr;
  std::memset(block, 0, size);
  std::lock_guard lock(mutex_);
  blocks_.insert(block);
  return block;
}

bool ReturnedBlocks::Free(void* block) {
  {
    std::lock_guard lock(mutex_);
    if (!blocks_.erase(block)) return false;
  }
  ::operator delete(block);
  return true;
}

std::vector<BYTE> TextPiece(std::wstring_view text) {
  std::vector<BYTE> bytes((text.size() + 1) * sizeof(wchar_t), 0);
  std::memcpy(bytes.data(), text.data(), text.size() * sizeof(wchar_t));
  return bytes;
}

std::size_t ReturnedBlocks::Live() {
  std::lock_guard lock(mutex_);
  return blocks_.size();
}

}  // namespace platform::security
