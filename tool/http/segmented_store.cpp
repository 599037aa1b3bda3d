/*
 * Holds a body as a prefix copied into a memory store, followed by ranges that stay where they are
 * in buffers kept alive by their owners. Each range records where it ends in the whole body, and
 * size_ counts prefix and ranges together. Reads cross both parts without moving anything.
 * Operations that change existing bytes or need one contiguous address first call join, which
 * copies the ranges into the memory store.
 */
#include "tool/http/segmented_store.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <typeinfo>
#include <utility>

#include "tool/web/io_memory.h"

namespace http {

segmented_store::segmented_store(std::unique_ptr<web::io_memory> memory)
    : memory_(std::move(memory)), size_(memory_->size()) {}

segmented_store::~segmented_store() = default;

std::uint32_t segmented_store::reserved() const {
  return memory_->reserved();
}

bool segmented_store::append_shared(const std::shared_ptr<const void>& owner, const char* first,
                                    std::uint32_t count) {
  // Comparing with the room left avoids the overflow that size_ + count could have.
  if (count == 0 || count > reserved() - size_) return false;
  const std::uint32_t end = size_ + count;
  if (!segments_.empty()) {
    segment& last = segments_.back();
    // Adjacent addresses alone are not enough: a range holds one owner, which must keep all of its
    // bytes alive.
    if (last.owner.get() == owner.get() && last.bytes + last.size == first) {
      last.size += count;
      last.end = end;
      size_ = end;
      return true;
    }
  }
  // A body of a few buffers' blocks: the room for them at once.
  if (segments_.capacity() == 0) segments_.reserve(8);
  segments_.push_back({owner, first, count, end});
  size_ = end;
  return true;
}

std::uint32_t segmented_store::read(std::uint32_t offset, void* buffer, std::uint32_t length) {
  if (!buffer || length == 0 || offset >= size_) return 0;
  if (length > size_ - offset) length = size_ - offset;
  auto* out = static_cast<char*>(buffer);
  std::uint32_t done = 0;
  const std::uint32_t stored = memory_->size();
  if (offset < stored) done = memory_->read(offset, out, std::min(length, stored - offset));
  if (done == length) return done;
  // The first range that ends past the offset, then on.
  std::uint32_t at = offset + done;
  // Ends strictly increase, as no range is empty. With 100 stored bytes and ranges ending at 150
  // and 180, offset 150 selects the second range.
  auto it = std::upper_bound(segments_.begin(), segments_.end(), at,
                             [](std::uint32_t o, const segment& s) { return o < s.end; });
  for (; it != segments_.end() && done < length; ++it) {
    const std::uint32_t begin = it->end - it->size;
    const std::uint32_t n = std::min(it->end - at, length - done);
    std::memcpy(out + done, it->bytes + (at - begin), n);
    done += n;
    at += n;
  }
  return done;
}

std::uint32_t segmented_store::write(std::uint32_t offset, const void* buffer,
                                     std::uint32_t length) {
  join();
  const std::uint32_t n = memory_->write(offset, buffer, length);
  size_ = memory_->size();
  return n;
}

std::uint32_t segmented_store::append(const void* buffer, std::uint32_t length) {
  if (segments_.empty()) {
    const std::uint32_t n = memory_->append(buffer, length);
    size_ = memory_->size();
    return n;
  }
  // Behind the ranges: a range of its own holding the copy, so that the
  // ranges before it stay where they are. The memory store's limits hold.
  if (!buffer || length == 0) return 0;
  if (size_ >= reserved()) throw std::out_of_range("io_memory::append(): offset out of range");
  // Takes what fits: with 100 reserved and 90 used, 20 bytes give a count of 10.
  const std::uint32_t n = std::min(length, reserved() - size_);
  std::shared_ptr<char[]> copy = std::make_shared_for_overwrite<char[]>(n);
  std::memcpy(copy.get(), buffer, n);
  // Fetched before the move below, which leaves copy null.
  const char* bytes = copy.get();
  segments_.push_back({std::move(copy), bytes, n, size_ + n});
  size_ += n;
  return n;
}

void segmented_store::swap(web::io_data& other) {
  auto* peer = dynamic_cast<segmented_store*>(&other);
  if (!peer && !dynamic_cast<web::io_memory*>(&other)) throw std::bad_cast();
  // Joined only after the type check, so a bad_cast leaves the ranges in place.
  join();
  if (peer) {
    peer->join();
    memory_->swap(*peer->memory_);
    peer->size_ = peer->memory_->size();
  } else {
    memory_->swap(other);
  }
  size_ = memory_->size();
}

void segmented_store::size(std::uint32_t new_size) {
  join();
  memory_->size(new_size);
  size_ = memory_->size();
}

bool segmented_store::memory(const void** address, std::uint32_t* size) const {
  join();
  return memory_->memory(address, size);
}

// Leaves size_ alone, since the bytes only change place; clearing the list releases the owners'
// buffers.
void segmented_store::join() const {
  // The memory store reserved room for every range (append_shared checks).
  for (const segment& s : segments_) memory_->append(s.bytes, s.size);
  segments_.clear();
}

}  // namespace http
