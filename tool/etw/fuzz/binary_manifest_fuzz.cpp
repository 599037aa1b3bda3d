// Binary manifests are outside input: every byte string goes through the
// reader, and whatever it accepts must describe only what the bytes hold.
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>

#include "tool/etw/tdhxp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const auto providers =
        TdhXP::detail::read_binary_manifest(std::span<const std::uint8_t>(data, size));
    std::size_t total = 0;
    for (const auto& p : providers) {
      for (const auto& e : p->events) {
        // No record can describe more properties than the file has bytes for.
        if (e->properties.size() * 20 > size) __builtin_trap();
        for (const auto& prop : e->properties) total += prop.name.size() + prop.length;
      }
    }
    (void)total;
  } catch (const std::runtime_error&) {
    // Refused: fine.
  }
  return 0;
}
