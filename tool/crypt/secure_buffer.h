// A byte buffer that overwrites its bytes with zeros before it lets go of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tool {

// Zero-fills the vector's bytes, then frees them (the vector is left empty).
void secure_wipe_buffer(std::vector<std::uint8_t>& buffer) noexcept;

class secure_buffer {
 public:
  secure_buffer() = default;
  explicit secure_buffer(std::size_t size) : bytes_(size, 0) {}
  secure_buffer(const std::uint8_t* data, std::size_t size) : bytes_(data, data + size) {}
  explicit secure_buffer(std::vector<std::uint8_t>&& bytes) : bytes_(std::move(bytes)) {}
  secure_buffer(const secure_buffer& other) : bytes_(other.bytes_) {}
  secure_buffer(secure_buffer&& other) noexcept : bytes_(std::move(other.bytes_)) {
    other.bytes_.clear();
  }
  secure_buffer& operator=(const secure_buffer& other);
  secure_buffer& operator=(secure_buffer&& other) noexcept;
  ~secure_buffer() { wipe(); }

  // A new zero-filled buffer of the size, the first bytes copied, the old ones wiped.
  void resize(std::size_t size);
  void wipe() noexcept;
  void clear() noexcept {
    wipe();
    bytes_.clear();
  }

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  std::uint8_t& operator[](std::size_t i) { return bytes_[i]; }
  std::uint8_t operator[](std::size_t i) const { return bytes_[i]; }
  const std::uint8_t* begin() const { return bytes_.data(); }
  const std::uint8_t* end() const { return bytes_.data() + bytes_.size(); }

  // Hands the bytes over to a plain vector (the caller takes care of them).
  std::vector<std::uint8_t> release() {
    std::vector<std::uint8_t> out = std::move(bytes_);
    bytes_.clear();
    return out;
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

// Zeroes memory in a way the compiler does not remove.
void secure_zero(void* data, std::size_t size) noexcept;

}  // namespace tool
