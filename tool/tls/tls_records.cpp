#include "tool/tls/tls_records.h"

namespace tls {

namespace {

constexpr std::size_t kHeader = 5;

// A cursor over [data, data + size) whose reads fail instead of running over.
class reader {
 public:
  reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool skip(std::size_t n) {
    if (n > size_ - at_) return false;
    at_ += n;
    return true;
  }
  bool u8(std::size_t* value) {
    if (size_ - at_ < 1) return false;
    *value = data_[at_++];
    return true;
  }
  bool u16(std::size_t* value) {
    if (size_ - at_ < 2) return false;
    *value = (static_cast<std::size_t>(data_[at_]) << 8) | data_[at_ + 1];
    at_ += 2;
    return true;
  }
  bool u24(std::size_t* value) {
    if (size_ - at_ < 3) return false;
    *value = (static_cast<std::size_t>(data_[at_]) << 16) |
             (static_cast<std::size_t>(data_[at_ + 1]) << 8) | data_[at_ + 2];
    at_ += 3;
    return true;
  }
  // A sub-reader over the next n bytes, which this one skips.
  bool sub(std::size_t n, reader* out) {
    if (n > size_ - at_) return false;
    *out = reader(data_ + at_, n);
    at_ += n;
    return true;
  }
  const std::uint8_t* here() const { return data_ + at_; }
  std::size_t left() const { return size_ - at_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

}  // namespace

bool records_complete(const std::uint8_t* data, std::size_t size) {
  if (!data || size <= kHeader) return false;
  std::size_t at = 0;
  while (size - at >= kHeader) {
    const std::uint8_t* header = data + at;
    if (header[0] != data[0] || header[1] != data[1] || header[2] != data[2]) return true;
    const std::size_t length = (static_cast<std::size_t>(header[3]) << 8) | header[4];
    if (length > size - at - kHeader) return false;
    at += kHeader + length;
  }
  return true;
}

std::optional<std::string> client_hello_server_name(const std::uint8_t* data, std::size_t size) {
  if (!data) return std::nullopt;
  reader record(data, size);
  std::size_t type = 0, length = 0;
  if (!record.u8(&type) || type != 22 || !record.skip(2) || !record.u16(&length) || length <= 35) {
    return std::nullopt;
  }
  reader body(nullptr, 0);
  // A ClientHello cut short still names its server when the name is there.
  if (!record.sub(std::min(length, record.left()), &body)) return std::nullopt;
  std::size_t handshake = 0, handshake_length = 0;
  if (!body.u8(&handshake) || (handshake != 1 && handshake != 2) || !body.u24(&handshake_length)) {
    return std::nullopt;
  }
  reader hello(nullptr, 0);
  if (!body.sub(std::min(handshake_length, body.left()), &hello)) return std::nullopt;
  std::size_t n = 0;
  // Version and random, then the session id, cipher suites and compression methods.
  if (!hello.skip(2 + 32) || !hello.u8(&n) || !hello.skip(n) || !hello.u16(&n) || !hello.skip(n) ||
      !hello.u8(&n) || !hello.skip(n)) {
    return std::nullopt;
  }
  std::size_t extensions_length = 0;
  reader extensions(nullptr, 0);
  if (!hello.u16(&extensions_length) || !hello.sub(extensions_length, &extensions)) {
    return std::nullopt;
  }
  while (extensions.left() >= 4) {
    std::size_t extension = 0, extension_length = 0;
    reader content(nullptr, 0);
    if (!extensions.u16(&extension) || !extensions.u16(&extension_length) ||
        !extensions.sub(extension_length, &content)) {
      return std::nullopt;
    }
    if (extension != 0) continue;
    std::size_t list_length = 0;
    reader names(nullptr, 0);
    if (!content.u16(&list_length) || !content.sub(list_length, &names)) return std::nullopt;
    while (names.left() >= 3) {
      std::size_t name_type = 0, name_length = 0;
      if (!names.u8(&name_type) || !names.u16(&name_length) || name_length > names.left()) {
        return std::nullopt;
      }
      const std::uint8_t* name = names.here();
      names.skip(name_length);
      if (name_type == 0 && name_length > 0) {
        return std::string(reinterpret_cast<const char*>(name), name_length);
      }
    }
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace tls
