// Installed manifests are outside input: every byte string goes through the
// reader, and whatever it accepts is turned into event information.
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/etw/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  platform::etw::Manifest manifest;
  if (platform::etw::ParseManifest(std::span<const std::uint8_t>(data, size), &manifest) == 0) {
    std::size_t total = 0;
    for (const auto& p : manifest.providers) {
      for (const auto& e : p.events) {
        for (const auto& prop : e.properties) {
          // Every index the reader produced must point inside the list.
          if (prop.struct_start + prop.struct_members > e.properties.size()) __builtin_trap();
          total += prop.name.size();
        }
      }
    }
    (void)total;
  }
  return 0;
}
