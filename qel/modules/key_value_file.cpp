/*
 * Turns a map of byte strings into one flat file image and back, both directions sharing the tag
 * and the four-byte little-endian lengths. Parse moves one cursor through the image and stops at
 * the first length that does not fit; entries read before that point are already in the caller's
 * map.
 */
#include "qel/modules/key_value_file.h"

#include <algorithm>
#include <cstddef>

namespace qel::kvs_file {

namespace {

constexpr std::uint8_t kTag[4] = {'K', 'V', 'S', '1'};

}  // namespace

bool Parse(const Bytes& file, std::map<Bytes, Bytes>* out) {
  if (file.empty()) return true;  // a new store
  if (file.size() < 4 || !std::equal(kTag, kTag + 4, file.begin())) return false;
  std::size_t at = 4;
  auto take = [&](Bytes* into) {
    // The cursor never passes the end, so this subtraction cannot wrap.
    if (file.size() - at < 4) return false;
    const std::uint32_t n = std::uint32_t{file[at]} | std::uint32_t{file[at + 1]} << 8 |
                            std::uint32_t{file[at + 2]} << 16 | std::uint32_t{file[at + 3]} << 24;
    at += 4;
    if (file.size() - at < n) return false;
    into->assign(file.begin() + static_cast<std::ptrdiff_t>(at),
                 file.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
    return true;
  };
  while (at < file.size()) {
    Bytes key, value;
    if (!take(&key) || !take(&value)) return false;
    (*out)[key] = value;
  }
  return true;
}

Bytes Write(const std::map<Bytes, Bytes>& entries) {
  Bytes file(kTag, kTag + 4);
  auto put = [&file](const Bytes& b) {
    const auto n = static_cast<std::uint32_t>(b.size());
    // A length of 300 goes out as 2C 01 00 00.
    for (int i = 0; i < 4; ++i) file.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    file.insert(file.end(), b.begin(), b.end());
  };
  for (const auto& [key, value] : entries) {
    put(key);
    put(value);
  }
  return file;
}

}  // namespace qel::kvs_file
