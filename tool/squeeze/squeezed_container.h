// Reader of squeezed containers (magic "SQZE", version 1): several named files
// packed into one compressed, checksummed and scrambled file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct SqueezedEntry {
  std::string name;
  std::vector<std::uint8_t> data;
};

// printf-style; receives the error messages. May be null.
using SqueezeErrorCallback = void (*)(const char* format, ...);

// Reads the file and splits it into its entries. 0 on success, 1 on any failure
// (reported through the callback). On failure the list may hold the entries
// read before the fault.
int ReadSqueezedFile(const char* path, std::vector<SqueezedEntry>& entries,
                     SqueezeErrorCallback callback);
// The same on bytes already read; path only names the file in messages.
int UnsqueezeContent(const char* path, const std::vector<std::uint8_t>& content,
                     std::vector<SqueezedEntry>& entries, SqueezeErrorCallback callback);

namespace squeezed_container {
// The bases check's name for the reader.
inline int read(const char* path, std::vector<SqueezedEntry>& entries,
                SqueezeErrorCallback callback) {
  return ReadSqueezedFile(path, entries, callback);
}
// The byte every decompressed byte is XORed with.
inline constexpr std::uint8_t kScrambleByte = 0x5A;
}  // namespace squeezed_container
