#include "tool/web/io_memory.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <typeinfo>
#include <utility>

#include "platform/base/system_info.h"
#include "tool/system/error.h"

namespace web {

namespace {
constexpr char kSource[] = "tool\\web\\io_memory";

// The blocks of stores just destroyed, kept for the next stores of the same
// size on the thread: bodies come and go at the rate of messages, and most
// are of a few sizes (one page above all, for the bodies of length 0).
// The slots have no destructor, so a store destroyed after the thread's
// clean-up (by another thread-local or static object) still finds them,
// closed, and frees its block itself.
struct block_slot {
  unsigned char* block;
  std::size_t bytes;
};
// Two memory pages of the default settings, rounded to whole pages.
constexpr std::size_t kLargestKept = 128 * 1024;
thread_local std::array<block_slot, 4> t_slots{};
thread_local bool t_slots_closed = false;

struct release_slots {
  ~release_slots() {
    for (block_slot& s : t_slots) {
      std::free(s.block);
      s = block_slot{};
    }
    t_slots_closed = true;
  }
};
// Made with the first block kept, so that the thread frees the slots when it ends.
thread_local release_slots t_release;

unsigned char* take_block(std::size_t bytes) {
  for (block_slot& s : t_slots) {
    if (s.block && s.bytes == bytes) return std::exchange(s.block, nullptr);
  }
  return nullptr;
}

bool keep_block(unsigned char* block, std::size_t bytes) {
  if (t_slots_closed || bytes > kLargestKept) return false;
  static_cast<void>(&t_release);
  for (block_slot& s : t_slots) {
    if (!s.block) {
      s = block_slot{block, bytes};
      return true;
    }
  }
  return false;
}
}  // namespace

io_memory::io_memory(std::uint32_t capacity) {
  // Asked once: the answer does not change, and the question reads the
  // machine's description each time.
  static const std::uint32_t kPageSize = [] {
    platform::SYSTEM_INFO info;
    platform::GetSystemInfo(&info);
    return info.dwPageSize ? info.dwPageSize : 4096u;
  }();
  page_size_ = kPageSize;
  // Whole pages, and at least the first one, which is committed at once.
  const std::uint64_t pages =
      capacity == 0 ? 1 : (std::uint64_t{capacity} + page_size_ - 1) / page_size_;
  const std::uint64_t bytes = pages * page_size_;
  if (bytes > 0xFFFFFFFFu) error::throw_win32_error(ERROR_NOT_ENOUGH_MEMORY, kSource, 33, "");
  // The page count says how far copies have reached. The block is not
  // cleared up front: a body is written once, front to back, and clearing
  // it first would double the cost of storing it. Bytes a gap or an
  // extension exposes are cleared then (`expose`), so the store reads as the
  // zeroed reservation it stands for.
  base_ = take_block(static_cast<std::size_t>(bytes));
  if (!base_) base_ = static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(bytes)));
  if (!base_) error::throw_win32_error(ERROR_NOT_ENOUGH_MEMORY, kSource, 37, "");
  reserved_ = static_cast<std::uint32_t>(bytes);
  committed_pages_ = 1;
}

io_memory::~io_memory() {
  if (base_ && !keep_block(base_, reserved_)) std::free(base_);
}

void io_memory::expose(std::uint32_t end) {
  if (end <= cleared_from_) return;
  std::memset(base_ + cleared_from_, 0, end - cleared_from_);
  cleared_from_ = end;
}

void io_memory::commit_through(std::uint64_t end) {
  const auto pages = static_cast<std::uint32_t>((end + page_size_ - 1) / page_size_);
  if (pages > committed_pages_) committed_pages_ = pages;
}

std::uint32_t io_memory::read(std::uint32_t offset, void* buffer, std::uint32_t length) {
  if (!buffer || length == 0 || offset >= used_) return 0;
  if (length > used_ - offset) length = used_ - offset;
  std::memcpy(buffer, base_ + offset, length);
  return length;
}

std::uint32_t io_memory::copy_in(std::uint32_t offset, const void* buffer, std::uint32_t length,
                                 const char* out_of_range) {
  if (!buffer || length == 0) return 0;
  if (offset >= reserved_) throw std::out_of_range(out_of_range);
  if (length > reserved_ - offset) length = reserved_ - offset;
  commit_through(std::uint64_t{offset} + length);
  expose(offset);  // a gap behind the used bytes reads as zeros
  std::memmove(base_ + offset, buffer, length);
  if (offset + length > cleared_from_) cleared_from_ = offset + length;
  if (offset + length > used_) used_ = offset + length;
  return length;
}

std::uint32_t io_memory::write(std::uint32_t offset, const void* buffer, std::uint32_t length) {
  return copy_in(offset, buffer, length, "io_memory::write(): offset out of range");
}

std::uint32_t io_memory::append(const void* buffer, std::uint32_t length) {
  return copy_in(used_, buffer, length, "io_memory::append(): offset out of range");
}

void io_memory::swap(io_data& other) {
  auto* peer = dynamic_cast<io_memory*>(&other);
  if (!peer) throw std::bad_cast();
  std::swap(base_, peer->base_);
  std::swap(used_, peer->used_);
  std::swap(reserved_, peer->reserved_);
  std::swap(page_size_, peer->page_size_);
  std::swap(committed_pages_, peer->committed_pages_);
  std::swap(cleared_from_, peer->cleared_from_);
}

void io_memory::size(std::uint32_t new_size) {
  if (new_size > reserved_) throw std::out_of_range("io_memory::size(): offset out of range");
  commit_through(new_size);
  expose(new_size);
  used_ = new_size;
}

bool io_memory::memory(const void** address, std::uint32_t* size) const {
  if (address) *address = base_;
  if (size) *size = used_;
  return true;
}

}  // namespace web
