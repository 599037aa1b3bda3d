// Squeezed files come from the cloud network: any bytes must be refused or read in bounds.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tool/squeeze/squeezed_container.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> content(data, data + size);
  // Let the fuzzer reach the decoder: with a whole header, make the checksum match.
  if (content.size() >= 24) {
    std::uint32_t packed = content[16] | (content[17] << 8) | (content[18] << 16) |
                           (static_cast<std::uint32_t>(content[19]) << 24);
    if (packed <= content.size() - 24) {
      std::uint32_t crc =
          static_cast<std::uint32_t>(crc32(crc32(0L, Z_NULL, 0), content.data() + 24, packed));
      for (int i = 0; i < 4; ++i) content[20 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
    }
  }
  std::vector<SqueezedEntry> entries;
  UnsqueezeContent("fuzz", content, entries, nullptr);
  return 0;
}
