// A body store in memory: a region of fixed capacity, reserved once in whole
// pages, of which only the pages that copies reach are committed.
#pragma once

#include <cstdint>

#include "tool/web/io_data.h"

namespace web {

class io_memory : public io_data, public io_property {
 public:
  // Throws error::win32exception when the region cannot be had.
  explicit io_memory(std::uint32_t capacity);
  ~io_memory() override;
  io_memory(const io_memory&) = delete;
  io_memory& operator=(const io_memory&) = delete;

  // 0 without a buffer, for length 0 or at or past the used size.
  std::uint32_t read(std::uint32_t offset, void* buffer, std::uint32_t length) override;
  // The length is cut to the reserved size; an offset at or past it throws
  // std::out_of_range.
  std::uint32_t write(std::uint32_t offset, const void* buffer, std::uint32_t length) override;
  std::uint32_t append(const void* buffer, std::uint32_t length) override;
  void swap(io_data& other) override;
  void size(std::uint32_t new_size) override;
  std::uint32_t size() override { return used_; }

  std::uint32_t kind() const override { return kMemory; }
  io_view map() override { return io_view(); }
  bool memory(const void** address, std::uint32_t* size) const override;
  bool file_name(std::wstring*) const override { return false; }

  std::uint32_t reserved() const { return reserved_; }
  std::uint32_t committed_pages() const { return committed_pages_; }

 private:
  std::uint32_t copy_in(std::uint32_t offset, const void* buffer, std::uint32_t length,
                        const char* out_of_range);
  // Commits the pages up to the one holding byte `end - 1`.
  void commit_through(std::uint64_t end);
  // Clears the never written bytes below `end`.
  void expose(std::uint32_t end);

  unsigned char* base_ = nullptr;
  std::uint32_t used_ = 0;
  std::uint32_t reserved_ = 0;
  std::uint32_t page_size_ = 0;
  std::uint32_t committed_pages_ = 0;
  // Bytes from here on were never written nor cleared.
  std::uint32_t cleared_from_ = 0;
};

}  // namespace web
