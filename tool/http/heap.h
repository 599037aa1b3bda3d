// The process-wide private heap of the HTTP library: the byte buffers of
// `inmemory_cache` come from it and go back to it, so the library's buffered
// bytes can be told apart from the rest of the process.
#pragma once

#include <cstddef>
#include <memory>
#include <atomic>

namespace memory {

class heap {
 public:
  heap() = default;
  heap(const heap&) = delete;
  heap& operator=(const heap&) = delete;

  // Null with ERROR_NOT_ENOUGH_MEMORY as the thread's last error when memory
  // runs out.
  void* allocate(std::size_t size) noexcept;
  void free(void* block) noexcept;

  std::size_t bytes_in_use() const;
  std::size_t blocks_in_use() const;

 private:
  // Counted without a lock: the framing worker frees what the caller's thread took.
  std::atomic<std::size_t> bytes_{0};
  std::atomic<std::size_t> blocks_{0};
};

// The one heap of the process, made at first use and kept to the end.
const std::shared_ptr<heap>& process_heap();

}  // namespace memory
