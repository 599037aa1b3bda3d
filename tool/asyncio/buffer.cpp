#include "tool/asyncio/buffer.h"

#include <cstring>
#include <stdexcept>
#include <utility>

#include "platform/base/error.h"
#include "tool/http/heap.h"
#include "tool/system/error.h"

namespace asyncio {

namespace {

constexpr char kSource[] = "tool\\asyncio\\buffer";

std::uint8_t* allocate(std::size_t n) {
  if (n == 0) return nullptr;
  void* block = memory::process_heap()->allocate(n);
  if (!block) throw error::win32exception(platform::GetLastError(), kSource, __LINE__);
  return static_cast<std::uint8_t*>(block);
}

}  // namespace

buffer::buffer(std::size_t n) : begin_(allocate(n)), end_(begin_ + n), capacity_end_(end_) {}

buffer::~buffer() { release(); }

buffer::buffer(buffer&& other) noexcept
    : begin_(std::exchange(other.begin_, nullptr)),
      end_(std::exchange(other.end_, nullptr)),
      capacity_end_(std::exchange(other.capacity_end_, nullptr)) {}

buffer& buffer::operator=(buffer&& other) noexcept {
  if (this != &other) {
    release();
    begin_ = std::exchange(other.begin_, nullptr);
    end_ = std::exchange(other.end_, nullptr);
    capacity_end_ = std::exchange(other.capacity_end_, nullptr);
  }
  return *this;
}

void buffer::release() noexcept {
  if (begin_) memory::process_heap()->free(begin_);
  begin_ = end_ = capacity_end_ = nullptr;
}

void buffer::resize(std::size_t n) {
  if (size() > n) {
    throw std::runtime_error("buffer::resize() failed: invalid range or invalid arguments");
  }
  buffer next(n);
  if (size() != 0) std::memcpy(next.begin_, begin_, size());
  *this = std::move(next);
}

std::uint8_t& buffer::operator[](std::size_t index) {
  if (index >= size()) throw std::out_of_range("buffer::operator[] failed: out of bound");
  return begin_[index];
}

const std::uint8_t& buffer::operator[](std::size_t index) const {
  if (index >= size()) throw std::out_of_range("buffer::operator[] failed: out of bound");
  return begin_[index];
}

}  // namespace asyncio
