#include "velta/qvcomm/qvcomm_utils.h"

#include <array>

namespace {

// The polynomial reflected, for the least-significant-bit-first form.
constexpr std::uint64_t kCrc64NvmeReflected = 0x9A6C9329AC4BC9B5ull;

constexpr std::array<std::uint64_t, 256> MakeTable() {
  std::array<std::uint64_t, 256> table{};
  for (std::uint64_t i = 0; i < 256; ++i) {
    std::uint64_t crc = i;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1) ? kCrc64NvmeReflected : 0);
    table[i] = crc;
  }
  return table;
}

constexpr std::array<std::uint64_t, 256> kTable = MakeTable();

}  // namespace

std::uint64_t QvcommCrc64(const void* data, std::size_t length, std::uint64_t previous) {
  // The final XOR of the previous result undone gives back the running
  // register; 0 gives the all-ones start.
  std::uint64_t crc = ~previous;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  for (std::size_t i = 0; i < length; ++i) crc = kTable[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}
