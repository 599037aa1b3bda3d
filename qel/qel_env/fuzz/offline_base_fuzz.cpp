// Offline reputation databases come with the bases: any bytes load or are
// refused with the database's exception, and lookups never leave the table.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "qel/qel_env/offline_base.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const auto base =
        vrd::detail::offline_base::FromBytes(std::vector<std::uint8_t>(data, data + size));
    // Digests from the input itself, so present keys are reachable.
    for (std::size_t at = 0; at + 16 <= size && at < 16 * 64; at += 16) {
      std::uint8_t digest[16];
      std::memcpy(digest, data + at, 16);
      std::uint8_t verdict = 0;
      base.Lookup(digest, &verdict);
    }
  } catch (const vrd::detail::vrd_exception&) {
  }
  return 0;
}
