// Parameter bytes of local RPC calls: integers little-endian, wide text as a
// count of UTF-16 units and the units, byte buffers and arrays with a 32-bit
// count, unique pointers with a presence byte. Every count is checked against
// the bytes that are left.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::rpc {

class Writer {
 public:
  Writer() = default;
  // Room for `expected` bytes at once: a message is then written without
  // growing its buffer step by step.
  explicit Writer(std::size_t expected) { data_.reserve(expected); }

  Writer& U8(std::uint8_t v);
  Writer& U16(std::uint16_t v);
  Writer& U32(std::uint32_t v);
  Writer& U64(std::uint64_t v);
  Writer& WideString(std::wstring_view text);
  Writer& Bytes(const std::vector<std::uint8_t>& bytes);
  Writer& Raw(const void* data, std::size_t size);
  // A unique pointer: the presence byte; the caller writes the value after it when present.
  Writer& Present(bool present) { return U8(present ? 1 : 0); }

  const std::vector<std::uint8_t>& data() const { return data_; }
  std::vector<std::uint8_t> take() { return std::move(data_); }

 private:
  template <class T>
  Writer& Integer(T v);
  std::vector<std::uint8_t> data_;
};

// Each read returns false, and leaves the value alone, when the bytes run out
// or a count does not fit; the reader then stays failed.
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  explicit Reader(const std::vector<std::uint8_t>& bytes) : Reader(bytes.data(), bytes.size()) {}

  bool U8(std::uint8_t* v);
  bool U16(std::uint16_t* v);
  bool U32(std::uint32_t* v);
  bool U64(std::uint64_t* v);
  bool WideString(std::wstring* text);
  bool Bytes(std::vector<std::uint8_t>* bytes);
  bool Raw(void* out, std::size_t size);
  // An array count, checked against the bytes left for elements of at least min_element_size bytes.
  bool Count(std::uint32_t* count, std::size_t min_element_size);
  bool Present(bool* present);

  std::size_t remaining() const { return failed_ ? 0 : size_ - pos_; }
  bool ok() const { return !failed_; }
  bool AtEnd() const { return !failed_ && pos_ == size_; }

 private:
  bool Take(std::size_t n, const std::uint8_t** p);
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  bool failed_ = false;
};

}  // namespace platform::rpc
