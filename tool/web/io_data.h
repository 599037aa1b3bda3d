// The byte-store interfaces of HTTP bodies: `io_data` holds the bytes,
// `io_property` tells what kind of store it is and gives direct access.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace web {

class io_data {
 public:
  virtual std::uint32_t read(std::uint32_t offset, void* buffer, std::uint32_t length) = 0;
  virtual std::uint32_t write(std::uint32_t offset, const void* buffer, std::uint32_t length) = 0;
  // Bytes appended at the end.
  virtual std::uint32_t append(const void* buffer, std::uint32_t length) = 0;
  // With another store of the same kind (std::bad_cast otherwise).
  virtual void swap(io_data& other) = 0;
  // Cuts or extends.
  virtual void size(std::uint32_t new_size) = 0;
  virtual std::uint32_t size() = 0;
  virtual ~io_data() = default;
};

// A read-only view of a store's bytes. `mapping` keeps the view alive; an
// empty record (size 0, no view) means nothing could be mapped.
struct io_view {
  std::uint32_t size = 0;
  std::shared_ptr<const void> mapping;
  const void* view = nullptr;
};

class io_property {
 public:
  static constexpr std::uint32_t kMemory = 1;
  static constexpr std::uint32_t kFile = 2;

  virtual std::uint32_t kind() const = 0;
  virtual io_view map() = 0;
  virtual bool memory(const void** address, std::uint32_t* size) const = 0;
  virtual bool file_name(std::wstring* path) const = 0;
  virtual ~io_property() = default;
};

}  // namespace web
