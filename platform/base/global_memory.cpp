/*
 * Hands out malloc blocks and records each address in one locked set, which GlobalFree consults
 * before it releases anything.
 */
#include "platform/base/global_memory.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "platform/base/error.h"

namespace platform {
namespace {

struct Blocks {
  std::mutex mutex;
  std::unordered_set<void*> live;
};

Blocks& GetBlocks() {
  static Blocks* blocks = new Blocks();  // blocks may be freed while statics go
  return *blocks;
}

}  // namespace

HGLOBAL GlobalAlloc(UINT flags, std::size_t bytes) {
  if ((flags & ~GMEM_ZEROINIT) != GMEM_FIXED) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Zero bytes are raised to one, since malloc(0) may return null and would look like exhausted
  // memory.
  void* block =
      (flags & GMEM_ZEROINIT) ? std::calloc(bytes ? bytes : 1, 1) : std::malloc(bytes ? bytes : 1);
  if (block == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  Blocks& blocks = GetBlocks();
  std::lock_guard lock(blocks.mutex);
  blocks.live.insert(block);
  return block;
}

HGLOBAL GlobalFree(HGLOBAL block) {
  if (block == nullptr) return nullptr;
  {
    Blocks& blocks = GetBlocks();
    std::lock_guard lock(blocks.mutex);
    // Erasing under the lock lets only one of two competing frees succeed. It must come before
    // std::free: otherwise the allocator could give the address to another thread, and this erase
    // would then remove that thread's new entry.
    if (blocks.live.erase(block) == 0) {
      SetLastError(ERROR_INVALID_HANDLE);
      return block;
    }
  }
  std::free(block);
  return nullptr;
}

wchar_t* GlobalAllocString(std::wstring_view text) {
  // The size is in bytes, with one more character for the terminator.
  auto* copy = static_cast<wchar_t*>(GlobalAlloc(GMEM_FIXED, (text.size() + 1) * sizeof(wchar_t)));
  if (copy == nullptr) return nullptr;
  std::wmemcpy(copy, text.data(), text.size());
  copy[text.size()] = L'\0';
  return copy;
}

namespace testing {
std::size_t LiveGlobalBlocks() {
  Blocks& blocks = GetBlocks();
  std::lock_guard lock(blocks.mutex);
  return blocks.live.size();
}
}  // namespace testing

}  // namespace platform
