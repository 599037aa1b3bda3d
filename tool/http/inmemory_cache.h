// The fixed-capacity byte buffer of the HTTP library: bytes received and not
// yet framed. One block from the private heap; it never reallocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "platform/base/win_types.h"

namespace memory {
class heap;
}

namespace cache {

// A failed allocation of the cache: the Win32 code, and as text the source
// place and the system's message for the code.
class win32_error : public std::runtime_error {
 public:
  explicit win32_error(DWORD code);
  DWORD code() const noexcept { return code_; }

 private:
  DWORD code_;
};

}  // namespace cache

class inmemory_cache {
 public:
  // Throws cache::win32_error with the thread's last error when the block
  // cannot be had.
  explicit inmemory_cache(std::size_t capacity);
  ~inmemory_cache();
  inmemory_cache(const inmemory_cache&) = delete;
  inmemory_cache& operator=(const inmemory_cache&) = delete;

  // All or nothing: more than the free room throws std::out_of_range.
  std::size_t append(const char* first, const char* end);
  // Removes [first, last) and moves the bytes behind it down. Both must lie
  // in [begin, end] and first not after last, else std::out_of_range.
  void eraise(const char* first, const char* last);
  void clear() { end_ = begin_; }

  const char* begin() const { return begin_; }
  const char* end() const { return end_; }
  std::size_t size() const { return static_cast<std::size_t>(end_ - begin_); }
  std::size_t capacity() const { return static_cast<std::size_t>(limit_ - begin_); }
  bool empty() const { return end_ == begin_; }

 private:
  std::shared_ptr<memory::heap> heap_;
  char* begin_ = nullptr;
  char* end_ = nullptr;
  char* limit_ = nullptr;
};
