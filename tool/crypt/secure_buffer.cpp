#include "tool/crypt/secure_buffer.h"

#include <openssl/crypto.h>

#include <algorithm>

namespace tool {

void secure_zero(void* data, std::size_t size) noexcept {
  if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

secure_buffer& secure_buffer::operator=(const secure_buffer& other) {
  if (this != &other) {
    wipe();
    bytes_ = other.bytes_;
  }
  return *this;
}

secure_buffer& secure_buffer::operator=(secure_buffer&& other) noexcept {
  if (this != &other) {
    wipe();
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}

void secure_buffer::resize(std::size_t size) {
  std::vector<std::uint8_t> fresh(size, 0);
  std::copy_n(bytes_.begin(), std::min(size, bytes_.size()), fresh.begin());
  wipe();
  bytes_.swap(fresh);
}

void secure_wipe_buffer(std::vector<std::uint8_t>& buffer) noexcept {
  secure_zero(buffer.data(), buffer.size());
  std::vector<std::uint8_t>().swap(buffer);
}

void secure_buffer::wipe() noexcept {
  secure_zero(bytes_.data(), bytes_.size());
}

}  // namespace tool
