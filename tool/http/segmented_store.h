// A memory body whose later bytes stay in the buffers they arrived in. A
// stream processor queues the bytes of a connection in buffers of its own;
// the blocks of a body that the framer would copy whole into the body's
// memory store are kept where they are instead, as ranges that their
// buffer keeps alive, and are read in place. The framing thread then never
// touches a body byte that the caller's thread wrote, and no body byte is
// copied twice.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "tool/web/io_data.h"

namespace web {
class io_memory;
}

namespace http {

// The bytes of a memory store, then ranges appended behind them, each held
// alive by its owner and never changed by it. Reads go to the ranges in
// place; what needs the bytes in one piece (a write, a new size, a swap,
// direct access) first copies the ranges behind the store's bytes, after
// which the store alone holds the body. It reads, fails and reserves as
// the memory store does.
class segmented_store : public web::io_data, public web::io_property {
 public:
  explicit segmented_store(std::unique_ptr<web::io_memory> memory);
  ~segmented_store() override;
  segmented_store(const segmented_store&) = delete;
  segmented_store& operator=(const segmented_store&) = delete;

  // Appends [first, first + count) without copying it, kept alive by
  // `owner`; false, taking nothing, when the store's reserved size has no
  // room for all of it. A range that continues the last one in the same
  // owner extends it.
  bool append_shared(const std::shared_ptr<const void>& owner, const char* first,
                     std::uint32_t count);
  // The memory store's reserved size: the most the body can hold.
  std::uint32_t reserved() const;
  // Ranges held beside the memory store's bytes.
  std::size_t segments() const { return segments_.size(); }

  std::uint32_t read(std::uint32_t offset, void* buffer, std::uint32_t length) override;
  std::uint32_t write(std::uint32_t offset, const void* buffer, std::uint32_t length) override;
  std::uint32_t append(const void* buffer, std::uint32_t length) override;
  // With another segmented store or a memory store (std::bad_cast otherwise).
  void swap(web::io_data& other) override;
  void size(std::uint32_t new_size) override;
  std::uint32_t size() override { return size_; }

  std::uint32_t kind() const override { return kMemory; }
  web::io_view map() override { return web::io_view(); }
  bool memory(const void** address, std::uint32_t* size) const override;
  bool file_name(std::wstring*) const override { return false; }

 private:
  struct segment {
    std::shared_ptr<const void> owner;
    const char* bytes;
    std::uint32_t size;
    // Offset in the body just past the range.
    std::uint32_t end;
  };
  // Copies the ranges behind the memory store's bytes and lets them go.
  void join() const;

  std::unique_ptr<web::io_memory> memory_;
  mutable std::vector<segment> segments_;
  // The memory store's bytes and every range.
  std::uint32_t size_ = 0;
};

}  // namespace http
