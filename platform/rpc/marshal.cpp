/*
 * Turns call parameters into a flat run of bytes and back. Writer methods append to one buffer and
 * return the writer, so calls chain. Reader methods get their bytes through Take, which alone
 * moves the position. No type tags are stored, so values must be read in the order they were
 * written.
 */
#include "platform/rpc/marshal.h"

#include <cstring>

#include "platform/base/text.h"

namespace platform::rpc {

Writer& Writer::U8(std::uint8_t v) {
  data_.push_back(v);
  return *this;
}
// Little-endian, appended in one step.
template <class T>
Writer& Writer::Integer(T v) {
  std::uint8_t bytes[sizeof(T)];
  // Lowest byte first whatever the host's byte order: 0x1234 becomes 34 12.
  for (std::size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<std::uint8_t>(v >> (8 * i));
  data_.insert(data_.end(), bytes, bytes + sizeof(T));
  return *this;
}
Writer& Writer::U16(std::uint16_t v) {
  return Integer(v);
}
Writer& Writer::U32(std::uint32_t v) {
  return Integer(v);
}
Writer& Writer::U64(std::uint64_t v) {
  return Integer(v);
}
Writer& Writer::WideString(std::wstring_view text) {
  // Converted before counting: a character outside the BMP counts as two units.
  std::u16string units = ToUtf16(text);
  U32(static_cast<std::uint32_t>(units.size()));
  for (char16_t u : units) U16(static_cast<std::uint16_t>(u));
  return *this;
}
Writer& Writer::Bytes(const std::vector<std::uint8_t>& bytes) {
  U32(static_cast<std::uint32_t>(bytes.size()));
  return Raw(bytes.data(), bytes.size());
}
Writer& Writer::Raw(const void* data, std::size_t size) {
  auto p = static_cast<const std::uint8_t*>(data);
  data_.insert(data_.end(), p, p + size);
  return *this;
}

bool Reader::Take(std::size_t n, const std::uint8_t** p) {
  // pos_ never passes size_, so the subtraction cannot wrap, while pos_ + n could for a huge n.
  if (failed_ || size_ - pos_ < n) {
    failed_ = true;
    return false;
  }
  *p = data_ + pos_;
  pos_ += n;
  return true;
}

bool Reader::U8(std::uint8_t* v) {
  const std::uint8_t* p;
  if (!Take(1, &p)) return false;
  *v = p[0];
  return true;
}
bool Reader::U16(std::uint16_t* v) {
  const std::uint8_t* p;
  if (!Take(2, &p)) return false;
  *v = static_cast<std::uint16_t>(p[0] | (p[1] << 8));
  return true;
}
bool Reader::U32(std::uint32_t* v) {
  const std::uint8_t* p;
  if (!Take(4, &p)) return false;
  *v = 0;
  // Starts at the highest byte: 78 56 34 12 builds 0x12, 0x1234, up to 0x12345678.
  for (int i = 3; i >= 0; --i) *v = (*v << 8) | p[i];
  return true;
}
bool Reader::U64(std::uint64_t* v) {
  const std::uint8_t* p;
  if (!Take(8, &p)) return false;
  *v = 0;
  for (int i = 7; i >= 0; --i) *v = (*v << 8) | p[i];
  return true;
}
bool Reader::Count(std::uint32_t* count, std::size_t min_element_size) {
  std::uint32_t n = 0;
  if (!U32(&n)) return false;
  // Dividing avoids an overflowing product: with 10 bytes left and 4-byte elements, 2 passes and 3
  // fails. A minimum of 0 skips the check.
  if (min_element_size != 0 && n > (size_ - pos_) / min_element_size) {
    failed_ = true;
    return false;
  }
  *count = n;
  return true;
}
bool Reader::WideString(std::wstring* text) {
  std::uint32_t n = 0;
  if (!Count(&n, 2)) return false;
  std::u16string units(n, u'\0');
  for (auto& u : units) {
    std::uint16_t v = 0;
    // Cannot fail: Count found 2 * n bytes left, which also bounds the allocation above.
    U16(&v);
    u = static_cast<char16_t>(v);
  }
  *text = FromUtf16(units);
  return true;
}
bool Reader::Bytes(std::vector<std::uint8_t>* bytes) {
  std::uint32_t n = 0;
  const std::uint8_t* p;
  if (!Count(&n, 1) || !Take(n, &p)) return false;
  bytes->assign(p, p + n);
  return true;
}
bool Reader::Raw(void* out, std::size_t size) {
  const std::uint8_t* p;
  if (!Take(size, &p)) return false;
  // An empty destination may be null, which memcpy does not allow even for size 0.
  if (size) std::memcpy(out, p, size);
  return true;
}
bool Reader::Present(bool* present) {
  std::uint8_t flag = 0;
  if (!U8(&flag)) return false;
  // Only 0 and 1 are valid; 2 fails the reader for good.
  if (flag > 1) {
    failed_ = true;
    return false;
  }
  *present = flag == 1;
  return true;
}

}  // namespace platform::rpc
