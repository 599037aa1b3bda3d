// Blocks the security calls hand to their callers, who give them back
// through the call's own free function (LsaFreeReturnBuffer, WTSFreeMemory,
// NetApiBufferFree). Each block is remembered until it is freed, so that a
// pointer the calls did not hand out, or one freed already, is refused
// instead of corrupting the heap.
#pragma once

#include <cstddef>
#include <mutex>
#include <set>

namespace platform::security {

class ReturnedBlocks {
 public:
  // A zeroed block of `size` bytes (at least one); null when out of memory.
  void* Allocate(std::size_t size);
  // False, leaving the memory alone, for a pointer this set did not hand out.
  bool Free(void* block);
  std::size_t Live();

 private:
  std::mutex mutex_;
  std::set<void*> blocks_;
};

}  // namespace platform::security
