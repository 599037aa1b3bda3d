#include "tool/squeeze/squeezed_container.h"

#include <zlib.h>

#include <cerrno>
#include <cstring>

#include "platform/base/text.h"
#include "platform/fs/file.h"

namespace {

constexpr std::size_t kHeaderSize = 24;
constexpr std::size_t kReadChunk = 16384;

std::uint32_t Le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// The LZ77-style stream. Every read is bounded by the payload, every write by
// the unpacked size, every match by the bytes already written.
class Decoder {
 public:
  Decoder(const std::uint8_t* data, std::size_t size, std::size_t limit)
      : data_(data), size_(size), limit_(limit) {}

  // False when the stream breaks a limit; the output then is incomplete.
  bool Run() {
    if (!RefillFlags()) return false;
    while (true) {
      int bit = Bit();
      if (bit < 0) return pos_ == size_;  // the payload ended between tokens
      if (bit == 1) {
        std::uint8_t byte;
        if (!Byte(&byte) || !Put(byte)) return false;
        continue;
      }
      int kind = Bit();
      if (kind < 0) return false;
      if (kind == 1) {
        std::uint8_t b0, b1;
        if (!Byte(&b0) || !Byte(&b1)) return false;
        std::size_t distance = 8192 - ((static_cast<std::size_t>(b1 >> 3) << 8) + b0);
        std::size_t length = b1 & 7;
        if (length != 0) {
          length += 2;
        } else {
          std::uint8_t b2;
          if (!Byte(&b2)) return false;
          if (b2 == 0) return true;  // end of stream
          if (b2 == 1) continue;     // a token without effect
          length = static_cast<std::size_t>(b2) + 1;
        }
        if (!Copy(distance, length)) return false;
      } else {
        int high = Bit(), low = Bit();
        std::uint8_t b;
        if (high < 0 || low < 0 || !Byte(&b)) return false;
        if (!Copy(256 - static_cast<std::size_t>(b), static_cast<std::size_t>(2 * high + low + 2)))
          return false;
      }
    }
  }

  std::vector<std::uint8_t>& output() { return out_; }

 private:
  bool RefillFlags() {
    if (size_ - pos_ < 2) {
      flags_left_ = 0;
      return false;
    }
    flags_ = static_cast<std::uint16_t>(data_[pos_] | (data_[pos_ + 1] << 8));
    pos_ += 2;
    flags_left_ = 16;
    return true;
  }

  // The next flag bit, or -1 when the payload has none left. A new flag word
  // is read as soon as the last bit of the previous one is taken.
  int Bit() {
    if (flags_left_ == 0) return -1;
    int bit = flags_ & 1;
    flags_ >>= 1;
    if (--flags_left_ == 0) RefillFlags();
    return bit;
  }

  bool Byte(std::uint8_t* byte) {
    if (pos_ >= size_) return false;
    *byte = data_[pos_++];
    return true;
  }

  bool Put(std::uint8_t byte) {
    if (out_.size() >= limit_) return false;
    out_.push_back(byte);
    return true;
  }

  bool Copy(std::size_t distance, std::size_t length) {
    if (distance > out_.size() || length > limit_ - out_.size()) return false;
    std::size_t from = out_.size() - distance;
    for (std::size_t i = 0; i < length; ++i)
      out_.push_back(out_[from + i]);  // overlapping copies repeat
    return true;
  }

  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t limit_;
  std::size_t pos_ = 0;
  std::uint16_t flags_ = 0;
  int flags_left_ = 0;
  std::vector<std::uint8_t> out_;
};

const char* ErrorText(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return std::strerror(ENOENT);
    case ERROR_ACCESS_DENIED:
      return std::strerror(EACCES);
    case ERROR_SHARING_VIOLATION:
      return std::strerror(EBUSY);
    default:
      return std::strerror(EIO);
  }
}

}  // namespace

int ReadSqueezedFile(const char* path, std::vector<SqueezedEntry>& entries,
                     SqueezeErrorCallback callback) {
  DWORD error = ERROR_SUCCESS;
  std::wstring windows_path = platform::AnsiToWide(path ? path : "");
  platform::fs::File file = platform::fs::File::Open(windows_path, platform::fs::GENERIC_READ,
                                                     platform::fs::OPEN_EXISTING, &error);
  if (!file) {
    if (callback) callback("Error: failed to open file \"%s\" (%s)\n", path, ErrorText(error));
    return 1;
  }
  std::vector<std::uint8_t> content;
  std::uint8_t chunk[kReadChunk];
  while (true) {
    std::size_t read = 0;
    if (DWORD err = file.Read(chunk, sizeof(chunk), &read); err != ERROR_SUCCESS) {
      if (callback) callback("Error: failed to open file \"%s\" (%s)\n", path, ErrorText(err));
      return 1;
    }
    if (read == 0) break;
    content.insert(content.end(), chunk, chunk + read);
  }
  file.Close();
  return UnsqueezeContent(path, content, entries, callback);
}

int UnsqueezeContent(const char* path, const std::vector<std::uint8_t>& content,
                     std::vector<SqueezedEntry>& entries, SqueezeErrorCallback callback) {
  if (content.size() < kHeaderSize || std::memcmp(content.data(), "SQZE", 4) != 0) {
    if (callback) callback("\"%s\" is not squeezed file\n", path);
    return 1;
  }
  if (Le32(content.data() + 4) != 1) {
    if (callback) callback("\"%s\" has been squeezed by not supported version of squeeze\n", path);
    return 1;
  }
  const std::uint32_t unpacked_size = Le32(content.data() + 12);
  const std::uint32_t packed_size = Le32(content.data() + 16);
  if (packed_size > content.size() - kHeaderSize) {
    if (callback) callback("\"%s\" is broken\n", path);
    return 1;
  }
  const std::uint8_t* payload = content.data() + kHeaderSize;
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib takes lengths as uInt; a payload never exceeds it here (its size is a 32-bit field).
  crc = crc32(crc, payload, static_cast<uInt>(packed_size));
  if (static_cast<std::uint32_t>(crc) != Le32(content.data() + 20)) {
    if (callback) callback("Error: CRC check failed\n");
    return 1;
  }
  // No token yields more than 256 bytes for 3 bytes and 2 flag bits, so a header
  // claiming more than that ratio is refused before any memory is spent on it.
  const bool possible = static_cast<std::uint64_t>(unpacked_size) <=
                        static_cast<std::uint64_t>(packed_size) * 86 + 16;
  Decoder decoder(payload, packed_size, unpacked_size);
  if (!possible || !decoder.Run() || decoder.output().size() != unpacked_size) {
    if (callback) callback("Error: fatal error\n");
    return 1;
  }
  std::vector<std::uint8_t>& stream = decoder.output();
  for (auto& byte : stream) byte ^= squeezed_container::kScrambleByte;
  std::size_t pos = 0;
  while (pos < stream.size()) {
    std::size_t left = stream.size() - pos;
    if (left < 12 || std::memcmp(stream.data() + pos, "FILE", 4) != 0) {
      if (callback) callback("\"%s\" is broken\n", path);
      return 1;
    }
    std::uint64_t data_size = Le32(stream.data() + pos + 4);
    std::uint64_t name_size = Le32(stream.data() + pos + 8);
    if (name_size + data_size > left - 12) {
      if (callback) callback("\"%s\" is broken\n", path);
      return 1;
    }
    const std::uint8_t* name = stream.data() + pos + 12;
    SqueezedEntry entry;
    entry.name.assign(reinterpret_cast<const char*>(name), static_cast<std::size_t>(name_size));
    entry.data.assign(name + name_size, name + name_size + data_size);
    entries.push_back(std::move(entry));
    pos += 12 + static_cast<std::size_t>(name_size + data_size);
  }
  return 0;
}
