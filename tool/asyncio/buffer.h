// The byte block of one asynchronous operation, taken from the toolkit heap.
#pragma once

#include <cstddef>
#include <cstdint>

namespace asyncio {

class buffer {
 public:
  // Exactly n bytes; a failed allocation raises error::win32exception with the
  // thread's last error.
  explicit buffer(std::size_t n = 0);
  ~buffer();
  buffer(const buffer&) = delete;
  buffer& operator=(const buffer&) = delete;
  buffer(buffer&& other) noexcept;
  buffer& operator=(buffer&& other) noexcept;

  std::uint8_t* begin() { return begin_; }
  std::uint8_t* end() { return end_; }
  const std::uint8_t* begin() const { return begin_; }
  const std::uint8_t* end() const { return end_; }
  std::size_t size() const { return static_cast<std::size_t>(end_ - begin_); }
  std::size_t capacity() const { return static_cast<std::size_t>(capacity_end_ - begin_); }

  // A new block of n bytes holding the old contents. A block too small for
  // them raises std::runtime_error "buffer::resize() failed: invalid range or
  // invalid arguments" and leaves this one as it was.
  void resize(std::size_t n);

  // Indexes past the end raise std::out_of_range "buffer::operator[] failed: out of bound".
  std::uint8_t& operator[](std::size_t index);
  const std::uint8_t& operator[](std::size_t index) const;

 private:
  void release() noexcept;

  std::uint8_t* begin_ = nullptr;
  std::uint8_t* end_ = nullptr;
  std::uint8_t* capacity_end_ = nullptr;
};

}  // namespace asyncio
